// The filter program's colour steps on the CPU, for settings without masks or blur: brightness,
// contrast, saturation, sepia, grayscale and invert make one affine map of the colour, applied
// to 8-bit pixels through tables. A rendition at the size shown takes it without a round trip
// through the GPU (whose read-back waits for everything the GPU has queued).
import type { LayerParams } from '../layerParams';
import { blurPixels, num, usedMasks } from './maskMath';

const GREY = [0.299, 0.587, 0.114];

// Whether the settings are colour steps only (the program's other parts need the GPU).
export function pointOnly(p: Partial<LayerParams>): boolean {
  return usedMasks(p.masks).length === 0 && blurPixels(p.blur) <= 0;
}

// out = m · c + t for a colour c of 0..1 channels (m row by row), before the final clamp: the
// program's steps in its order.
export function pointMap(p: Partial<LayerParams>): { m: number[]; t: number[] } {
  let m = [1, 0, 0, 0, 1, 0, 0, 0, 1];
  let t = [0, 0, 0];
  const apply = (a: number[], b: number[] = [0, 0, 0]) => {
    const mm = new Array(9).fill(0);
    const tt = [0, 0, 0];
    for (let i = 0; i < 3; i++) {
      for (let j = 0; j < 3; j++) for (let k = 0; k < 3; k++) mm[i * 3 + j] += a[i * 3 + k] * m[k * 3 + j];
      tt[i] = b[i] + a[i * 3] * t[0] + a[i * 3 + 1] * t[1] + a[i * 3 + 2] * t[2];
    }
    m = mm;
    t = tt;
  };
  const br = num(p.brightness);
  t = [br, br, br];
  const k = 1 + num(p.contrast);
  apply([k, 0, 0, 0, k, 0, 0, 0, k], [0.5 - 0.5 * k, 0.5 - 0.5 * k, 0.5 - 0.5 * k]);
  const s = 1 + num(p.saturation);
  const sat = [0, 1, 2].flatMap((i) => [0, 1, 2].map((j) => (i === j ? s : 0) + (1 - s) * GREY[j]));
  apply(sat);
  if (p.sepia) apply([0.393, 0.769, 0.189, 0.349, 0.686, 0.168, 0.272, 0.534, 0.131]);
  if (p.grayscale) apply([...GREY, ...GREY, ...GREY]);
  if (p.invert) apply([-1, 0, 0, 0, -1, 0, 0, 0, -1], [1, 1, 1]);
  return { m, t };
}

// `src` through the colour steps of `p` into `out` (the same size; alpha kept). Channels are
// rounded to the nearest level, as the program's 8-bit target stores them. Pixels are read and
// written a whole (little-endian RGBA) word at a time, and the tables hold levels in 16.16 fixed
// point: a store into the clamped byte array costs more than the rest of the pixel's work.
export function applyPointFilter(src: ImageData, p: Partial<LayerParams>, out: ImageData): void {
  const { m, t } = pointMap(p);
  // tables[i * 3 + j][v]: the part of output channel i that input channel j at level v makes,
  // in levels; the offset and the half level that rounds go into the first.
  const tables = m.map((f, ij) => {
    const table = new Int32Array(256);
    const base = ij % 3 === 0 ? t[ij / 3] * 255 + 0.5 : 0;
    for (let v = 0; v < 256; v++) table[v] = Math.round((f * v + base) * ONE);
    return table;
  });
  const [r0, r1, r2, g0, g1, g2, b0, b1, b2] = tables;
  const s = new Uint32Array(src.data.buffer, src.data.byteOffset, src.data.length >> 2);
  const d = new Uint32Array(out.data.buffer, out.data.byteOffset, out.data.length >> 2);
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    const r = c & 255;
    const g = (c >>> 8) & 255;
    const b = (c >>> 16) & 255;
    d[i] = (c & 0xff000000) | (level(b0[r] + b1[g] + b2[b]) << 16) | (level(g0[r] + g1[g] + g2[b]) << 8) | level(r0[r] + r1[g] + r2[b]);
  }
}

const ONE = 65536;

// A 16.16 sum (with its half level) as a level of 0..255.
function level(x: number): number {
  const v = x >> 16;
  return v < 0 ? 0 : v > 255 ? 255 : v;
}
