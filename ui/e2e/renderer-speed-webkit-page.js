// Page steps of tests/suites/39-desktop-renderer-speed.sh (after tests/desktop/page-prelude.js),
// run by the smoke module in the real program's WebKitGTK page (software GL): a pyramid view is
// drawn as soon as its last tile has come through the bridge, with the tiles' exact bytes, and
// warming a program for a pyramid leaves the canvas as it was.
const W = 300;
const H = 200;

// W x H RGBA whose pixel (x, y) is (x mod 256, y mod 256, seed, 255).
function pixels(seed) {
  const p = new Uint8Array(W * H * 4);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) p.set([x & 255, y & 255, seed, 255], (y * W + x) * 4);
  return p;
}

function canvas() {
  const c = document.createElement('canvas');
  c.style.width = `${W}px`;
  c.style.height = `${H}px`;
  c.style.display = 'block';
  document.body.appendChild(c);
  return c;
}

function read(r, c) {
  const gl = r.getGL();
  const px = new Uint8Array(c.width * c.height * 4);
  gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return px;
}

async function drawnAtOnce(T) {
  const id = 'speed';
  const meta = await T.invoke('create_pyramid_with_id_command', { imageId: id, pixels: pixels(21), width: W, height: H, channels: 4, tileSize: 128 });
  meta.levels = [await T.invoke('get_level_meta_with_id_command', { imageId: id, level: 0 }), await T.invoke('get_level_meta_with_id_command', { imageId: id, level: 1 })];
  let inFrame = false;
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = (cb) =>
    raf.call(window, (t) => {
      inFrame = true;
      try {
        cb(t);
      } finally {
        inFrame = false;
      }
    });
  const c = canvas();
  let complete = null;
  const r = T.createRenderer(c, {
    onPyramidFrame: (s) => {
      if (!complete && s.visible > 0 && s.drawn === s.visible) complete = { ...s, inFrame };
    },
  });
  try {
    r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
    r.loadPyramid(meta, id);
    await until(() => complete, 10000);
    const px = read(r, c);
    const src = pixels(21);
    let worst = 0;
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++)
        for (let k = 0; k < 4; k++) worst = Math.max(worst, Math.abs(px[((c.height - 1 - y) * c.width + x) * 4 + k] - src[(y * W + x) * 4 + k]));
    return check('renderer-pyramid-drawn-at-once', complete && complete.drawn === 6 && !complete.inFrame && worst === 0, `complete frame ${JSON.stringify(complete)}, worst byte difference ${worst}`);
  } finally {
    window.requestAnimationFrame = raf;
    r.destroy();
    c.remove();
    await T.invoke('drop_pyramid_with_id_command', { imageId: id });
  }
}

async function warmingKeepsPixels(T) {
  const c = canvas();
  const r = T.createRenderer(c, { invoke: () => new Promise(() => {}) });
  try {
    const src = document.createElement('canvas');
    src.width = W;
    src.height = H;
    const x = src.getContext('2d');
    x.fillStyle = '#3080c0';
    x.fillRect(0, 0, W, H);
    x.fillStyle = '#e0a020';
    x.fillRect(40, 30, 120, 90);
    await r.loadImage(src, { left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
    // Settings that need a program of their own, not warmed yet.
    r.setExposure(0.5);
    r.setDevelop({ vignette: 30 });
    r.renderPreview();
    const before = read(r, c);
    const gl = r.getGL();
    const draw = gl.drawArrays;
    let draws = 0;
    gl.drawArrays = function (...a) {
      draws++;
      return draw.apply(this, a);
    };
    r.loadPyramid({ original_width: W, original_height: H, tile_size: 128, num_levels: 1, levels: [{ level: 0, width: W, height: H, cols: 3, rows: 2 }] }, 'warm');
    gl.drawArrays = draw;
    const after = read(r, c);
    const at = after.findIndex((v, i) => v !== before[i]);
    const drawn = before.some((v, i) => i % 4 === 3 && v > 0);
    return check('renderer-warming-keeps-pixels', draws > 0 && drawn && at < 0, `${draws} warming draws, image drawn ${drawn}, first differing byte ${at}`);
  } finally {
    r.destroy();
    c.remove();
  }
}

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const T = window.__qsCanvasTest;
    const lines = [];
    for (const t of [drawnAtOnce, warmingKeepsPixels]) {
      try {
        lines.push(await t(T));
      } catch (e) {
        lines.push(`FAIL ${t.name}: ${e}`);
      }
    }
    return lines.join('\n');
  },
};

return await steps[step]();
