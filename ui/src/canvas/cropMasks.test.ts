import { describe, expect, test } from 'vitest';
import { createMask } from '../develop/layerParams';
import { cropAlpha, cropMaskGeometry } from './cropMasks';

// A 600 x 400 source cropped to the box at (150, 100) of 300 x 200.
const box = { x: 150, y: 100, w: 300, h: 200 };

describe('masks follow a crop', () => {
  test('a radial mask keeps its place and size on the picture', () => {
    const m = { ...createMask('radial'), centerX: 0.5, centerY: 0.5, radiusX: 0.1, radiusY: 0.2 };
    const c = cropMaskGeometry(m, 600, 400, box);
    expect([c.centerX, c.centerY, c.radiusX, c.radiusY]).toEqual([0.5, 0.5, 0.2, 0.4]);
  });

  test('a linear mask maps its ends; points off the crop go outside 0..1', () => {
    const m = { ...createMask('linear'), startX: 0, startY: 0.25, endX: 0.75, endY: 1 };
    const c = cropMaskGeometry(m, 600, 400, box);
    expect([c.startX, c.startY, c.endX, c.endY]).toEqual([-0.5, 0, 1, 1.5]);
  });

  test('a paint alpha is cut to the box, and resampled when smaller than its source', () => {
    const W = 600;
    const H = 400;
    const alpha = new Uint8Array(W * H);
    alpha[120 * W + 200] = 255;
    const cut = cropAlpha(alpha, W, H, W, H, box);
    expect(cut.length).toBe(300 * 200);
    expect(cut[20 * 300 + 50]).toBe(255);
    expect(cut.reduce((a, b) => a + b, 0)).toBe(255);
    // a 60 x 40 alpha of the same source: one cell covers 10 x 10 source pixels
    const small = new Uint8Array(60 * 40);
    small[12 * 60 + 20] = 255;
    const up = cropAlpha(small, 60, 40, W, H, box);
    expect(up[(120 - 100) * 300 + (200 - 150)]).toBe(255);
    expect(up[(119 - 100) * 300 + (200 - 150)]).toBe(0);
    expect(up.reduce((a, b) => a + (b ? 1 : 0), 0)).toBe(100);
  });
});
