// Rulers along the top and left of a pane, in the unit of the ruler store, with a cross-hair
// that follows the pointer. Each ruler is a canvas of its own strip, drawn again only when the
// view, the size, the unit, the skin or the pointer changes; the cross-hair's lines over the
// pane are two thin elements that move with the pointer.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { useRulerStore } from '../stores/rulerStore';
import { useSkinStore } from '../stores/skinStore';
import { RULER_SIZE, rulerTicks, transformScale } from './rulerMath';

export interface RulersProps {
  transform: readonly number[];
  zoom: number;
  width: number;
  height: number;
  changeCounter?: number;
}

function cssColor(name: string, alpha: number, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v ? `rgb(${v} / ${alpha})` : fallback;
}

type Point = { x: number; y: number } | null;

// A strip's backing store follows its CSS size times the pixel ratio; it is only resized (which
// clears it) when that changes.
function stripContext(canvas: HTMLCanvasElement, w: number, h: number): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  const bw = Math.round(w * dpr);
  const bh = Math.round(h * dpr);
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return ctx;
}

// One ruler: background, border, ticks with labels and the pointer's triangle. Vertical rulers
// run down the left edge with their labels turned by -90 degrees.
function drawRuler(canvas: HTMLCanvasElement, vertical: boolean, length: number, scale: number, translate: number, unit: Parameters<typeof rulerTicks>[3], at: number | null): void {
  const w = vertical ? RULER_SIZE : length;
  const h = vertical ? length : RULER_SIZE;
  const ctx = stripContext(canvas, w, h);
  if (!ctx) return;
  ctx.fillStyle = cssColor('--color-panel', 0.92, 'rgba(28,28,32,0.92)');
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = cssColor('--color-border', 1, '#3f3f46');
  ctx.lineWidth = 1;
  ctx.beginPath();
  if (vertical) {
    ctx.moveTo(RULER_SIZE - 0.5, 0);
    ctx.lineTo(RULER_SIZE - 0.5, length);
  } else {
    ctx.moveTo(0, RULER_SIZE - 0.5);
    ctx.lineTo(length, RULER_SIZE - 0.5);
  }
  ctx.stroke();
  ctx.font = '10px ui-monospace, JetBrains Mono, monospace';
  ctx.textBaseline = 'top';
  const muted = cssColor('--color-text-muted', 1, '#919198');
  for (const tk of rulerTicks(length, scale, translate, unit)) {
    if (tk.pos < RULER_SIZE) continue;
    ctx.strokeStyle = tk.len >= 9 ? 'rgba(255,255,255,0.55)' : 'rgba(255,255,255,0.22)';
    ctx.beginPath();
    if (vertical) {
      ctx.moveTo(RULER_SIZE, tk.pos + 0.5);
      ctx.lineTo(RULER_SIZE - tk.len, tk.pos + 0.5);
    } else {
      ctx.moveTo(tk.pos + 0.5, RULER_SIZE);
      ctx.lineTo(tk.pos + 0.5, RULER_SIZE - tk.len);
    }
    ctx.stroke();
    if (!tk.label) continue;
    ctx.fillStyle = muted;
    if (vertical) {
      ctx.save();
      ctx.translate(2, tk.pos + 2);
      ctx.rotate(-Math.PI / 2);
      ctx.textAlign = 'right';
      ctx.fillText(tk.label, 0, 0);
      ctx.restore();
    } else {
      ctx.textAlign = 'left';
      ctx.fillText(tk.label, tk.pos + 2, 2);
    }
  }
  if (at !== null) {
    ctx.fillStyle = cssColor('--color-accent', 1, '#5e8cff');
    ctx.beginPath();
    if (vertical) {
      ctx.moveTo(0, at - 4);
      ctx.lineTo(0, at + 4);
      ctx.lineTo(6, at);
    } else {
      ctx.moveTo(at - 4, 0);
      ctx.lineTo(at + 4, 0);
      ctx.lineTo(at, 6);
    }
    ctx.closePath();
    ctx.fill();
  }
}

export function Rulers({ transform, zoom, width, height, changeCounter = 0 }: RulersProps) {
  const { t } = useT();
  const unit = useRulerStore((s) => s.unit);
  const cycleUnit = useRulerStore((s) => s.cycleUnit);
  const skin = useSkinStore((s) => s.skin);
  const topRef = useRef<HTMLCanvasElement>(null);
  const leftRef = useRef<HTMLCanvasElement>(null);
  const [pointer, setPointer] = useState<Point>(null);

  useEffect(() => {
    const el = topRef.current?.parentElement;
    if (!el) return;
    const move = (e: PointerEvent) => {
      const r = el.getBoundingClientRect();
      const x = e.clientX - r.left;
      const y = e.clientY - r.top;
      const next = x > RULER_SIZE && y > RULER_SIZE && x < r.width && y < r.height ? { x, y } : null;
      setPointer((p) => (p?.x === next?.x && p?.y === next?.y ? p : next));
    };
    const leave = () => setPointer(null);
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerleave', leave);
    return () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerleave', leave);
    };
  }, []);

  // The strips are drawn at the next frame (the skin's colours are in place by then; several
  // pointer moves in one frame draw once).
  useEffect(() => {
    if (width <= 0 || height <= 0) return;
    const id = requestAnimationFrame(() => {
      const s = transformScale(transform);
      if (topRef.current) drawRuler(topRef.current, false, width, s, transform[4] ?? 0, unit, pointer?.x ?? null);
      if (leftRef.current) drawRuler(leftRef.current, true, height, s, transform[5] ?? 0, unit, pointer?.y ?? null);
    });
    return () => cancelAnimationFrame(id);
  }, [transform, zoom, width, height, changeCounter, unit, skin, pointer]);

  return (
    <>
      <canvas ref={topRef} className="qs-rulers qs-ruler-top" style={{ width, height: RULER_SIZE }} aria-hidden="true" />
      <canvas ref={leftRef} className="qs-rulers qs-ruler-left" style={{ width: RULER_SIZE, height }} aria-hidden="true" />
      {pointer && (
        <>
          <div className="qs-ruler-cross qs-ruler-cross-v" style={{ height, transform: `translateX(${Math.floor(pointer.x)}px)` }} aria-hidden="true" />
          <div className="qs-ruler-cross qs-ruler-cross-h" style={{ width, transform: `translateY(${Math.floor(pointer.y)}px)` }} aria-hidden="true" />
        </>
      )}
      <button type="button" className="qs-ruler-corner" title={t('general.rulerUnitHint')} onClick={cycleUnit} data-testid="ruler-corner">
        {unit}
      </button>
    </>
  );
}
