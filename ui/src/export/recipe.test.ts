import { describe, expect, it } from 'vitest';
import { buildRenderRecipe, DEFAULT_EXPORT_OPTIONS, defaultExportOptions } from './recipe';

const identity = Array.from({ length: 768 }, (_, i) => i % 256);

describe('buildRenderRecipe', () => {
  it('gives the neutral recipe for an empty object', () => {
    expect(buildRenderRecipe({})).toEqual({
      exposure_ev: 0,
      levels: { in_black: 0, in_gamma: 1, in_white: 255, out_black: 0, out_white: 255 },
      curves_lut: identity,
      hsl: Array.from({ length: 8 }, () => ({ h: 0, s: 0, l: 0 })),
      shadow_highlight: { shadow_amount: 0, shadow_width: 50, highlight_amount: 0, highlight_width: 50 },
      develop: { temperature: 0, tint: 0, distortion: 0, chromatic_aberration: 0, sharpen: 0, noise_reduction: 0, vignette: 0, grain: 0 },
      lut_size: 0,
      lut_rgba8: [],
      lut_strength: 0,
      jpeg_quality: 92,
    });
  });

  it.each([
    ['in-white 1 is the full scale', { inWhite: 1 }, 'in_white', 255],
    ['in-white 0.5 rounds half up', { inWhite: 0.5 }, 'in_white', 128],
    ['in-black 0.5 stays as it is', { inBlack: 0.5 }, 'in_black', 0.5],
    ['out-white fraction', { out_white: 0.2 }, 'out_white', 51],
    ['snake_case gamma', { in_gamma: 2.2 }, 'in_gamma', 2.2],
    ['camelCase wins over snake_case', { inBlack: 3, in_black: 9 }, 'in_black', 3],
  ])('levels: %s', (_name, levels, key, value) => {
    expect(buildRenderRecipe({ levels }).levels[key as 'in_white']).toBe(value);
  });

  it('reads both spellings of every group and orders the HSL bands', () => {
    const r = buildRenderRecipe({
      exposure: 1.5,
      shadow_highlight: { shadow_amount: 20, highlightWidth: 70 },
      develop: { chromaticAberration: 5, noise_reduction: 7, sharpen: 30 },
      hsl: { magenta: { h: 10 }, red: { s: -20, l: 4 } },
    });
    expect(r.exposure_ev).toBe(1.5);
    expect(r.shadow_highlight).toEqual({ shadow_amount: 20, shadow_width: 50, highlight_amount: 0, highlight_width: 70 });
    expect(r.develop).toMatchObject({ chromatic_aberration: 5, noise_reduction: 7, sharpen: 30 });
    expect(r.hsl[0]).toEqual({ h: 0, s: -20, l: 4 });
    expect(r.hsl[7]).toEqual({ h: 10, s: 0, l: 0 });
    expect(buildRenderRecipe({ exposure_ev: -2, exposure: 1 }).exposure_ev).toBe(-2);
  });

  it('turns present values that are not numbers into NaN', () => {
    const r = buildRenderRecipe({ exposure: '2', develop: { grain: null, tint: 'x' }, jpeg_quality: 'high' });
    expect(r.exposure_ev).toBeNaN();
    expect(r.develop.grain).toBe(0);
    expect(r.develop.tint).toBeNaN();
    expect(r.jpeg_quality).toBeNaN();
  });

  it('curves: a red lift shows in the red third only', () => {
    const r = buildRenderRecipe({ curves: { Red: [{ x: 0, y: 64 }, { x: 255, y: 255 }] } });
    expect(r.curves_lut).toHaveLength(768);
    expect(r.curves_lut[0]).toBeGreaterThan(50);
    expect(r.curves_lut.slice(256)).toEqual(identity.slice(256));
  });

  it('overrides win over the parameters, even with lut_size 0', () => {
    const params = { lut_size: 2, lut_rgba8: new Array(32).fill(7), lut_strength: 0.5, jpeg_quality: 80 };
    expect(buildRenderRecipe(params)).toMatchObject({ lut_size: 2, lut_strength: 0.5, jpeg_quality: 80 });
    expect(buildRenderRecipe(params).lut_rgba8).toHaveLength(32);
    expect(buildRenderRecipe(params, { lut_size: 0, lut_rgba8: [], lut_strength: 0, jpeg_quality: 60 })).toMatchObject({ lut_size: 0, lut_rgba8: [], lut_strength: 0, jpeg_quality: 60 });
  });
});

describe('default export options', () => {
  it('are frozen and copies are independent', () => {
    expect(Object.isFrozen(DEFAULT_EXPORT_OPTIONS.resize)).toBe(true);
    const a = defaultExportOptions();
    a.resize.pixels = 10;
    expect(defaultExportOptions().resize.pixels).toBe(2048);
    expect(a.metadata.policy).toBe('remove_gps');
    expect(a.watermark).toEqual({ enabled: false, text: '', logo_path: '', position: 'bottom_right', opacity: 0.65, margin: 32, scale_percent: 15 });
    expect('format' in a).toBe(false);
  });
});
