// The program's blur on the CPU: nine bilinear samples at offsets (i, j) x distance.
// Linear sampling clamped to the edge, like the program's texture.
export function nineTapBlur(src: Uint8ClampedArray, w: number, h: number, d: number): Uint8ClampedArray {
  const out = new Uint8ClampedArray(src.length);
  const sample = (x: number, y: number, ch: number) => {
    // Texel centres sit at half-pixel positions; clamp like CLAMP_TO_EDGE.
    const fx = Math.min(Math.max(x, 0), w - 1);
    const fy = Math.min(Math.max(y, 0), h - 1);
    const x0 = Math.floor(fx);
    const y0 = Math.floor(fy);
    const x1 = Math.min(x0 + 1, w - 1);
    const y1 = Math.min(y0 + 1, h - 1);
    const tx = fx - x0;
    const ty = fy - y0;
    const at = (xx: number, yy: number) => src[(yy * w + xx) * 4 + ch];
    return (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
  };
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      for (let ch = 0; ch < 4; ch++) {
        let s = 0;
        for (let i = -1; i <= 1; i++) for (let j = -1; j <= 1; j++) s += sample(x + i * d, y + j * d, ch);
        out[(y * w + x) * 4 + ch] = Math.round(s / 9);
      }
    }
  }
  return out;
}

