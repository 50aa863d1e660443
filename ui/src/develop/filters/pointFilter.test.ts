import { describe, expect, test } from 'vitest';
import { createMask } from '../layerParams';
import { filterColour } from './maskMath';
import { applyPointFilter, pointOnly } from './pointFilter';

// ImageData is not in the test environment: the filter reads and writes only these fields.
const pixels = (w: number, h: number, data = new Uint8ClampedArray(w * h * 4)) => ({ width: w, height: h, data, colorSpace: 'srgb' }) as ImageData;

// Every level on each channel, then a spread of mixed colours, with varied alpha.
function swatch(): ImageData {
  const colours: number[][] = [];
  for (let v = 0; v < 256; v++) colours.push([v, 255 - v, (v * 7) % 256, v]);
  for (let i = 0; i < 768; i++) colours.push([(i * 37) % 256, (i * 91 + 13) % 256, (i * 151 + 101) % 256, 255]);
  return pixels(colours.length, 1, new Uint8ClampedArray(colours.flat()));
}

describe('colour steps on the CPU', () => {
  test.each([
    ['nothing', {}],
    ['contrast up', { contrast: 0.4 }],
    ['contrast down', { contrast: -0.7 }],
    ['brightness and contrast', { brightness: -0.15, contrast: 0.25 }],
    ['saturation', { saturation: 0.8 }],
    ['desaturated', { saturation: -1 }],
    ['sepia on a brightened layer', { brightness: 0.1, sepia: true }],
    ['grayscale after saturation', { saturation: 0.5, grayscale: true }],
    ['inverted with contrast', { contrast: 0.3, invert: true }],
    ['all at once', { brightness: 0.05, contrast: -0.2, saturation: 0.3, sepia: true, grayscale: true, invert: true }],
  ])('%s: each pixel within a level of the reference, alpha kept', (_name, p) => {
    const src = swatch();
    const out = pixels(src.width, 1);
    applyPointFilter(src, p, out);
    let worst = 0;
    for (let i = 0; i < src.data.length; i += 4) {
      const want = filterColour([src.data[i] / 255, src.data[i + 1] / 255, src.data[i + 2] / 255], p).map((c) => Math.round(c * 255));
      for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(out.data[i + c] - want[c]));
      expect(out.data[i + 3]).toBe(src.data[i + 3]);
    }
    expect(worst).toBeLessThanOrEqual(1);
    if (Object.keys(p).length === 0) expect([...out.data]).toEqual([...src.data]);
  });

  test('masks with an adjustment or a blur need the program', () => {
    const mask = { ...createMask('radial'), adjustments: { ...createMask('radial').adjustments, exposure: 1 } };
    expect(pointOnly({ contrast: 0.2 })).toBe(true);
    expect(pointOnly({ contrast: 0.2, masks: [createMask('radial')] })).toBe(true);
    expect(pointOnly({ contrast: 0.2, masks: [mask] })).toBe(false);
    expect(pointOnly({ contrast: 0.2, blur: 0.1 })).toBe(false);
  });
});
