import { describe, expect, test } from 'vitest';
import { channelPoints, clampLevels, deletePoint, dragPoint, formatSliderValue, hitPoint, insertPoint, pointerToCurve } from './curveEditing';

const box = { left: 10, top: 20, width: 200, height: 200 };
const pts = [
  { x: 0, y: 0 },
  { x: 128, y: 140 },
  { x: 255, y: 255 },
];

describe('pointer and points', () => {
  test.each([
    [10, 220, { x: 0, y: 0 }],
    [210, 20, { x: 255, y: 255 }],
    [110, 120, { x: 128, y: 128 }],
    [-50, 400, { x: 0, y: 0 }],
  ])('pointer (%i, %i) is %j in curve units', (x, y, p) => {
    expect(pointerToCurve(x, y, box)).toEqual(p);
  });

  test('a point within 10 screen pixels is hit', () => {
    const sx = 10 + (128 / 255) * 200;
    const sy = 20 + (1 - 140 / 255) * 200;
    expect(hitPoint(pts, sx + 6, sy + 6, box)).toBe(1);
    expect(hitPoint(pts, sx + 9, sy + 9, box)).toBe(-1);
  });

  test.each([
    [{ x: 60, y: 90 }, 1],
    [{ x: 200, y: 230 }, 2],
    [{ x: 124, y: 0 }, null],
    [{ x: 132, y: 0 }, null],
    [{ x: 3, y: 0 }, null],
    [{ x: 252, y: 0 }, null],
  ])('inserting %j', (p, index) => {
    const r = insertPoint(pts, p);
    if (index === null) expect(r).toBeNull();
    else {
      expect(r!.index).toBe(index);
      expect(r!.points[index]).toEqual(p);
      expect(r!.points.map((q) => q.x)).toEqual([...r!.points.map((q) => q.x)].sort((a, b) => a - b));
    }
  });

  test('dragging keeps the ends at 0 and 255 and inner points 2 units from their neighbours', () => {
    expect(dragPoint(pts, 0, { x: 40, y: 300 })[0]).toEqual({ x: 0, y: 255 });
    expect(dragPoint(pts, 2, { x: 10, y: -5 })[2]).toEqual({ x: 255, y: 0 });
    expect(dragPoint(pts, 1, { x: 0, y: 10 })[1]).toEqual({ x: 2, y: 10 });
    expect(dragPoint(pts, 1, { x: 255, y: 10 })[1]).toEqual({ x: 253, y: 10 });
  });

  test('the first and last points cannot be deleted', () => {
    expect(deletePoint(pts, 0)).toBeNull();
    expect(deletePoint(pts, 2)).toBeNull();
    expect(deletePoint(pts, 1)).toEqual([pts[0], pts[2]]);
  });

  test('stored channels are sorted and pinned to the ends; missing ones are the default pair', () => {
    expect(channelPoints({ Red: [{ x: 250, y: 9 }, { x: 4, y: 3 }, { x: 99.6, y: 50.2 }] }, 'Red')).toEqual([
      { x: 0, y: 3 },
      { x: 100, y: 50 },
      { x: 255, y: 9 },
    ]);
    expect(channelPoints(null, 'RGB')).toEqual([{ x: 0, y: 0 }, { x: 255, y: 255 }]);
  });
});

describe('levels', () => {
  test.each([
    [{ inBlack: 250, inGamma: 1, inWhite: 200, outBlack: 0, outWhite: 255 }, { inBlack: 199, inWhite: 200 }],
    [{ inBlack: 100, inGamma: 1, inWhite: 50, outBlack: 0, outWhite: 255 }, { inBlack: 49, inWhite: 50 }],
    [{ inBlack: 0, inGamma: 9, inWhite: 0, outBlack: 0, outWhite: 255 }, { inBlack: 0, inWhite: 1, inGamma: 3 }],
    [{ inBlack: 0, inGamma: 0.01, inWhite: 255, outBlack: 255, outWhite: 0 }, { inGamma: 0.1, outBlack: 255, outWhite: 0 }],
  ])('%j', (input, expected) => {
    expect(clampLevels(input)).toMatchObject(expected);
  });

  test.each([
    [1.234, 0.01, false, '1.23'],
    [12, 1, true, '+12'],
    [-12, 1, true, '-12'],
    [0, 1, true, '0'],
  ])('%f with step %f shows %s', (v, step, signed, text) => {
    expect(formatSliderValue(v, step, signed)).toBe(text);
  });
});
