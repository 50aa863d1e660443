import { describe, expect, it } from 'vitest';
import { enhancementOf } from './autoEnhance';

// A histogram with all of its counts in the given bins (same in every channel).
function hist(bins: Record<number, number>) {
  const a = new Array(256).fill(0);
  for (const [i, n] of Object.entries(bins)) a[Number(i)] = n;
  return { r: a, g: a.slice(), b: a.slice() };
}

describe('auto-enhance', () => {
  it.each([
    ['99th percentile at 125', hist({ 10: 50, 125: 50 }), 1],
    ['99th percentile at 250', hist({ 10: 50, 250: 50 }), 0],
  ])('%s gives exposure %d EV', (_n, h, ev) => {
    expect(enhancementOf(h)!.exposure).toBeCloseTo(ev, 6);
  });

  it.each([
    ['a flat grey image', hist({ 128: 100 })],
    ['an empty histogram', hist({})],
  ])('%s gives nothing', (_n, h) => {
    expect(enhancementOf(h)).toBeNull();
  });

  it('a colour cast gives saturation, a narrow range gives contrast', () => {
    const r = new Array(256).fill(0);
    const g = new Array(256).fill(0);
    const b = new Array(256).fill(0);
    r[100] = 50;
    r[160] = 50;
    g[100] = 50;
    g[140] = 50;
    b[60] = 50;
    b[120] = 50;
    const e = enhancementOf({ r, g, b })!;
    expect(e.saturation).toBeGreaterThan(0);
    expect(e.saturation).toBeLessThanOrEqual(0.3);
    expect(e.contrast).toBeGreaterThan(0);
    expect(e.contrast).toBeLessThanOrEqual(0.5);
  });
});
