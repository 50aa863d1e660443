// Brush geometry shared by the retouch tools and the paint masks: image-local points, brush
// radii, the soft brush kernel and the healing of a patch.

export interface Point {
  x: number;
  y: number;
}

export interface Placed {
  left?: number;
  top?: number;
  scaleX?: number;
  scaleY?: number;
}

const scaleOf = (v: number | undefined) => (v ? v : 1);

export function imageLocalPoint(o: Placed, p: Point): Point {
  return { x: (p.x - (o.left ?? 0)) / scaleOf(o.scaleX), y: (p.y - (o.top ?? 0)) / scaleOf(o.scaleY) };
}

export function brushRadius(size: unknown, scaleX: number | undefined, minimum = 2, fallback = 5): number {
  const s = typeof size === 'number' && Number.isFinite(size) && size !== 0 ? size : fallback;
  return Math.max(minimum, s / Math.max(scaleX ?? 1, 0.001));
}

// The dab centres of a brush moved from A to B: spaced at most max(1, 0.35 r) apart, ending on
// B and leaving out A (it already has its dab).
export function pathDabs(a: Point, b: Point, radius: number): Point[] {
  const steps = Math.max(1, Math.ceil(Math.hypot(b.x - a.x, b.y - a.y) / Math.max(1, radius * 0.35)));
  const out: Point[] = [];
  for (let j = 1; j <= steps; j++) out.push({ x: a.x + ((b.x - a.x) * j) / steps, y: a.y + ((b.y - a.y) * j) / steps });
  return out;
}

export interface Kernel {
  n: number;
  c: number;
  weights: Float32Array;
}

export function brushKernel(radius: number, hardness: number): Kernel {
  const R = Math.max(radius, 0.5);
  const H = Math.min(Math.max(hardness, 0), 1);
  const n = Math.max(1, Math.ceil(2 * R));
  const c = (n - 1) / 2;
  const weights = new Float32Array(n * n);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const rho = Math.hypot(x - c, y - c) / R;
      weights[y * n + x] = rho <= H ? 1 : rho >= 1 ? 0 : Math.max(0, 1 - (rho - H) / Math.max(0.000001, 1 - H));
    }
  }
  return { n, c, weights };
}

// One running mean over 2k + 1 pixels along each line, edges repeated, all four channels at
// once: `step` is the distance between neighbours, `next` between lines (in array cells).
function meanPass(from: Float32Array, to: Float32Array, lines: number, len: number, step: number, next: number, k: number): void {
  const span = 2 * k + 1;
  const last = len - 1;
  for (let line = 0; line < lines; line++) {
    const base = line * next;
    let s0 = 0;
    let s1 = 0;
    let s2 = 0;
    let s3 = 0;
    for (let i = -k; i <= k; i++) {
      const j = base + (i < 0 ? 0 : i > last ? last : i) * step;
      s0 += from[j];
      s1 += from[j + 1];
      s2 += from[j + 2];
      s3 += from[j + 3];
    }
    for (let i = 0; i < len; i++) {
      const o = base + i * step;
      to[o] = s0 / span;
      to[o + 1] = s1 / span;
      to[o + 2] = s2 / span;
      to[o + 3] = s3 / span;
      const ia = i + k + 1;
      const ib = i - k;
      const ja = base + (ia > last ? last : ia) * step;
      const jb = base + (ib < 0 ? 0 : ib) * step;
      s0 += from[ja] - from[jb];
      s1 += from[ja + 1] - from[jb + 1];
      s2 += from[ja + 2] - from[jb + 2];
      s3 += from[ja + 3] - from[jb + 3];
    }
  }
}

// Two rounds of a horizontal then vertical running mean over 2k + 1 pixels, edges repeated.
function boxBlur(src: Uint8ClampedArray | Uint8Array, w: number, h: number, k: number): Float32Array {
  const a = new Float32Array(src);
  const b = new Float32Array(a.length);
  for (let round = 0; round < 2; round++) {
    meanPass(a, b, h, w, 4, w * 4, k);
    meanPass(b, a, w, h, w * 4, 4, k);
  }
  return a;
}

// The kernel the last patch was weighed with (a stroke heals patches of one size).
let lastKernel: { radius: number; hardness: number; kernel: Kernel } | null = null;

function kernelFor(radius: number, hardness: number): Kernel {
  if (lastKernel?.radius !== radius || lastKernel.hardness !== hardness) lastKernel = { radius, hardness, kernel: brushKernel(radius, hardness) };
  return lastKernel.kernel;
}

// The source patch with the target's low frequencies: S + (blur(T) - blur(S)), faded to the
// untouched target towards the rim by the feather. A healed pixel keeps the higher of the two
// alphas: healing never makes a pixel more transparent.
export function healPatch(S: Uint8ClampedArray | Uint8Array, T: Uint8ClampedArray | Uint8Array, w: number, h: number, radius = 8, feather = 1): Uint8ClampedArray | null {
  if (S.length !== T.length || S.length !== w * h * 4 || w < 1 || h < 1) return null;
  const k = typeof radius === 'number' && radius > 0 ? Math.min(Math.max(Math.floor(radius), 1), 64) : 8;
  const f = typeof feather === 'number' && !Number.isNaN(feather) ? Math.min(Math.max(feather, 0), 1) : 1;
  const bs = boxBlur(S, w, h, k);
  const bt = boxBlur(T, w, h, k);
  const out = new Uint8ClampedArray(S.length);
  for (let i = 0; i < S.length; i += 4) {
    out[i] = Math.round(S[i] + (bt[i] - bs[i]));
    out[i + 1] = Math.round(S[i + 1] + (bt[i + 1] - bs[i + 1]));
    out[i + 2] = Math.round(S[i + 2] + (bt[i + 2] - bs[i + 2]));
    out[i + 3] = Math.max(S[i + 3], T[i + 3]);
  }
  if (f > 0) {
    const ker = kernelFor(Math.max(w, h) / 2, 1 - f);
    const clampK = (v: number) => Math.min(Math.max(v, 0), ker.n - 1);
    const kxs = new Int32Array(w);
    for (let x = 0; x < w; x++) kxs[x] = clampK(Math.round(ker.c + x - (w - 1) / 2));
    for (let y = 0; y < h; y++) {
      const row = clampK(Math.round(ker.c + y - (h - 1) / 2)) * ker.n;
      for (let x = 0; x < w; x++) {
        const wt = ker.weights[row + kxs[x]];
        if (wt >= 1) continue;
        const i = (y * w + x) * 4;
        const u = 1 - wt;
        out[i] = Math.round(wt * out[i] + u * T[i]);
        out[i + 1] = Math.round(wt * out[i + 1] + u * T[i + 1]);
        out[i + 2] = Math.round(wt * out[i + 2] + u * T[i + 2]);
        out[i + 3] = Math.round(wt * out[i + 3] + u * T[i + 3]);
      }
    }
  }
  return out;
}

// One liquify step on a region's pixels: pixels within r of P take the pixel the step pushed
// onto them, read from an untouched copy; P in region coordinates.
export function liquifyRegion(px: Uint8ClampedArray, w: number, h: number, P: Point, v: Point, r: number): void {
  const copy = px.slice();
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const d = Math.hypot(x - P.x, y - P.y);
      if (d >= r) continue;
      const wt = (1 - d / r) ** 2;
      const sx = Math.round(x - v.x * wt);
      const sy = Math.round(y - v.y * wt);
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
      const i = (y * w + x) * 4;
      const j = (sy * w + sx) * 4;
      px[i] = copy[j];
      px[i + 1] = copy[j + 1];
      px[i + 2] = copy[j + 2];
      px[i + 3] = copy[j + 3];
    }
  }
}

// The liquify step for a move from P to C: the move, at most r long, times the strength.
export function liquifyStep(P: Point, C: Point, r: number, strength: number): Point | null {
  const dx = C.x - P.x;
  const dy = C.y - P.y;
  const len = Math.hypot(dx, dy);
  if (len < 0.01) return null;
  const k = (len > r ? r / len : 1) * strength;
  return { x: dx * k, y: dy * k };
}

export function warpStrength(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v !== 0 ? Math.min(Math.max(v, 0.05), 1) : 0.5;
}
