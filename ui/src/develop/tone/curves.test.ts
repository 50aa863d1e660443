import { describe, expect, test } from 'vitest';
import { buildCurvesTable, buildRecipeCurves, getSplineLUT, type CurvePoint } from './curves';

const identity = Array.from({ length: 256 }, (_, i) => i);
const pts = (...xy: number[]): CurvePoint[] => {
  const out: CurvePoint[] = [];
  for (let i = 0; i < xy.length; i += 2) out.push({ x: xy[i], y: xy[i + 1] });
  return out;
};
const column = (table: Uint8Array, c: number) => Array.from({ length: 256 }, (_, i) => table[4 * i + c]);
const rising = (t: ArrayLike<number>, from: number, to: number) => {
  for (let i = from; i < to; i++) if (t[i + 1] < t[i]) return false;
  return true;
};

describe('getSplineLUT', () => {
  test.each([
    ['no points', []],
    ['one point', pts(40, 200)],
    ['null', null],
    ['the default pair', pts(0, 0, 255, 255)],
  ])('%s gives the identity', (_name, points) => {
    expect(Array.from(getSplineLUT(points as CurvePoint[] | null))).toEqual(identity);
  });

  test('two points: flat outside, rounded line between', () => {
    const t = getSplineLUT(pts(50, 10, 150, 210));
    expect(t[0]).toBe(10);
    expect(t[50]).toBe(10);
    expect(t[100]).toBe(110);
    expect(t[75]).toBe(60);
    expect(t[150]).toBe(210);
    expect(t[255]).toBe(210);
  });

  test('a lifted middle point is hit exactly and the curve rises between', () => {
    const t = getSplineLUT(pts(0, 0, 128, 200, 255, 255));
    expect([t[0], t[128], t[255]]).toEqual([0, 200, 255]);
    expect(rising(t, 0, 255)).toBe(true);
    expect(t[64]).toBeGreaterThan(64);
  });

  test('points out of order are sorted first', () => {
    expect(Array.from(getSplineLUT(pts(255, 255, 128, 200, 0, 0)))).toEqual(Array.from(getSplineLUT(pts(0, 0, 128, 200, 255, 255))));
  });

  test('a flat segment stays exactly flat', () => {
    const t = getSplineLUT(pts(0, 0, 80, 120, 180, 120, 255, 255));
    for (let i = 80; i <= 180; i++) expect(t[i]).toBe(120);
  });

  test('steep tangents are limited so a gentle segment does not overshoot', () => {
    // Without the limit the tangent at (10, 100) is about 5 and the cubic to (200, 110) swings far past 110.
    const t = getSplineLUT(pts(0, 0, 10, 100, 200, 110, 255, 255));
    for (let i = 10; i <= 200; i++) {
      expect(t[i]).toBeGreaterThanOrEqual(100);
      expect(t[i]).toBeLessThanOrEqual(110);
    }
  });

  test('beyond the last point the last cubic continues, clamped', () => {
    const t = getSplineLUT(pts(0, 0, 100, 180, 200, 250));
    expect(t[200]).toBe(250);
    expect(t[255]).toBe(255);
    expect(t[220]).toBeGreaterThan(250);
  });

  test('two points at one x give a step, never NaN (stored as 0)', () => {
    const t = getSplineLUT(pts(0, 0, 100, 50, 100, 200, 255, 255));
    expect(t[100]).toBe(50);
    expect(t[101]).toBeGreaterThanOrEqual(200);
    expect(rising(t, 0, 99)).toBe(true);
    expect(rising(t, 101, 254)).toBe(true);
    // A duplicated first point must not zero the curve.
    const u = getSplineLUT(pts(0, 0, 0, 0, 128, 200, 255, 255));
    expect(u[128]).toBe(200);
  });
});

describe('composite curves table', () => {
  test.each([
    ['nothing', null],
    ['an empty object', {}],
    ['four default channels', { RGB: pts(0, 0, 255, 255), Red: pts(0, 0, 255, 255), Green: pts(0, 0, 255, 255), Blue: pts(0, 0, 255, 255) }],
    ['a malformed channel', { RGB: 'nope' }],
    ['a point without y', { Red: [{ x: 0 }, { x: 255, y: 0 }] }],
  ])('%s gives none', (_name, curves) => {
    expect(buildCurvesTable(curves as never)).toBeNull();
  });

  test('only the red curve changed: green and blue stay the identity', () => {
    const table = buildCurvesTable({ Red: pts(0, 0, 128, 200, 255, 255) })!;
    expect(table).toHaveLength(1024);
    expect(column(table, 0)).toEqual(Array.from(getSplineLUT(pts(0, 0, 128, 200, 255, 255))));
    expect(column(table, 1)).toEqual(identity);
    expect(column(table, 2)).toEqual(identity);
    expect(column(table, 3)).toEqual(identity.map(() => 255));
  });

  test('the channel curve is applied to the master curve output', () => {
    const master = pts(0, 0, 128, 64, 255, 255);
    const blue = pts(0, 255, 255, 0); // inverts
    const table = buildCurvesTable({ RGB: master, Blue: blue })!;
    const m = getSplineLUT(master);
    expect(column(table, 0)).toEqual(Array.from(m));
    expect(column(table, 2)).toEqual(Array.from(m, (v) => 255 - v));
  });
});

describe('recipe curves', () => {
  test('always 768 bytes, the identity without curves', () => {
    for (const c of [null, undefined, {}, { RGB: 'bad' }]) {
      const lut = buildRecipeCurves(c as never);
      expect(lut).toHaveLength(768);
      expect(Array.from(lut)).toEqual([...identity, ...identity, ...identity]);
    }
  });

  test('the three columns of the composite, red first', () => {
    const curves = { RGB: pts(0, 20, 255, 235), Green: pts(0, 0, 100, 160, 255, 255) };
    const table = buildCurvesTable(curves)!;
    const lut = buildRecipeCurves(curves);
    expect(Array.from(lut.subarray(0, 256))).toEqual(column(table, 0));
    expect(Array.from(lut.subarray(256, 512))).toEqual(column(table, 1));
    expect(Array.from(lut.subarray(512))).toEqual(column(table, 2));
  });
});
