// The raster of a paint mask: one alpha byte per source pixel, built from a base and a list of
// strokes, so an older revision is a replay of fewer strokes.
import { brushKernel, pathDabs, type Kernel, type Point } from './brush';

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
  // Made empty for a mask nothing was painted into yet: it stores nothing until a stroke begins.
  blank?: boolean;
}

export const MAX_STROKES = 200;

// Pixels of the mask a dab or a run of dabs may have changed (mask pixels, clipped to the mask).
export interface MaskRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// A stroke dabs with one radius: its hard disc is made once.
let lastDisc: { radius: number; kernel: Kernel } | null = null;
function discOf(radius: number): Kernel {
  const r = Math.max(0.5, radius || 1);
  if (lastDisc?.radius !== r) lastDisc = { radius: r, kernel: brushKernel(r, 1) };
  return lastDisc.kernel;
}

export function unionMaskRect(a: MaskRect | null, b: MaskRect | null): MaskRect | null {
  if (!a) return b;
  if (!b) return a;
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

function dabRect(width: number, height: number, centre: Point, n: number): MaskRect | null {
  const x0 = Math.max(0, Math.round(centre.x) - Math.floor(n / 2));
  const y0 = Math.max(0, Math.round(centre.y) - Math.floor(n / 2));
  const x1 = Math.min(width, Math.round(centre.x) - Math.floor(n / 2) + n);
  const y1 = Math.min(height, Math.round(centre.y) - Math.floor(n / 2) + n);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

// Sets the mask under a hard disc; answers the square it may have changed (null: none).
export function dab(alpha: Uint8Array, width: number, height: number, centre: Point, radius: number, value: number, strength = 1): MaskRect | null {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  const target = value > 0 ? 255 : 0;
  const k = discOf(radius);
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
  return dabRect(w, h, centre, k.n);
}

export function segment(alpha: Uint8Array, width: number, height: number, a: Point, b: Point, radius: number, value: number): MaskRect | null {
  let changed: MaskRect | null = null;
  for (const p of pathDabs(a, b, radius)) changed = unionMaskRect(changed, dab(alpha, width, height, p, radius, value));
  return changed;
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
export function beginStroke(e: PaintMaskEntry, rev: number, mode: 'add' | 'erase', radius: number, p: Point): { stroke: PaintStroke; changed: MaskRect | null } {
  syncRevision(e, rev);
  e.strokes = e.strokes.filter((s) => s.rev <= e.rev);
  delete e.blank;
  const stroke: PaintStroke = { rev: e.rev + 1, mode, radius, points: [p] };
  const changed = dab(e.data, e.width, e.height, p, radius, mode === 'erase' ? 0 : 255);
  return { stroke, changed };
}

// Answers the mask pixels the new segment may have changed.
export function extendStroke(e: PaintMaskEntry, s: PaintStroke, p: Point): MaskRect | null {
  const last = s.points[s.points.length - 1];
  const changed = segment(e.data, e.width, e.height, last, p, s.radius, s.mode === 'erase' ? 0 : 255);
  s.points.push(p);
  return changed;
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
