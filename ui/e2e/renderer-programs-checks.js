// The develop renderer's trimmed programs against the one with every step compiled in, run inside
// the page with the test handles: the same fixture and cases in headless Chromium against the dev
// host (ui/e2e/renderer-programs.test.mjs) and in the desktop window
// (tests/suites/32-desktop-renderer-programs.sh). installProgramChecks() defines
// window.__programCases ({ every, cases }: the settings of each case) and
// window.__developBoth(settings list, mode): it develops a fixture with many hues, edges and alpha
// steps, once per renderer (trimmed, every step), applying each settings object in turn and
// reading the result after each ("preview", "bake" or "pyramid"); it answers the index of the
// first differing byte per step (-1 when equal) and the byte counts.
// eslint-disable-next-line no-unused-vars
function installProgramChecks() {

  const W = 96;
  const H = 64;
  function fixture() {
    const px = new Uint8ClampedArray(W * H * 4);
    for (let y = 0; y < H; y++)
      for (let x = 0; x < W; x++) {
        const i = (y * W + x) * 4;
        const hue = (x / W) * 6;
        const k = hue - Math.floor(hue);
        const sector = [
          [1, k, 0], [1 - k, 1, 0], [0, 1, k], [0, 1 - k, 1], [k, 0, 1], [1, 0, 1 - k],
        ][Math.floor(hue) % 6];
        const light = 0.15 + (0.85 * y) / H;
        const edge = (Math.floor(x / 6) + Math.floor(y / 6)) % 2 ? 20 : -20;
        for (let c = 0; c < 3; c++) px[i + c] = sector[c] * 255 * light + edge;
        px[i + 3] = x < 4 ? 128 : 255;
      }
    return new ImageData(px, W, H);
  }
  const lutTable = (n) => {
    const t = new Uint8Array(n * n * n * 4);
    for (let b = 0, i = 0; b < n; b++) for (let g = 0; g < n; g++) for (let r = 0; r < n; r++, i += 4) t.set([(g * 255) / (n - 1), (r * 255) / (n - 1), 255 - (b * 255) / (n - 1), 255], i);
    return t;
  };
  function apply(T, r, s) {
    if ('exposure' in s) r.setExposure(s.exposure);
    if (s.levels) r.setLevels(s.levels);
    if ('hsl' in s) r.setHSL(s.hsl);
    if (s.shadowHighlight) r.setShadowHighlight(s.shadowHighlight);
    if (s.develop) r.setDevelop(s.develop);
    if ('curves' in s) r.setCurves(s.curves ? T.buildCurvesTable(s.curves) : null);
    if ('lut' in s) {
      if (s.lut === null) r.clearLUT();
      else {
        r.setLUT(T.createLutTexture(r.getGL(), 9, lutTable(9)));
        r.setLUTIntensity(s.lut);
      }
    }
    if ('crop' in s) (s.crop ? r.setCrop(s.crop) : r.clearCrop());
  }
  const frames = (n) => new Promise((res) => {
    const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : res());
    step(n);
  });

  async function develop(everyStep, list, mode) {
    const T = window.__qsCanvasTest;
    const glc = document.createElement('canvas');
    glc.style.width = `${W}px`;
    glc.style.height = `${H}px`;
    glc.style.display = 'block';
    document.body.appendChild(glc);
    const tile = 32;
    const invoke = async (cmd, a) => {
      // Tiles of the fixture itself (level 0 only is drawn at this size).
      const tw = Math.min(tile, W - a.col * tile);
      const th = Math.min(tile, H - a.row * tile);
      const src = fixture().data;
      const out = new Uint8Array(tw * th * 4);
      for (let y = 0; y < th; y++) out.set(src.subarray(((a.row * tile + y) * W + a.col * tile) * 4, ((a.row * tile + y) * W + a.col * tile + tw) * 4), y * tw * 4);
      return out;
    };
    const r = T.createRenderer(glc, { everyStep, invoke });
    const outs = [];
    try {
      if (mode === 'pyramid') {
        const levels = [{ level: 0, width: W, height: H, cols: W / tile, rows: H / tile }, { level: 1, width: W / 2, height: H / 2, cols: 2, rows: 1 }, { level: 2, width: W / 4, height: H / 4, cols: 1, rows: 1 }];
        r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
        r.loadPyramid({ original_width: W, original_height: H, tile_size: tile, num_levels: 3, levels }, 'equal');
        for (let i = 0; i < 100; i++) {
          const st = r.getLastFrameStats();
          if (st && st.visible > 0 && st.drawn === st.visible) break;
          await frames(1);
        }
      } else {
        const bmp = await createImageBitmap(fixture(), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
        await r.loadImage(bmp, { left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
      }
      for (const s of list) {
        apply(T, r, s);
        if (mode === 'bake') {
          const out = document.createElement('canvas');
          out.width = W;
          out.height = H;
          if (!r.renderActiveLayerToCanvasSync(out, W, H)) throw new Error('bake refused');
          outs.push(out.getContext('2d').getImageData(0, 0, W, H).data);
          continue;
        }
        r.renderPreview();
        const gl = r.getGL();
        const px = new Uint8Array(glc.width * glc.height * 4);
        gl.readPixels(0, 0, glc.width, glc.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
        outs.push(px);
      }
      return outs;
    } finally {
      r.destroy();
      glc.remove();
    }
  }

  window.__developBoth = async (list, mode) => {
    const trimmed = await develop(false, list, mode);
    const full = await develop(true, list, mode);
    return trimmed.map((t, k) => ({ bytes: t.length, firstDiff: t.findIndex((v, i) => v !== full[k][i]), sample: Array.from(t.slice(4000, 4008)) }));
  };

  const BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'];
  const every = {
    exposure: 0.4,
    levels: { inBlack: 12, inGamma: 1.3, inWhite: 235, outBlack: 6, outWhite: 248 },
    curves: { RGB: [{ x: 0, y: 0 }, { x: 70, y: 55 }, { x: 190, y: 205 }, { x: 255, y: 255 }], Green: [{ x: 0, y: 12 }, { x: 255, y: 240 }] },
    hsl: Object.fromEntries(BANDS.map((b, i) => [b, { h: 4 + 3 * i, s: 12 - 4 * i, l: -6 + 2 * i }])),
    shadowHighlight: { shadowAmount: 35, highlightAmount: 25, shadowWidth: 40, highlightWidth: 65 },
    develop: { temperature: 12, tint: -7, distortion: 15, chromaticAberration: 30, sharpen: 40, noiseReduction: 25, vignette: 45, grain: 30 },
    lut: 0.7,
  };

  // One step on at a time (its neighbours neutral), pairs that share code, and everything.
  const cases = {
    'defaults': {},
    'exposure': { exposure: -0.8 },
    'levels': { levels: every.levels },
    'curves': { curves: every.curves },
    'one HSL band': { hsl: { blue: { h: -20, s: 30 } } },
    'two neighbouring HSL bands': { hsl: { red: { s: -40 }, orange: { h: 25, l: 10 } } },
    'every HSL band': { hsl: every.hsl },
    'shadows only': { shadowHighlight: { shadowAmount: 50, shadowWidth: 0 } },
    'highlights only': { shadowHighlight: { highlightAmount: 40 } },
    'widths without amounts': { shadowHighlight: { shadowWidth: 10, highlightWidth: 90 } },
    'temperature': { develop: { temperature: -25 } },
    'tint': { develop: { tint: 30 } },
    'distortion': { develop: { distortion: -40 } },
    'chromatic aberration': { develop: { chromaticAberration: 80 } },
    'sharpen': { develop: { sharpen: 70 } },
    'noise reduction': { develop: { noiseReduction: 60 } },
    'vignette': { develop: { vignette: -50 } },
    'grain': { develop: { grain: 60 } },
    'negative grain': { develop: { grain: -30 } },
    'LUT': { lut: 0.5 },
    'LUT at intensity 0': { lut: 0 },
    'crop': { crop: { left: 10, top: 8, width: 50, height: 30 } },
    'every step': every,
  };
  window.__programCases = { every, cases };
}
