import { expect, test } from 'vitest';
import { countHistogram, luminanceFromPixels, newCounts } from './histogram';

// A 4 x 2 read-back (rows bottom first): bottom row red, top row grey 200.
function pixels(): Uint8Array {
  const p = new Uint8Array(4 * 2 * 4);
  for (let x = 0; x < 4; x++) {
    p.set([255, 0, 0, 255], x * 4);
    p.set([200, 200, 200, 255], (4 + x) * 4);
  }
  return p;
}

test('only pixels inside the image box are counted; luminance per pixel', () => {
  const h = countHistogram(pixels(), 4, 2, { x0: 1, y0: 0, x1: 3, y1: 2 }, newCounts());
  expect(h.r[255]).toBe(2);
  expect(h.r[200]).toBe(2);
  expect(h.g[0]).toBe(2);
  expect(h.l[76]).toBe(2); // round(0.299 * 255)
  expect(h.l[200]).toBe(2);
  expect(h.r.reduce((a, v) => a + v, 0)).toBe(4);
});

test('the top rows of the box are the last rows read back', () => {
  const h = countHistogram(pixels(), 4, 2, { x0: 0, y0: 0, x1: 4, y1: 1 }, newCounts());
  expect(h.r[200]).toBe(4);
  expect(h.r[255]).toBe(0);
});

test('counts are refilled, not added to', () => {
  const into = newCounts();
  countHistogram(pixels(), 4, 2, { x0: 0, y0: 0, x1: 4, y1: 2 }, into);
  countHistogram(pixels(), 4, 2, { x0: 0, y0: 0, x1: 4, y1: 2 }, into);
  expect(into.l.reduce((a, v) => a + v, 0)).toBe(8);
});

test('pyramid luminance puts a grey image in its own bin and keeps the native total', () => {
  const grey = new Uint8Array(16 * 4).fill(200);
  const l = luminanceFromPixels([grey], 1000);
  expect(l[200]).toBe(1000);
  const mixed = new Uint8Array([0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255]);
  const m = luminanceFromPixels([mixed], 10);
  expect(m[0] + m[255]).toBe(10);
  expect(m[255]).toBe(7);
  expect(luminanceFromPixels([], 10).every((v) => v === 0)).toBe(true);
});
