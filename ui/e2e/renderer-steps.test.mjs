// The develop renderer's steps on small fixtures, in headless Chromium (WebGL2 on SwiftShader):
// each case lists input pixels, settings and the expected output, within one level.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, host, useSharedHost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

let page;
useSharedHost({
  setup: async () => {
    ({ page } = await openHandlePage(browser, host));
  },
});

const develop = (spec) => page.evaluate((s) => window.__develop(s), spec);

// A one-row image of RGB triples (alpha 255).
const row = (...px) => ({ w: px.length, h: 1, rgba: px.flatMap((p) => [...p, 255]) });
const solid = (w, h, rgb, a = 255) => ({ w, h, rgba: Array.from({ length: w * h }, () => [...rgb, a]).flat() });
const rgbOf = (rgba) => {
  const out = [];
  for (let i = 0; i < rgba.length; i += 4) out.push([rgba[i], rgba[i + 1], rgba[i + 2]]);
  return out;
};
const near = (actual, expected, tol = 1, what = '') => {
  assert.equal(actual.length, expected.length, `${what} pixel count`);
  actual.forEach((px, i) =>
    px.forEach((v, c) => assert.ok(Math.abs(v - expected[i][c]) <= tol, `${what} pixel ${i} channel ${c}: ${v}, expected ${expected[i][c]}`)),
  );
};

// An N = 2 LUT that inverts every channel (red fastest).
const invertLut = () => {
  const rgba = [];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) rgba.push(255 * (1 - r), 255 * (1 - g), 255 * (1 - b), 255);
  return { size: 2, rgba };
};

const toneCases = [
  ['defaults leave the image unchanged', row([0, 0, 0], [64, 128, 192], [255, 255, 255], [10, 200, 30]), {}, [[0, 0, 0], [64, 128, 192], [255, 255, 255], [10, 200, 30]]],
  ['exposure +1 doubles, clamped', row([64, 32, 100], [200, 10, 128]), { exposure: 1 }, [[128, 64, 200], [255, 20, 255]]],
  ['exposure -1 halves', row([200, 100, 50]), { exposure: -1 }, [[100, 50, 25]]],
  ['levels input range', row([64, 128, 192], [0, 255, 160]), { levels: { inBlack: 64, inWhite: 192 } }, [[0, 127.5, 255], [0, 255, 191]]],
  ['levels gamma 2', row([64, 128, 255]), { levels: { inGamma: 2 } }, [[127.75, 180.7, 255]]],
  ['levels output range', row([0, 255, 128]), { levels: { outBlack: 50, outWhite: 200 } }, [[50, 200, 125.3]]],
  ['levels inverted output', row([0, 255, 100]), { levels: { outBlack: 255, outWhite: 0 } }, [[255, 0, 155]]],
  ['levels in-white equal to in-black is a hard step', row([99, 100, 101]), { levels: { inBlack: 100, inWhite: 100 } }, [[0, 0, 255]]],
  ['curves inverted', row([0, 64, 255]), { curves: { RGB: [{ x: 0, y: 255 }, { x: 255, y: 0 }] } }, [[255, 191, 0]]],
  ['curves on red only', row([128, 128, 128]), { curves: { Red: [{ x: 0, y: 0 }, { x: 128, y: 200 }, { x: 255, y: 255 }] } }, [[200, 128, 128]]],
  ['HSL red saturation -100 makes pure red grey', row([255, 0, 0]), { hsl: { red: { s: -100 } } }, [[255, 255, 255]]],
  ['HSL red hue +30 turns red orange', row([255, 0, 0]), { hsl: { red: { h: 30 } } }, [[255, 127.5, 0]]],
  ['HSL red lightness -50', row([255, 0, 0]), { hsl: { red: { l: -50 } } }, [[127.5, 0, 0]]],
  ['HSL: a hue of 90 degrees is touched by neither yellow nor green', row([128, 255, 0]), { hsl: { yellow: { s: -100, l: -100 }, green: { h: 50, s: -100 } } }, [[128, 255, 0]]],
  ['shadow width 0 scales every pixel', row([64, 10, 100], [200, 100, 50]), { shadowHighlight: { shadowAmount: 100, shadowWidth: 0 } }, [[128, 20, 200], [255, 200, 100]]],
  ['a negative shadow width acts as 0', row([64, 10, 100]), { shadowHighlight: { shadowAmount: 100, shadowWidth: -40 } }, [[128, 20, 200]]],
  ['highlight width 0 scales every pixel', row([200, 100, 50]), { shadowHighlight: { highlightAmount: 50, highlightWidth: 0 } }, [[100, 50, 25]]],
  ['shadow mask by luma', row([64, 64, 64]), { shadowHighlight: { shadowAmount: 50, shadowWidth: 100 } }, [[90.96, 90.96, 90.96]]],
  ['white balance: temperature', row([128, 128, 128]), { develop: { temperature: 100 } }, [[160, 128, 96]]],
  ['white balance: tint', row([128, 128, 128]), { develop: { tint: 100 } }, [[134.4, 104.96, 134.4]]],
  ['LUT at full intensity', row([0, 64, 255]), { lut: { ...invertLut(), intensity: 1 } }, [[255, 191, 0]]],
  ['LUT at half intensity (a numeric text)', row([0, 64, 255]), { lut: { ...invertLut(), intensity: '0.5' } }, [[127.5, 127.5, 127.5]]],
  ['LUT intensity NaN counts as 0', row([0, 64, 255]), { lut: { ...invertLut(), intensity: NaN } }, [[0, 64, 255]]],
  ['LUT intensity 7 counts as 1', row([0, 64, 255]), { lut: { ...invertLut(), intensity: 7 } }, [[255, 191, 0]]],
];

describe('tone steps', () => {
  for (const [name, img, settings, expected] of toneCases) {
    test(name, async () => {
      const out = await develop({ ...img, settings });
      assert.equal(out.ok, true);
      near(rgbOf(out.rgba), expected, 1, name);
    });
  }
});

// A horizontal ramp 256 wide: every channel of pixel x is x.
const ramp = () => ({ w: 256, h: 1, rgba: Array.from({ length: 256 }, (_, x) => [x, x, x, 255]).flat() });
const pick = (rgba, w, x, y = 0) => rgba.slice((y * w + x) * 4, (y * w + x) * 4 + 4);

describe('detail and finishing steps', () => {
  test('lens distortion pushes samples outward with the squared distance from the centre', async () => {
    const out = await develop({ ...ramp(), settings: { develop: { distortion: 100 } } });
    near([32, 128, 224].map((x) => pick(out.rgba, 256, x).slice(0, 3)), [[18.71, 18.71, 18.71], [128, 128, 128], [237.71, 237.71, 237.71]], 1, 'distortion');
  });

  test('chromatic aberration samples red outward and blue inward', async () => {
    const out = await develop({ ...ramp(), settings: { develop: { chromaticAberration: 100 } } });
    // At x = 224 the offset is 0.754 x 0.008 of the width: 1.54 pixels.
    near([pick(out.rgba, 256, 224).slice(0, 3), pick(out.rgba, 256, 32).slice(0, 3)], [[225.54, 224, 222.46], [30.46, 32, 33.54]], 1, 'aberration');
  });

  test('noise reduction 100 replaces a pixel by the mean of its four neighbours', async () => {
    const w = 4;
    const rgba = [];
    for (let y = 0; y < 4; y++) for (let x = 0; x < w; x++) rgba.push(...((x + y) % 2 ? [255, 255, 255] : [0, 0, 0]), 255);
    const out = await develop({ w, h: 4, rgba, settings: { develop: { noiseReduction: 100 } } });
    near([pick(out.rgba, w, 1, 1), pick(out.rgba, w, 2, 1)].map((p) => p.slice(0, 3)), [[255, 255, 255], [0, 0, 0]], 1, 'noise');
  });

  test('sharpen 100 adds 1.5 times the difference from the blur', async () => {
    const img = solid(5, 5, [100, 100, 100]);
    img.rgba.splice((2 * 5 + 2) * 4, 3, 200, 200, 200);
    const out = await develop({ ...img, settings: { develop: { sharpen: 100 } } });
    near([pick(out.rgba, 5, 2, 2), pick(out.rgba, 5, 1, 2), pick(out.rgba, 5, 0, 0)].map((p) => p.slice(0, 3)), [[255, 255, 255], [62.5, 62.5, 62.5], [100, 100, 100]], 1, 'sharpen');
  });

  test('vignette darkens towards the corners', async () => {
    const out = await develop({ ...solid(10, 10, [200, 200, 200]), settings: { develop: { vignette: 100 } } });
    near([pick(out.rgba, 10, 0, 0), pick(out.rgba, 10, 4, 4)].map((p) => p.slice(0, 3)), [[50, 50, 50], [197, 197, 197]], 1, 'vignette');
  });

  test('grain: zero-mean noise of the expected spread, the same in R, G and B', async () => {
    const out = await develop({ ...solid(64, 64, [128, 128, 128]), settings: { develop: { grain: 100 } } });
    const vals = [];
    for (let i = 0; i < out.rgba.length; i += 4) {
      assert.ok(out.rgba[i] === out.rgba[i + 1] && out.rgba[i + 1] === out.rgba[i + 2], 'grain differs between channels');
      vals.push(out.rgba[i]);
    }
    const mean = vals.reduce((a, v) => a + v, 0) / vals.length;
    const sd = Math.sqrt(vals.reduce((a, v) => a + (v - mean) ** 2, 0) / vals.length);
    // Uniform noise of width 0.0625 x 255 = 15.9 levels: sd 15.9 / sqrt(12) = 4.6.
    assert.ok(Math.abs(mean - 128) < 0.6, `mean ${mean}`);
    assert.ok(sd > 4 && sd < 5.2, `sd ${sd}`);
  });
});

describe('output', () => {
  test('alpha passes through unchanged', async () => {
    const img = { w: 2, h: 1, rgba: [200, 100, 50, 128, 10, 20, 30, 0] };
    const out = await develop({ ...img, mode: 'cropped', settings: { exposure: 1, crop: { left: 0, top: 0, width: 2, height: 1 } } });
    assert.deepEqual({ width: out.cropped.width, height: out.cropped.height, channels: out.cropped.channels }, { width: 2, height: 1, channels: 4 });
    assert.deepEqual(out.cropped.data.filter((_, i) => i % 4 === 3), [128, 0]);
    near(rgbOf(out.cropped.data).slice(0, 1), [[255, 200, 100]], 1, 'alpha case colour');
  });

  test('outside the crop the preview is dimmed on an 8-pixel checkerboard', async () => {
    const out = await develop({ ...solid(32, 16, [200, 200, 200]), mode: 'preview', settings: { crop: { left: 0, top: 0, width: 16, height: 16 } } });
    const at = (x, y) => out.rgba[(y * out.width + x) * 4];
    assert.ok(Math.abs(at(4, 4) - 200) <= 1, 'inside the crop');
    // Device pixel rows count from the bottom: top row 0 of 16 is device row 15.
    const k = (x, y) => (Math.floor(x / 8) + Math.floor((15 - y) / 8)) % 2;
    for (const [x, y] of [[20, 2], [27, 2], [20, 12], [27, 12]]) {
      const expected = 200 * 0.25 + k(x, y) * 0.06 * 255;
      assert.ok(Math.abs(at(x, y) - expected) <= 1, `outside (${x}, ${y}): ${at(x, y)} vs ${expected}`);
    }
  });

  test('the histogram counts the rendition of the image only', async () => {
    // A red and a blue half, drawn over the left half of a canvas twice as wide.
    const rgba = [];
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) rgba.push(...(x < 32 ? [255, 0, 0] : [0, 0, 255]), 255);
    const out = await develop({ w: 64, h: 64, rgba, mode: 'histogram', view: { width: 128, height: 64 } });
    const sum = (a) => a.reduce((s, v) => s + v, 0);
    const { r, b, l } = out.histogram;
    assert.equal(sum(r), 32768);
    // Linear filtering blends the two halves over a few columns of the 256 x 256 rendition.
    assert.ok(Math.abs(r[255] - 16384) < 1200, `red ${r[255]}`);
    assert.ok(Math.abs(b[255] - 16384) < 1200, `blue ${b[255]}`);
    assert.ok(l[76] + l[29] > sum(l) - 2400, `luminance ${l[76]} + ${l[29]} of ${sum(l)}`);
  });
});

describe('context loss', () => {
  test('after a restore the curves and the LUT are in place again before the next bake', async () => {
    const settings = { curves: { RGB: [{ x: 0, y: 255 }, { x: 255, y: 0 }] } };
    const curvesOut = await develop({ ...row([0, 64, 255]), settings, loseContext: true });
    assert.equal(curvesOut.ok, true);
    near(rgbOf(curvesOut.rgba), [[255, 191, 0]], 1, 'curves after restore');
    const lutOut = await develop({ ...row([0, 64, 255]), settings: { lut: { ...invertLut(), intensity: 0.5 } }, loseContext: true });
    near(rgbOf(lutOut.rgba), [[127.5, 127.5, 127.5]], 1, 'LUT after restore');
  });
});
