// The curve editor's point rules and the Levels editor's clamps, apart from the drawing.
import { defaultCurvePoints, type CurveChannel, type CurvePoint, type Curves } from './curves';
import type { Levels } from '../toneDefaults';

export const GRAPH_SIZE = 200;
export const HIT_RADIUS_PX = 10;
export const MIN_INSERT_GAP = 5;
export const DRAG_GAP = 2;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Pointer position to curve units (0..255 both ways, y up).
export function pointerToCurve(px: number, py: number, box: Box): CurvePoint {
  return {
    x: clamp(Math.round(((px - box.left) / box.width) * 255), 0, 255),
    y: clamp(Math.round((1 - (py - box.top) / box.height) * 255), 0, 255),
  };
}

// The index of a point within HIT_RADIUS_PX screen pixels of the pointer, or -1.
export function hitPoint(points: readonly CurvePoint[], px: number, py: number, box: Box): number {
  let best = -1;
  let bestD = Infinity;
  points.forEach((p, i) => {
    const sx = box.left + (p.x / 255) * box.width;
    const sy = box.top + (1 - p.y / 255) * box.height;
    const d = Math.hypot(sx - px, sy - py);
    if (d <= HIT_RADIUS_PX && d < bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

// Inserts before the first point with a larger x, unless it lands within MIN_INSERT_GAP of its
// neighbours; the new list and the new point's index, or null.
export function insertPoint(points: readonly CurvePoint[], p: CurvePoint): { points: CurvePoint[]; index: number } | null {
  let at = points.findIndex((q) => q.x > p.x);
  if (at === -1) at = points.length;
  const next = points[at];
  const prev = points[at - 1];
  if (next && Math.abs(next.x - p.x) < MIN_INSERT_GAP) return null;
  if (prev && Math.abs(p.x - prev.x) < MIN_INSERT_GAP) return null;
  const out = points.slice();
  out.splice(at, 0, { x: p.x, y: p.y });
  return { points: out, index: at };
}

// Moves point i: the ends keep x = 0 and x = 255, inner points stay 2 units from their neighbours.
export function dragPoint(points: readonly CurvePoint[], i: number, p: CurvePoint): CurvePoint[] {
  const out = points.map((q) => ({ ...q }));
  const last = out.length - 1;
  let x: number;
  if (i === 0) x = 0;
  else if (i === last) x = 255;
  else x = clamp(p.x, out[i - 1].x + DRAG_GAP, out[i + 1].x - DRAG_GAP);
  out[i] = { x, y: clamp(p.y, 0, 255) };
  return out;
}

// Removes point i unless it is the first or the last; null when nothing changes.
export function deletePoint(points: readonly CurvePoint[], i: number): CurvePoint[] | null {
  if (i <= 0 || i >= points.length - 1) return null;
  return points.filter((_, k) => k !== i);
}

// A channel as the editor keeps it: sorted by x, first at 0 and last at 255.
export function channelPoints(curves: Curves | null | undefined, channel: CurveChannel): CurvePoint[] {
  const pts = curves?.[channel];
  if (!Array.isArray(pts) || pts.length < 2) return defaultCurvePoints();
  const sorted = pts.map((p) => ({ x: clamp(Math.round(p.x), 0, 255), y: clamp(Math.round(p.y), 0, 255) })).sort((a, b) => a.x - b.x);
  sorted[0].x = 0;
  sorted[sorted.length - 1].x = 255;
  return sorted;
}

// One Levels value changed: input black stays below input white, gamma within 0.1..3.
export function clampLevels(next: Levels): Levels {
  const out = { ...next };
  out.inGamma = clamp(out.inGamma, 0.1, 3);
  out.inBlack = clamp(out.inBlack, 0, Math.max(0, out.inWhite - 1));
  out.inWhite = clamp(out.inWhite, Math.min(255, out.inBlack + 1), 255);
  return out;
}

// Slider values: two decimals for steps below 1, none otherwise; "+" for positive signed values.
export function formatSliderValue(v: number, step: number, signed = false): string {
  const text = step < 1 ? v.toFixed(2) : Math.round(v).toFixed(0);
  return signed && v > 0 ? `+${text}` : text;
}
