import { describe, expect, test } from 'vitest';
import { createMask, createAiMask } from '../layerParams';
import { blurPixels, filterColour, maskWeight, needsProgram, normalizeMasks, usedMasks } from './maskMath';
import { nineTapBlur } from './nineTap';

const withAdj = (m: ReturnType<typeof createMask>) => ({ ...m, adjustments: { ...m.adjustments, exposure: 1 } });

describe('mask weights', () => {
  const linear = (feather: number, invert = false) => ({ ...createMask('linear'), startX: 0, startY: 0.5, endX: 1, endY: 0.5, feather, invert });
  const radial = (feather: number, r = 0.5) => ({ ...createMask('radial'), centerX: 0.5, centerY: 0.5, radiusX: r, radiusY: r, feather });
  // smoothstep(0, f, t) by hand: x = t / f, 3x² - 2x³
  test.each([
    ['linear f=1 middle', linear(1), 0.5, 0.5, 0.25],
    ['linear f=0.2 middle', linear(0.2), 0.5, 0.5, 1],
    ['linear f=0.2 at 0.1', linear(0.2), 0.1, 0.9, 0.5],
    ['linear before start', linear(0.2), -0.1, 0.5, 0],
    ['linear inverted at 0.1', linear(0.2, true), 0.1, 0.5, 0.5],
    ['linear f=0.5 at 0.25', linear(0.5), 0.25, 0.5, 0.5],
    ['radial centre', radial(0.2), 0.5, 0.5, 1],
    ['radial at e=0.9 f=0.2', radial(0.2), 0.5 + 0.45, 0.5, 0.5],
    ['radial outside', radial(0.2), 0.5, 1.1, 0],
    ['radial zero radii', radial(0.2, 0), 0.5001, 0.5, 0],
  ])('%s', (_name, m, u, v, want) => {
    expect(maskWeight(m, u, v)).toBeCloseTo(want, 5);
  });

  test('an AI mask reads its alpha; background flips it and invert flips it back', () => {
    const alpha = () => 51;
    expect(maskWeight(createAiMask('subject'), 0.5, 0.5, alpha)).toBeCloseTo(0.2);
    expect(maskWeight(createAiMask('background'), 0.5, 0.5, alpha)).toBeCloseTo(0.8);
    expect(maskWeight({ ...createAiMask('background'), invert: true }, 0.5, 0.5, alpha)).toBeCloseTo(0.2);
    expect(maskWeight(createMask('paint'), 0.5, 0.5)).toBe(0);
  });
});

describe('which masks and filters take effect', () => {
  test('only enabled masks with an adjustment count, at most four, in list order', () => {
    const list = [createMask('linear'), ...Array.from({ length: 5 }, () => withAdj(createMask('radial'))), { ...withAdj(createMask('linear')), enabled: false }];
    const used = usedMasks(list);
    expect(used.length).toBe(4);
    expect(used[0]).toBe(list[1]);
  });

  test.each([
    [{}, false],
    [{ brightness: 0.1 }, true],
    [{ blur: 0.001 }, true],
    [{ sepia: true }, true],
    [{ masks: [createMask('linear')] }, false],
    [{ masks: [withAdj(createMask('linear'))] }, true],
  ])('needs the program: %o -> %s', (p, want) => {
    expect(needsProgram(p)).toBe(want);
  });

  test('blur maps 0..1 to 0..32 pixels on both paths', () => {
    expect([blurPixels(0), blurPixels(0.5), blurPixels(1), blurPixels(40), blurPixels(-1)]).toEqual([0, 16, 32, 32, 0]);
  });

  test('mask temperature 100 moves red up and blue down by 1% inside the mask', () => {
    const m = { ...createMask('radial'), adjustments: { exposure: 0, temperature: 100, tint: 0, contrast: 0, saturation: 0 } };
    const [r, g, b] = filterColour([0.5, 0.5, 0.5], { masks: [m] }, [1]);
    expect(r).toBeCloseTo(0.505);
    expect(g).toBeCloseTo(0.5);
    expect(b).toBeCloseTo(0.495);
  });

  test('the nine-tap blur of a flat patch is the patch; of an edge a three-step ramp', () => {
    const w = 9;
    const flat = new Uint8ClampedArray(w * 1 * 4).fill(100);
    expect(Array.from(nineTapBlur(flat, w, 1, 2))).toEqual(Array.from(flat));
    const edge = new Uint8ClampedArray(w * 4);
    for (let x = 0; x < w; x++) edge.set([x < 4 ? 0 : 255, 0, 0, 255], x * 4);
    const out = nineTapBlur(edge, w, 1, 2);
    // x = 3 samples 1, 3, 5 (0, 0, 255); x = 5 samples 3, 5, 7 (0, 255, 255)
    expect([out[0], out[3 * 4], out[5 * 4], out[8 * 4]]).toEqual([0, 85, 170, 255]);
  });
});

describe('mask lists of looks', () => {
  test('unknown types and alphas go, four remain, fields are brought into range', () => {
    const raw = [
      { type: 'blob', id: 'x' },
      { type: 'linear', id: 'a', feather: 3, invert: 1, enabled: 0, alpha: [1], runtimeAlpha: {}, adjustments: { exposure: 2 } },
      { type: 'ai', source: 'elsewhere' },
      { type: 'paint', id: 'p', paintedAlphaRef: 5, paintedRev: -2 },
      { type: 'radial', id: 'r', feather: 'soft' },
      { type: 'radial', id: 'r2' },
    ];
    const out = normalizeMasks(raw);
    expect(out.map((m) => m.type)).toEqual(['linear', 'ai', 'paint', 'radial']);
    const [lin, ai, paint, rad] = out;
    expect(lin).toMatchObject({ id: 'a', feather: 1, invert: true, enabled: true, adjustments: { exposure: 2, temperature: 0 } });
    expect('alpha' in lin || 'runtimeAlpha' in lin).toBe(false);
    expect(ai).toMatchObject({ source: 'subject', modelId: 'u2netp', algorithm: 'u2net' });
    expect(ai.id).toMatch(/^mask_ai_\d+_[0-9a-z]{5}$/);
    expect(paint).toMatchObject({ paintedAlphaRef: '', paintedRev: 0 });
    expect(rad.feather).toBe(0.15);
    expect(normalizeMasks([{ type: 'linear', enabled: false }])[0].enabled).toBe(false);
  });
});
