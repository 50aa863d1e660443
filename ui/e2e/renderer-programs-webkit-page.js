// Page steps of tests/suites/32-desktop-renderer-programs.sh (after tests/desktop/page-prelude.js),
// run by the smoke module in the real program's WebKitGTK page: for each settings case the
// renderer's trimmed program and the one with every step compiled in must draw identical bytes.
const BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'];
const W = 96;
const H = 64;

function fixture() {
  const px = new Uint8ClampedArray(W * H * 4);
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      const hue = (x / W) * 6;
      const k = hue - Math.floor(hue);
      const sector = [[1, k, 0], [1 - k, 1, 0], [0, 1, k], [0, 1 - k, 1], [k, 0, 1], [1, 0, 1 - k]][Math.floor(hue) % 6];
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

const every = {
  exposure: 0.4,
  levels: { inBlack: 12, inGamma: 1.3, inWhite: 235, outBlack: 6, outWhite: 248 },
  curves: { RGB: [{ x: 0, y: 0 }, { x: 70, y: 55 }, { x: 190, y: 205 }, { x: 255, y: 255 }], Green: [{ x: 0, y: 12 }, { x: 255, y: 240 }] },
  hsl: Object.fromEntries(BANDS.map((b, i) => [b, { h: 4 + 3 * i, s: 12 - 4 * i, l: -6 + 2 * i }])),
  shadowHighlight: { shadowAmount: 35, highlightAmount: 25, shadowWidth: 40, highlightWidth: 65 },
  develop: { temperature: 12, tint: -7, distortion: 15, chromaticAberration: 30, sharpen: 40, noiseReduction: 25, vignette: 45, grain: 30 },
  lut: 0.7,
};
const cases = {
  defaults: {},
  exposure: { exposure: -0.8 },
  levels: { levels: every.levels },
  curves: { curves: every.curves },
  'two-hsl-bands': { hsl: { red: { s: -40 }, orange: { h: 25, l: 10 } } },
  'every-hsl-band': { hsl: every.hsl },
  'shadows-only': { shadowHighlight: { shadowAmount: 50, shadowWidth: 0 } },
  'highlights-only': { shadowHighlight: { highlightAmount: 40 } },
  'white-balance': { develop: { temperature: -25, tint: 30 } },
  distortion: { develop: { distortion: -40 } },
  aberration: { develop: { chromaticAberration: 80 } },
  'noise-reduction': { develop: { noiseReduction: 60 } },
  vignette: { develop: { vignette: -50 } },
  grain: { develop: { grain: 60 } },
  lut: { lut: 0.5 },
  crop: { crop: { left: 10, top: 8, width: 50, height: 30 } },
  'every-step': every,
};

async function develop(T, everyStep, s) {
  const glc = document.createElement('canvas');
  glc.style.width = `${W}px`;
  glc.style.height = `${H}px`;
  glc.style.display = 'block';
  document.body.appendChild(glc);
  const r = T.createRenderer(glc, { everyStep });
  try {
    if (s.exposure !== undefined) r.setExposure(s.exposure);
    if (s.levels) r.setLevels(s.levels);
    if (s.hsl) r.setHSL(s.hsl);
    if (s.shadowHighlight) r.setShadowHighlight(s.shadowHighlight);
    if (s.develop) r.setDevelop(s.develop);
    if (s.curves) r.setCurves(T.buildCurvesTable(s.curves));
    if (s.lut !== undefined) {
      r.setLUT(T.createLutTexture(r.getGL(), 9, lutTable(9)));
      r.setLUTIntensity(s.lut);
    }
    if (s.crop) r.setCrop(s.crop);
    const bmp = await createImageBitmap(fixture(), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    await r.loadImage(bmp, { left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
    r.renderPreview();
    const gl = r.getGL();
    const px = new Uint8Array(glc.width * glc.height * 4);
    gl.readPixels(0, 0, glc.width, glc.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return px;
  } finally {
    r.destroy();
    glc.remove();
  }
}

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const T = window.__qsCanvasTest;
    const lines = [];
    for (const [name, s] of Object.entries(cases)) {
      try {
        const trimmed = await develop(T, false, s);
        const full = await develop(T, true, s);
        const at = trimmed.findIndex((v, i) => v !== full[i]);
        lines.push(trimmed.length > 0 && at < 0 ? `PASS program-${name}` : `FAIL program-${name}: differs at byte ${at} of ${trimmed.length}`);
      } catch (e) {
        lines.push(`FAIL program-${name}: ${e}`);
      }
    }
    return lines.join('\n');
  },
};

return await steps[step]();
