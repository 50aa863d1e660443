// Checks of the pyramid view's speed work, run inside the page with the test handle `T`: the same
// in headless Chromium against the dev host (ui/e2e/renderer-pyramid.test.mjs) and in the desktop
// window (tests/suites/39-desktop-renderer-speed.sh). A view is drawn as soon as its last tile has
// come through the bridge, with the tiles' exact bytes; warming a program for a pyramid leaves the
// canvas as it was; the next pyramid's tiles go into the textures of the one cleared before it.
// Answers "PASS name" / "FAIL name: detail" lines.

// Wraps requestAnimationFrame so that `inFrame()` tells whether code runs inside an animation
// frame's callback; `raf` asks the original for a frame, `restore()` puts it back.
function animationFrameMarks() {
  const raf = window.requestAnimationFrame;
  let inside = false;
  window.requestAnimationFrame = (cb) =>
    raf.call(window, (t) => {
      inside = true;
      try {
        cb(t);
      } finally {
        inside = false;
      }
    });
  return { inFrame: () => inside, raf: (cb) => raf.call(window, cb), restore: () => (window.requestAnimationFrame = raf) };
}

// eslint-disable-next-line no-unused-vars
async function rendererSpeedChecks(T) {
  const W = 300;
  const H = 200;
  const lines = [];
  const check = (name, ok, detail) => lines.push(ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);
  const step = async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      check(name, false, `threw ${e}`);
    }
  };
  const waitFor = async (fn, ms = 10000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v || Date.now() > end) return v;
      await new Promise((res) => setTimeout(res, 20));
    }
  };
  // W x H RGBA whose pixel (x, y) is (x mod 256, y mod 256, seed, 255).
  const pixels = (seed) => {
    const p = new Uint8Array(W * H * 4);
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) p.set([x & 255, y & 255, seed, 255], (y * W + x) * 4);
    return p;
  };
  const canvas = () => {
    const c = document.createElement('canvas');
    c.style.width = `${W}px`;
    c.style.height = `${H}px`;
    c.style.display = 'block';
    document.body.appendChild(c);
    return c;
  };
  const read = (r, c) => {
    const gl = r.getGL();
    const px = new Uint8Array(c.width * c.height * 4);
    gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return px;
  };
  // Largest difference between the canvas (rows bottom first) and the pixels of `seed`.
  const worst = (r, c, seed) => {
    const px = read(r, c);
    const src = pixels(seed);
    let most = 0;
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++)
        for (let k = 0; k < 4; k++) most = Math.max(most, Math.abs(px[((c.height - 1 - y) * c.width + x) * 4 + k] - src[(y * W + x) * 4 + k]));
    return most;
  };
  const pyramid = async (id, seed) => {
    const meta = await T.invoke('create_pyramid_with_id_command', { imageId: id, pixels: pixels(seed), width: W, height: H, channels: 4, tileSize: 128 });
    meta.levels = [];
    for (let level = 0; level < meta.num_levels; level++) meta.levels.push(await T.invoke('get_level_meta_with_id_command', { imageId: id, level }));
    return meta;
  };
  const fit = { left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H };

  await step('renderer-pyramid-drawn-at-once', async () => {
    const meta = await pyramid('speed', 21);
    const marks = animationFrameMarks();
    const c = canvas();
    let complete = null;
    const r = T.createRenderer(c, {
      onPyramidFrame: (s) => {
        if (!complete && s.visible > 0 && s.drawn === s.visible) complete = { ...s, inFrame: marks.inFrame() };
      },
    });
    try {
      r.setImageTransform(fit);
      r.loadPyramid(meta, 'speed');
      await waitFor(() => complete);
      const most = worst(r, c, 21);
      check('renderer-pyramid-drawn-at-once', complete && complete.drawn === 6 && !complete.inFrame && most === 0, `complete frame ${JSON.stringify(complete)}, worst byte difference ${most}`);
    } finally {
      marks.restore();
      r.destroy();
      c.remove();
      await T.invoke('drop_pyramid_with_id_command', { imageId: 'speed' });
    }
  });

  await step('renderer-warming-keeps-pixels', async () => {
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
      await r.loadImage(src, fit);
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
      check('renderer-warming-keeps-pixels', draws > 0 && drawn && at < 0, `${draws} warming draws, image drawn ${drawn}, first differing byte ${at}`);
    } finally {
      r.destroy();
      c.remove();
    }
  });

  await step('renderer-tiles-reuse-textures', async () => {
    const [a, b] = [await pyramid('reuse-a', 3), await pyramid('reuse-b', 21)];
    const c = canvas();
    const r = T.createRenderer(c);
    const done = (id) => () => {
      const s = r.getLastFrameStats();
      return s && s.imageId === id && s.visible > 0 && s.drawn === s.visible;
    };
    try {
      r.setImageTransform(fit);
      r.loadPyramid(a, 'reuse-a');
      await waitFor(done('reuse-a'));
      const first = worst(r, c, 3);
      const gl = r.getGL();
      const create = gl.createTexture;
      let created = 0;
      gl.createTexture = function () {
        created++;
        return create.call(this);
      };
      r.clearPyramid('reuse-a');
      r.loadPyramid(b, 'reuse-b');
      const complete = await waitFor(done('reuse-b'));
      gl.createTexture = create;
      const second = worst(r, c, 21);
      check('renderer-tiles-reuse-textures', first === 0 && complete && second === 0 && created === 0, `worst byte differences ${first} and ${second}, second view complete ${!!complete}, ${created} new textures`);
    } finally {
      r.destroy();
      c.remove();
      for (const id of ['reuse-a', 'reuse-b']) await T.invoke('drop_pyramid_with_id_command', { imageId: id });
    }
  });
  return lines;
}
