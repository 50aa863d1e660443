// The raster of a paint mask: one alpha byte per source pixel, built from a base and a list of
// strokes, so an older revision is a replay of fewer strokes.
import { brushKernel, pathDabs, type Point } from './brush';

export interface PaintStroke {
  rev: number;
  mode: 'add' | 'erase';
  radius: number;
  points: Point[];
}

export interface PaintMaskEntry {
  data: Uint8Array;
  width: number;
  height: number;
  strokes: PaintStroke[];
  base: Uint8Array | null;
  rev: number;
}

export const MAX_STROKES = 200;

export function dab(alpha: Uint8Array, width: number, height: number, centre: Point, radius: number, value: number, strength = 1): void {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  const target = value > 0 ? 255 : 0;
  const k = brushKernel(Math.max(0.5, radius || 1), 1);
  const x0 = Math.round(centre.x) - Math.floor(k.n / 2);
  const y0 = Math.round(centre.y) - Math.floor(k.n / 2);
  for (let ky = 0; ky < k.n; ky++) {
    const y = y0 + ky;
    if (y < 0 || y >= h) continue;
    for (let kx = 0; kx < k.n; kx++) {
      const x = x0 + kx;
      if (x < 0 || x >= w) continue;
      const wt = k.weights[ky * k.n + kx] * strength;
      if (!(wt > 0)) continue;
      const i = y * w + x;
      alpha[i] = Math.round(alpha[i] + (target - alpha[i]) * wt);
    }
  }
}

export function segment(alpha: Uint8Array, width: number, height: number, a: Point, b: Point, radius: number, value: number): void {
  for (const p of pathDabs(a, b, radius)) dab(alpha, width, height, p, radius, value);
}

export function drawStroke(alpha: Uint8Array, width: number, height: number, s: PaintStroke): void {
  if (!s.points.length) return;
  const v = s.mode === 'erase' ? 0 : 255;
  dab(alpha, width, height, s.points[0], s.radius, v);
  for (let i = 1; i < s.points.length; i++) segment(alpha, width, height, s.points[i - 1], s.points[i], s.radius, v);
}

export function replay(base: Uint8Array | null, strokes: PaintStroke[], width: number, height: number, upTo = Infinity): Uint8Array {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  const out = base ? base.slice() : new Uint8Array(w * h);
  for (const s of strokes) {
    if (!s.points.length) continue;
    if (s.rev > upTo) break;
    drawStroke(out, w, h, s);
  }
  return out;
}

export function syncRevision(e: PaintMaskEntry, rev: number): void {
  const R = Math.max(0, Math.floor(Number(rev) || 0));
  if (e.rev === R) return;
  e.data = replay(e.base, e.strokes, e.width, e.height, R);
  e.rev = R;
}

// A new stroke starts from the revision on show: strokes undone before it are dropped, so they
// can never come back.
export function beginStroke(e: PaintMaskEntry, rev: number, mode: 'add' | 'erase', radius: number, p: Point): PaintStroke {
  syncRevision(e, rev);
  e.strokes = e.strokes.filter((s) => s.rev <= e.rev);
  const s: PaintStroke = { rev: e.rev + 1, mode, radius, points: [p] };
  dab(e.data, e.width, e.height, p, radius, mode === 'erase' ? 0 : 255);
  return s;
}

export function extendStroke(e: PaintMaskEntry, s: PaintStroke, p: Point): void {
  const last = s.points[s.points.length - 1];
  segment(e.data, e.width, e.height, last, p, s.radius, s.mode === 'erase' ? 0 : 255);
  s.points.push(p);
}

// Ends the stroke; the entry folds its strokes into the base once it holds MAX_STROKES.
export function endStroke(e: PaintMaskEntry, s: PaintStroke): number {
  if (e.strokes.length >= MAX_STROKES) {
    e.base = replay(e.base, e.strokes, e.width, e.height);
    e.strokes = [];
  }
  e.strokes.push(s);
  e.rev = s.rev;
  return s.rev;
}

export function newEntry(width: number, height: number, base: Uint8Array | null = null, rev = 0): PaintMaskEntry {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  return { data: base ? base.slice() : new Uint8Array(w * h), width: w, height: h, strokes: [], base: base ? base.slice() : null, rev };
}
