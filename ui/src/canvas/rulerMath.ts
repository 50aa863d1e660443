// Ruler ticks from the canvas viewport transform.
import { PIXELS_PER_UNIT, type RulerUnit } from '../stores/rulerStore';

export const RULER_SIZE = 18;
export const LABEL_GAP = 56;

export interface Tick {
  pos: number; // screen position along the ruler
  len: number;
  label: string | null;
}

// Scale: the mean of the transform's two diagonal entries (the zoom is already in it).
export function transformScale(vt: readonly number[]): number {
  const s = ((vt[0] ?? 1) + (vt[3] ?? 1)) / 2;
  return s > 0 ? s : 1;
}

// A round step for about 80 screen pixels.
export function niceStep(scale: number): number {
  const raw = 80 / scale;
  const r = Math.pow(10, Math.floor(Math.log10(raw)));
  const n = raw / r;
  return r * (n < 1.5 ? 1 : n < 3.5 ? 2 : n < 7.5 ? 5 : 10);
}

export function stepFor(unit: RulerUnit, scale: number): number {
  return unit === 'px' ? niceStep(scale) : PIXELS_PER_UNIT[unit];
}

export function tickLabel(coord: number, unit: RulerUnit): string {
  if (unit === 'px') return String(Math.round(coord));
  const v = coord / PIXELS_PER_UNIT[unit];
  const near = Math.round(v);
  const text = Math.abs(v - near) < 1e-6 ? String(near) : v.toFixed(1);
  return text + (unit === 'cm' ? 'cm' : '″');
}

// Ticks along one ruler of `length` screen pixels, for a translation `translate` of that axis.
export function rulerTicks(length: number, scale: number, translate: number, unit: RulerUnit): Tick[] {
  const step = stepFor(unit, scale);
  const x0 = -translate / scale;
  const ticks: Tick[] = [];
  let lastLabel = -Infinity;
  for (let k = Math.floor(x0 / step); ; k++) {
    const coord = k * step;
    const pos = RULER_SIZE + (coord - x0) * scale;
    if (pos > length) break;
    const len = k % 10 === 0 ? 14 : k % 2 === 0 ? 9 : 5;
    let label: string | null = null;
    if (pos - lastLabel >= LABEL_GAP) {
      label = tickLabel(coord, unit);
      lastLabel = pos;
    }
    ticks.push({ pos, len, label });
    if (ticks.length > 5000) break;
  }
  return ticks;
}
