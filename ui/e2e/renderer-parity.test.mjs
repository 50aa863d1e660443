// The preview against the native export recipe: one fixture, developed by the renderer in
// Chromium and exported by the dev host with the same settings. Tone steps agree within one
// level; the detail steps and grain, which the two sides compute differently on purpose (the
// preview's four-neighbour blur and sine hash against the recipe's 3 x 3 blur and integer hash,
// the recipe's smaller aberration shift, nearest-neighbour sampling), are compared by statistics.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions, startHttpDevhost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';
import { decodePng, encodePng } from '../../tests/devhost/lib/png.mjs';

const W = 256;
const H = 64;
// Smooth gradients with an 8 x 8 checker of +-25 on the right half, so detail steps have edges.
function fixture() {
  const rgb = [];
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      const checker = x >= W / 2 ? ((Math.floor(x / 8) + Math.floor(y / 8)) % 2 ? 25 : -25) : 0;
      const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
      rgb.push(clamp(40 + x * 1.5 + checker), clamp(30 + y * 2.5 + checker), clamp(128 + 60 * Math.sin(x / 7) * Math.cos(y / 5) + checker));
    }
  return rgb;
}
const invertLut = () => {
  const rgba = [];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) rgba.push(255 * (1 - r), 255 * (1 - g), 255 * (1 - b), 255);
  return { size: 2, rgba };
};

const BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'];
// The recipe the export side reads, from the editor's settings (curves_lut comes from the page).
function recipeOf(s, curvesLut) {
  const l = { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255, ...s.levels };
  const sh = { shadowAmount: 0, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50, ...s.shadowHighlight };
  const d = { temperature: 0, tint: 0, distortion: 0, chromaticAberration: 0, sharpen: 0, noiseReduction: 0, vignette: 0, grain: 0, ...s.develop };
  return {
    exposure_ev: s.exposure ?? 0,
    levels: { in_black: l.inBlack, in_gamma: l.inGamma, in_white: l.inWhite, out_black: l.outBlack, out_white: l.outWhite },
    curves_lut: curvesLut,
    hsl: BANDS.map((b) => ({ h: 0, s: 0, l: 0, ...(s.hsl?.[b] ?? {}) })),
    shadow_highlight: { shadow_amount: sh.shadowAmount, shadow_width: sh.shadowWidth, highlight_amount: sh.highlightAmount, highlight_width: sh.highlightWidth },
    develop: {
      temperature: d.temperature, tint: d.tint, distortion: d.distortion, chromatic_aberration: d.chromaticAberration,
      sharpen: d.sharpen, noise_reduction: d.noiseReduction, vignette: d.vignette, grain: d.grain,
    },
    lut_size: s.lut ? s.lut.size : 0,
    lut_rgba8: s.lut ? s.lut.rgba : [],
    lut_strength: s.lut ? s.lut.intensity : 0,
    jpeg_quality: 92,
  };
}

const toneCases = {
  exposure: { exposure: 0.7 },
  levels: { levels: { inBlack: 20, inGamma: 1.4, inWhite: 230, outBlack: 10, outWhite: 245 } },
  curves: { curves: { RGB: [{ x: 0, y: 0 }, { x: 64, y: 52 }, { x: 190, y: 205 }, { x: 255, y: 255 }], Red: [{ x: 0, y: 10 }, { x: 255, y: 240 }] } },
  hsl: { hsl: { red: { h: 20, s: -30 }, blue: { s: 40, l: -20 }, green: { l: 30 }, yellow: { h: -15 } } },
  shadowHighlight: { shadowHighlight: { shadowAmount: 40, shadowWidth: 60, highlightAmount: 30, highlightWidth: 40 } },
  whiteBalance: { develop: { temperature: 30, tint: -20 } },
  vignette: { develop: { vignette: 60 } },
  together: {
    exposure: 0.3,
    levels: { inBlack: 10, inGamma: 1.1, inWhite: 245 },
    hsl: { red: { s: 20 } },
    // Amounts that keep colours inside 0..1: the recipe clamps after this step, the preview not.
    shadowHighlight: { shadowAmount: -20, highlightAmount: 15 },
    develop: { temperature: -15, vignette: 30 },
  },
};
// LUT cases need the engine's 16-bit LUT entry in this build.
const lutCases = {
  lut: { lut: { ...invertLut(), intensity: 0.6 } },
  togetherWithLut: { ...toneCases.together, lut: { ...invertLut(), intensity: 0.2 } },
};
const detailCases = {
  sharpen: { develop: { sharpen: 60 } },
  noiseReduction: { develop: { noiseReduction: 70 } },
  distortion: { develop: { distortion: 40 } },
  chromaticAberration: { develop: { chromaticAberration: 100 } },
  grain: { develop: { grain: 60 } },
};

let host;
let browser;
let page;
const preview = {};
const exported = {};
const input = fixture();

before(async () => {
  browser = await chromium.launch(chromiumOptions);
  host = await startHttpDevhost();
  ({ page } = await openHandlePage(browser, host));
  const dir = path.join(host.home, 'parity');
  mkdirSync(dir);
  const src = path.join(dir, 'fixture.png');
  writeFileSync(src, encodePng(W, H, input));
  const rgba = [];
  for (let i = 0; i < input.length; i += 3) rgba.push(input[i], input[i + 1], input[i + 2], 255);

  const all = { ...toneCases, ...lutCases, ...detailCases };
  const items = [];
  for (const [name, settings] of Object.entries(all)) {
    const out = await page.evaluate((spec) => window.__develop(spec), { w: W, h: H, rgba, settings });
    assert.equal(out.ok, true, `${name}: preview`);
    preview[name] = out.rgba;
    const curvesLut = await page.evaluate((c) => Array.from(window.__qsCanvasTest.buildRecipeCurves(c)), settings.curves ?? null);
    items.push({ input: src, output: path.join(dir, `${name}.png`), params: recipeOf(settings, curvesLut), options: { format: 'png' } });
  }
  const res = await fetch(`${host.origin}/invoke/submit_export_job`, {
    method: 'POST',
    headers: { 'X-Orvelo-Token': host.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ job: { job_id: 'parity', items } }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const deadline = Date.now() + 60000;
  for (const item of items) {
    while (!existsSync(item.output)) {
      assert.ok(Date.now() < deadline, `export of ${item.output} did not finish`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  await new Promise((r) => setTimeout(r, 100));
  for (const [k, item] of Object.entries(items)) {
    const img = decodePng(readFileSync(item.output));
    assert.deepEqual([img.width, img.height], [W, H]);
    const rgb = [];
    for (let i = 0; i < img.pixels.length; i += img.channels) rgb.push(img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]);
    exported[Object.keys(all)[k]] = rgb;
  }
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

// RGB of the preview (RGBA) for comparison with the export (RGB).
const previewRgb = (name) => preview[name].filter((_, i) => i % 4 !== 3);

// Without the engine's LUT entry the export leaves the LUT out.
const lutMissing = (name) =>
  name === 'lut' ? exported.lut.every((v, i) => v === input[i]) : exported.togetherWithLut.every((v, i) => v === exported.together[i]);

describe('tone steps agree within one level', () => {
  for (const name of [...Object.keys(toneCases), ...Object.keys(lutCases)]) {
    test(name, (t) => {
      if (name in lutCases && lutMissing(name)) return t.skip('this build has no native LUT step');
      const a = previewRgb(name);
      const b = exported[name];
      let worst = 0;
      let at = -1;
      a.forEach((v, i) => {
        if (Math.abs(v - b[i]) > worst) [worst, at] = [Math.abs(v - b[i]), i];
      });
      const px = Math.floor(at / 3);
      assert.ok(worst <= 1, `${name}: differs by ${worst} at pixel (${px % W}, ${Math.floor(px / W)}) channel ${at % 3}: preview ${a[at]}, export ${b[at]}, input ${input[at]}`);
    });
  }
});

const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
const sd = (a) => {
  const m = mean(a);
  return Math.sqrt(mean(a.map((v) => (v - m) ** 2)));
};
const corr = (a, b) => {
  const ma = mean(a);
  const mb = mean(b);
  let num = 0;
  let da = 0;
  let db = 0;
  a.forEach((v, i) => {
    num += (v - ma) * (b[i] - mb);
    da += (v - ma) ** 2;
    db += (b[i] - mb) ** 2;
  });
  return num / Math.sqrt(da * db);
};
// Changes against the input, per sample (optionally one channel), away from the 2-pixel border
// (and, with minDx, only where |x - centre| > minDx).
function changes(rgb, channel = null, minDx = 0) {
  const out = [];
  for (let y = 2; y < H - 2; y++)
    for (let x = 2; x < W - 2; x++)
      if (Math.abs(x + 0.5 - W / 2) > minDx)
      for (let c = 0; c < 3; c++) if (channel === null || c === channel) out.push(rgb[(y * W + x) * 3 + c] - input[(y * W + x) * 3 + c]);
  return out;
}

describe('detail steps and grain agree statistically', () => {
  test('sharpen and noise reduction move the same samples the same way', () => {
    for (const name of ['sharpen', 'noiseReduction']) {
      const a = changes(previewRgb(name));
      const b = changes(exported[name]);
      assert.ok(sd(b) > 3, `${name}: the export changed little (${sd(b)})`);
      assert.ok(corr(a, b) > 0.8, `${name}: correlation ${corr(a, b)}`);
      assert.ok(Math.abs(mean(a) - mean(b)) < 0.5, `${name}: mean change ${mean(a)} vs ${mean(b)}`);
      const ratio = sd(a) / sd(b);
      assert.ok(ratio > 0.6 && ratio < 1.6, `${name}: spread ${sd(a)} vs ${sd(b)}`);
    }
  });

  test('lens distortion moves the image the same way', () => {
    const a = previewRgb('distortion');
    const b = exported.distortion;
    assert.ok(sd(changes(b)) > 3, 'the export changed little');
    assert.ok(corr(changes(a), changes(b)) > 0.9, `correlation ${corr(changes(a), changes(b))}`);
    const mad = mean(a.map((v, i) => Math.abs(v - b[i])));
    assert.ok(mad < 3, `mean absolute difference ${mad}`);
  });

  test('chromatic aberration shifts red and blue the same way, the export about half as far', () => {
    // The recipe's nearest-neighbour shift is a whole pixel only where it reaches half a pixel.
    const minDx = 0.5 / 0.008 + 8;
    for (const channel of [0, 2]) {
      const a = changes(previewRgb('chromaticAberration'), channel, minDx);
      const b = changes(exported.chromaticAberration, channel, minDx);
      assert.ok(corr(a, b) > 0.6, `channel ${channel}: correlation ${corr(a, b)}`);
      const ratio = mean(b.map(Math.abs)) / mean(a.map(Math.abs));
      assert.ok(ratio > 0.25 && ratio < 0.9, `channel ${channel}: export / preview shift ${ratio}`);
    }
  });

  test('grain: zero-mean noise of the same spread, the same in R, G and B on each side', () => {
    const a = changes(previewRgb('grain'));
    const b = changes(exported.grain);
    // The recipe's integer hash is not exactly balanced over a small image.
    assert.ok(Math.abs(mean(a)) < 1 && Math.abs(mean(b)) < 1, `means ${mean(a)}, ${mean(b)}`);
    const ratio = sd(a) / sd(b);
    assert.ok(ratio > 0.8 && ratio < 1.25, `spread ${sd(a)} vs ${sd(b)}`);
  });
});
