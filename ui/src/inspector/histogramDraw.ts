// Drawing a histogram {r, g, b, l} of 256 counts each onto a 2D canvas.
import type { HistogramData } from '../canvas/canvasApi';

export const HISTOGRAM_WIDTH = 220;
export const HISTOGRAM_HEIGHT = 100;

const CURVES: { key: keyof HistogramData; colour: string }[] = [
  { key: 'l', colour: '#ffffff' },
  { key: 'r', colour: '#ff4444' },
  { key: 'g', colour: '#44ff44' },
  { key: 'b', colour: '#4488ff' },
];

// Every curve is scaled by the luminance maximum, so a colour count above it runs off the top.
export function histogramScale(l: ArrayLike<number>, height: number): number {
  let max = 0;
  for (let i = 0; i < 256; i++) max = Math.max(max, Number(l[i]) || 0);
  return (height - 4) / (1.15 * Math.max(max, 1));
}

export function curvePoints(counts: ArrayLike<number>, width: number, height: number, scale: number): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i < 256; i++) out.push([(i / 255) * width, height - 2 - (Number(counts[i]) || 0) * scale]);
  return out;
}

export interface Ctx2D {
  clearRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  stroke(): void;
  globalAlpha: number;
  lineWidth: number;
  strokeStyle: string | CanvasGradient | CanvasPattern;
}

export function drawHistogram(ctx: Ctx2D, data: HistogramData, width: number, height: number): void {
  const scale = histogramScale(data.l, height);
  ctx.clearRect(0, 0, width, height);
  ctx.globalAlpha = 0.45;
  ctx.lineWidth = 1.5;
  for (const { key, colour } of CURVES) {
    ctx.strokeStyle = colour;
    ctx.beginPath();
    curvePoints(data[key], width, height, scale).forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
    ctx.stroke();
  }
  ctx.globalAlpha = 0.2;
  ctx.strokeStyle = '#555';
  ctx.beginPath();
  ctx.moveTo(0, height - 2);
  ctx.lineTo(width, height - 2);
  ctx.stroke();
  ctx.globalAlpha = 1;
}

// Remembers the counts last drawn, so an unchanged histogram is not drawn again (a redrawn
// canvas costs the page a composite). The counts are copied: a renderer fills its own in place.
export function createHistogramMemo() {
  let last: Float64Array | null = null;
  return {
    // Whether `data` differs from the counts seen last; remembers it.
    changed(data: HistogramData): boolean {
      const next = new Float64Array(4 * 256);
      let same = last !== null;
      CURVES.forEach(({ key }, c) => {
        const counts = data[key];
        for (let i = 0; i < 256; i++) {
          const v = Number(counts[i]) || 0;
          next[c * 256 + i] = v;
          if (same && last![c * 256 + i] !== v) same = false;
        }
      });
      last = next;
      return !same;
    },
    forget(): void {
      last = null;
    },
  };
}

export const PYRAMID_MIN_INTERVAL_MS = 33;
export const PYRAMID_IDLE_INTERVAL_MS = 1000;

// Asks the pyramid histogram from an animation-frame loop: at most one request at a time and
// none sooner than PYRAMID_MIN_INTERVAL_MS after the previous one started, or
// PYRAMID_IDLE_INTERVAL_MS while the answers stay the same (`onAnswer` tells whether it
// changed). Answers of a poller that was stopped, or that belong to another ratio than the
// current one, are dropped.
export function createPyramidPoller(
  ask: (downsample: number) => Promise<HistogramData | null> | HistogramData | null,
  onAnswer: (data: HistogramData | null, failed: boolean) => unknown,
  now: () => number = () => performance.now(),
) {
  let inFlight = false;
  let lastStart = -Infinity;
  let generation = 0;
  let interval = PYRAMID_MIN_INTERVAL_MS;
  return {
    tick(downsample: number): boolean {
      const t = now();
      if (inFlight || t - lastStart < interval) return false;
      inFlight = true;
      lastStart = t;
      const gen = generation;
      Promise.resolve()
        .then(() => ask(downsample))
        .then(
          (data) => {
            if (gen !== generation) return;
            interval = onAnswer(data ?? null, false) === false ? PYRAMID_IDLE_INTERVAL_MS : PYRAMID_MIN_INTERVAL_MS;
          },
          (e) => {
            if (gen !== generation) return;
            console.warn('[Histogram] pyramid histogram failed:', e);
            interval = onAnswer(null, true) === false ? PYRAMID_IDLE_INTERVAL_MS : PYRAMID_MIN_INTERVAL_MS;
          },
        )
        .finally(() => {
          if (gen === generation) inFlight = false;
        });
      return true;
    },
    // Forgets the request in flight (its answer is dropped) and starts afresh.
    reset(): void {
      generation++;
      inFlight = false;
      lastStart = -Infinity;
      interval = PYRAMID_MIN_INTERVAL_MS;
    },
    busy: () => inFlight,
  };
}
