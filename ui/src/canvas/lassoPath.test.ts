import { describe, expect, test } from 'vitest';
import { simplifyPath } from './lassoPath';

describe('lasso paths', () => {
  test('every point a user drew stays; thinning only drops points closer than the step', () => {
    const pts = Array.from({ length: 500 }, (_, i) => ({ x: i, y: (i * 7) % 13 }));
    expect(simplifyPath(pts, 1).length).toBe(500);
    const dense = Array.from({ length: 501 }, (_, i) => ({ x: i / 4, y: 0 }));
    const thin = simplifyPath(dense, 1);
    expect(thin[0]).toEqual(dense[0]);
    expect(thin[thin.length - 1]).toEqual(dense[500]);
    expect(thin.length).toBe(126);
  });
});
