import { describe, expect, test } from 'vitest';
import { brushKernel, brushRadius, healPatch, imageLocalPoint, liquifyRegion, liquifyStep, pathDabs, warpStrength } from './brush';
import { beginStroke, endStroke, extendStroke, MAX_STROKES, newEntry, replay, syncRevision } from './paintMask';

describe('brush geometry', () => {
  test.each([
    // size, scaleX, minimum, fallback, expected
    [10, 1, 2, 5, 10],
    [10, 2, 2, 5, 5],
    [0, 1, 2, 5, 5],
    [Number.NaN, 1, 2, 5, 5],
    [1, 1, 8, 5, 8],
    [10, 0, 2, 5, 10000],
  ])('radius of size %s at scale %s (min %s) is %s', (size, scale, min, fb, want) => {
    expect(brushRadius(size, scale, min, fb)).toBeCloseTo(want);
  });

  test('image-local points undo the placement; a zero scale counts as 1', () => {
    expect(imageLocalPoint({ left: 10, top: 20, scaleX: 2, scaleY: 0 }, { x: 30, y: 25 })).toEqual({ x: 10, y: 5 });
  });

  test('a hard kernel is a disc; a soft one falls off linearly past the hardness', () => {
    const hard = brushKernel(2, 1);
    expect(hard.n).toBe(4);
    expect(Array.from(hard.weights).filter((w) => w === 1).length).toBe(12);
    const soft = brushKernel(10, 0.5);
    const centreRow = Array.from(soft.weights.slice(10 * soft.n, 11 * soft.n));
    expect(centreRow[10]).toBe(1);
    expect(centreRow[0]).toBeGreaterThanOrEqual(0);
    expect(centreRow[0]).toBeLessThan(0.1);
  });
});

describe('healing a patch', () => {
  const patch = (w: number, h: number, f: (x: number, y: number) => number[]) => {
    const out = new Uint8ClampedArray(w * h * 4);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) out.set(f(x, y), (y * w + x) * 4);
    return out;
  };

  test('identical source and target leave the pixels unchanged', () => {
    const p = patch(12, 10, (x, y) => [x * 20, y * 25, (x * y) % 255, 255]);
    expect(Array.from(healPatch(p, p.slice(), 12, 10)!)).toEqual(Array.from(p));
  });

  test('the source takes the target\'s tone in the centre and the target shows at the rim', () => {
    const S = patch(16, 16, (x) => [x % 2 ? 120 : 80, 100, 100, 255]);
    const T = patch(16, 16, () => [200, 200, 200, 255]);
    const out = healPatch(S, T, 16, 16, 8, 1)!;
    const at = (x: number, y: number) => Array.from(out.slice((y * 16 + x) * 4, (y * 16 + x) * 4 + 4));
    // centre: texture of S (odd/even columns differ) lifted by the tone difference
    expect(Math.abs(at(8, 8)[0] - at(7, 8)[0])).toBeGreaterThan(10);
    expect(at(8, 8)[1]).toBeGreaterThan(150);
    // corner: the untouched target
    expect(at(0, 0)).toEqual([200, 200, 200, 255]);
  });

  // Bytes of the healing, by a hash of the output: the history and the saved pixels depend on
  // them staying exactly the same (colours as first shipped; alpha the higher of the two).
  test.each([
    { w: 80, h: 80, radius: 8, feather: 1, hash: 102361207 },
    { w: 81, h: 37, radius: 8, feather: 0.4, hash: 427445091 },
    { w: 5, h: 3, radius: 8, feather: 1, hash: 3235627639 },
    { w: 30, h: 30, radius: 2, feather: 0, hash: 3223404423 },
    { w: 1, h: 9, radius: 64, feather: 1, hash: 2545798960 },
  ])('a $w x $h patch (radius $radius, feather $feather) heals to the same bytes', ({ w, h, radius, feather, hash }) => {
    const S = patch(w, h, (x, y) => [(x * 37 + y * 11) % 256, (x * y * 7) % 256, (y * 53) % 256, 120 + ((x + y) % 136)]);
    const T = patch(w, h, (x, y) => [(x * 5 + 200) % 256, (y * 19 + x) % 256, 90, 255 - ((x * 3) % 50)]);
    const out = healPatch(S, T, w, h, radius, feather)!;
    let v = 2166136261;
    for (const b of out) v = Math.imul(v ^ b, 16777619) >>> 0;
    expect(v).toBe(hash);
  });

  test('patches of unequal size are not healed', () => {
    expect(healPatch(new Uint8ClampedArray(16), new Uint8ClampedArray(20), 2, 2)).toBeNull();
  });
});

describe('liquify', () => {
  test.each([
    [{ x: 0, y: 0 }, { x: 0.005, y: 0 }, 10, 1, null],
    [{ x: 0, y: 0 }, { x: 4, y: 3 }, 10, 0.5, { x: 2, y: 1.5 }],
    [{ x: 0, y: 0 }, { x: 100, y: 0 }, 10, 0.5, { x: 5, y: 0 }],
  ])('a move from %o to %o (r %s, strength %s) steps %o', (P, C, r, s, want) => {
    const v = liquifyStep(P, C, r, s);
    if (want === null) expect(v).toBeNull();
    else {
      expect(v!.x).toBeCloseTo(want.x);
      expect(v!.y).toBeCloseTo(want.y);
    }
  });

  test('strength outside 0.05..1 is clamped; none or not a number is 0.5', () => {
    expect([warpStrength(0), warpStrength(2), warpStrength(0.01), warpStrength('x'), warpStrength(0.3)]).toEqual([0.5, 1, 0.05, 0.5, 0.3]);
  });

  test('pixels move by at most the step and only inside the radius', () => {
    const w = 40;
    const h = 5;
    const px = new Uint8ClampedArray(w * h * 4);
    for (let x = 0; x < w; x++) for (let y = 0; y < h; y++) px[(y * w + x) * 4] = x;
    liquifyRegion(px, w, h, { x: 20, y: 2 }, { x: 5, y: 0 }, 10);
    for (let x = 0; x < w; x++) {
      const v = px[(2 * w + x) * 4];
      expect(x - v).toBeGreaterThanOrEqual(0);
      expect(x - v).toBeLessThanOrEqual(5);
      if (Math.abs(x - 20) >= 10) expect(v).toBe(x);
    }
    expect(px[(2 * w + 20) * 4]).toBe(15);
  });
});

describe('paint-mask strokes', () => {
  const sum = (a: Uint8Array) => a.reduce((s, v) => s + v, 0);
  const stroke = (e: ReturnType<typeof newEntry>, rev: number, x: number, mode: 'add' | 'erase' = 'add') => {
    const { stroke: s } = beginStroke(e, rev, mode, 2, { x, y: 5 });
    extendStroke(e, s, { x: x + 3, y: 5 });
    return endStroke(e, s);
  };

  test('an older revision replays fewer strokes; the newest comes back on redo', () => {
    const e = newEntry(40, 10);
    const r1 = stroke(e, 0, 5);
    const after1 = e.data.slice();
    const r2 = stroke(e, r1, 25);
    expect([r1, r2]).toEqual([1, 2]);
    syncRevision(e, 1);
    expect(Array.from(e.data)).toEqual(Array.from(after1));
    syncRevision(e, 2);
    expect(e.data[5 * 40 + 26]).toBe(255);
  });

  test('a stroke after an undo drops the undone one for good', () => {
    const e = newEntry(40, 10);
    const a = stroke(e, 0, 5);
    syncRevision(e, 0);
    const b = stroke(e, 0, 25);
    expect(b).toBe(1);
    syncRevision(e, 0);
    syncRevision(e, b);
    expect(e.data[5 * 40 + 6]).toBe(0);
    expect(e.data[5 * 40 + 26]).toBe(255);
    expect(e.strokes.length).toBe(1);
    expect(a).toBe(1);
  });

  test('erase strokes clear what add strokes painted; a loaded base stays under undo', () => {
    const base = new Uint8Array(40 * 10).fill(255);
    const e = newEntry(40, 10, base, 3);
    const r = stroke(e, 3, 10, 'erase');
    expect(r).toBe(4);
    expect(e.data[5 * 40 + 11]).toBe(0);
    syncRevision(e, 3);
    expect(sum(e.data)).toBe(255 * 400);
  });

  test('the stroke after the 200th folds them into the base; undo cannot go behind it', () => {
    const e = newEntry(20, 10);
    let rev = 0;
    for (let i = 0; i < MAX_STROKES; i++) rev = stroke(e, rev, i % 15);
    expect(e.strokes.length).toBe(MAX_STROKES);
    rev = stroke(e, rev, 16);
    expect(e.strokes.length).toBe(1);
    syncRevision(e, 0);
    expect(e.data[5 * 20 + 3]).toBe(255);
    expect(Array.from(replay(null, [], 2, 2))).toEqual([0, 0, 0, 0]);
  });
});

describe('the region a paint-mask stroke reports', () => {
  test.each([
    // from, to, radius, mask size: the stroke crosses the edges too
    [{ x: 20, y: 15 }, { x: 60, y: 25 }, 6, [80, 40]],
    [{ x: 2, y: 2 }, { x: -10, y: 30 }, 3.5, [40, 40]],
    [{ x: 39.4, y: 0.4 }, { x: 39.4, y: 0.4 }, 0.5, [40, 40]],
  ])('from %o to %o at radius %s holds every pixel it changed', (a, b, r, [w, h]) => {
    const e = newEntry(w, h);
    const start = beginStroke(e, 0, 'add', r, a);
    const prev = e.data.slice();
    const more = extendStroke(e, start.stroke, b);
    const inside = (box: { x: number; y: number; w: number; h: number } | null, x: number, y: number) => !!box && x >= box.x && y >= box.y && x < box.x + box.w && y < box.y + box.h && box.x >= 0 && box.y >= 0 && box.x + box.w <= w && box.y + box.h <= h;
    let painted = 0;
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) {
        const i = y * w + x;
        if (prev[i] !== 0) expect(inside(start.changed, x, y)).toBe(true);
        if (e.data[i] !== prev[i]) expect(inside(more, x, y)).toBe(true);
        if (e.data[i]) painted++;
      }
    expect(painted).toBeGreaterThan(0);
  });
});

describe('dabs along a path', () => {
  test.each([
    // from, to, radius: every gap at most max(1, 0.35 r), ending on B, A left out
    [{ x: 0, y: 0 }, { x: 100, y: 0 }, 10],
    [{ x: 5, y: 5 }, { x: 5.2, y: 5.1 }, 10],
    [{ x: 0, y: 0 }, { x: -30, y: 40 }, 1],
  ])('from %o to %o at radius %s', (a, b, r) => {
    const pts = pathDabs(a, b, r);
    expect(pts.at(-1)).toEqual(b);
    const gap = Math.max(1, 0.35 * r) + 1e-9;
    let prev = a;
    for (const p of pts) {
      const d = Math.hypot(p.x - prev.x, p.y - prev.y);
      expect(d).toBeGreaterThan(0);
      expect(d).toBeLessThanOrEqual(gap);
      prev = p;
    }
  });
});

describe('healing never lowers alpha', () => {
  test('a translucent source over an opaque target stays opaque', () => {
    const w = 8;
    const S = new Uint8ClampedArray(w * w * 4).map((_, i) => (i % 4 === 3 ? 0 : 90));
    const T = new Uint8ClampedArray(w * w * 4).map((_, i) => (i % 4 === 3 ? 255 : 120));
    const out = healPatch(S, T, w, w, 8, 1)!;
    for (let i = 3; i < out.length; i += 4) expect(out[i]).toBe(255);
  });
});
