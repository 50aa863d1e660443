// Histogram counting: the preview histogram from the 256 x 256 rendition, and the luminance of
// the pyramid histogram.

export interface HistogramCounts {
  r: Uint32Array;
  g: Uint32Array;
  b: Uint32Array;
  l: Uint32Array;
}

export const newCounts = (): HistogramCounts => ({
  r: new Uint32Array(256),
  g: new Uint32Array(256),
  b: new Uint32Array(256),
  l: new Uint32Array(256),
});

export const luminanceBin = (r: number, g: number, b: number): number => Math.round(0.299 * r + 0.587 * g + 0.114 * b);

// Pixel box [x0, x1) x [y0, y1) of the target, rows counted from the top.
export interface CoverBox {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// Recounts from pixels read back from a framebuffer (rows bottom first): every pixel whose centre
// lies inside the image's box is counted; the rest of the target is not.
export function countHistogram(pixels: Uint8Array, width: number, height: number, box: CoverBox, into: HistogramCounts): HistogramCounts {
  into.r.fill(0);
  into.g.fill(0);
  into.b.fill(0);
  into.l.fill(0);
  const xs = Math.max(0, Math.ceil(box.x0 - 0.5));
  const xe = Math.min(width, Math.ceil(box.x1 - 0.5));
  const ys = Math.max(0, Math.ceil(box.y0 - 0.5));
  const ye = Math.min(height, Math.ceil(box.y1 - 0.5));
  for (let top = ys; top < ye; top++) {
    const row = height - 1 - top;
    let i = (row * width + xs) * 4;
    for (let x = xs; x < xe; x++, i += 4) {
      const R = pixels[i];
      const G = pixels[i + 1];
      const B = pixels[i + 2];
      into.r[R]++;
      into.g[G]++;
      into.b[B]++;
      into.l[luminanceBin(R, G, B)]++;
    }
  }
  return into;
}

// Luminance of a pyramid histogram. The native side answers only the three channel histograms,
// which cannot give a per-pixel luminance; it is counted with the same rule as the preview from
// the pixels of a small level and scaled to the number of pixels the native side counted.
export function luminanceFromPixels(rgbaTiles: Uint8Array[], sampledPixels: number): Uint32Array {
  const raw = new Float64Array(256);
  let total = 0;
  for (const t of rgbaTiles) {
    for (let i = 0; i + 3 < t.length; i += 4) {
      raw[luminanceBin(t[i], t[i + 1], t[i + 2])]++;
      total++;
    }
  }
  const l = new Uint32Array(256);
  if (total === 0) return l;
  // Largest-remainder rounding keeps the sum equal to the native count.
  const target = Math.max(0, Math.round(sampledPixels));
  const exact = Array.from(raw, (c) => (c * target) / total);
  let assigned = 0;
  exact.forEach((v, i) => {
    l[i] = Math.floor(v);
    assigned += l[i];
  });
  const order = exact.map((v, i) => [v - Math.floor(v), i] as const).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  for (let k = 0; k < target - assigned && k < order.length; k++) l[order[k][1]]++;
  return l;
}
