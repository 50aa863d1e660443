// Rulers along the top and left of a pane, in the unit of the ruler store, with a cross-hair
// that follows the pointer.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { useRulerStore } from '../stores/rulerStore';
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

export function Rulers({ transform, zoom, width, height, changeCounter = 0 }: RulersProps) {
  const { t } = useT();
  const unit = useRulerStore((s) => s.unit);
  const cycleUnit = useRulerStore((s) => s.cycleUnit);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [tick, setTick] = useState(0);

  useEffect(() => {
    const id = setInterval(() => setTick((n) => n + 1), 200);
    return () => clearInterval(id);
  }, []);

  useEffect(() => {
    const el = canvasRef.current?.parentElement;
    if (!el) return;
    const move = (e: PointerEvent) => {
      const r = el.getBoundingClientRect();
      const x = e.clientX - r.left;
      const y = e.clientY - r.top;
      setPointer(x > RULER_SIZE && y > RULER_SIZE && x < r.width && y < r.height ? { x, y } : null);
    };
    const leave = () => setPointer(null);
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerleave', leave);
    return () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerleave', leave);
    };
  }, []);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || width <= 0 || height <= 0) return;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const s = transformScale(transform);
    const panel = cssColor('--color-panel', 0.92, 'rgba(28,28,32,0.92)');
    const border = cssColor('--color-border', 1, '#3f3f46');
    const muted = cssColor('--color-text-muted', 1, '#919198');
    const accent = cssColor('--color-accent', 1, '#5e8cff');
    ctx.fillStyle = panel;
    ctx.fillRect(0, 0, width, RULER_SIZE);
    ctx.fillRect(0, 0, RULER_SIZE, height);
    ctx.strokeStyle = border;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, RULER_SIZE - 0.5);
    ctx.lineTo(width, RULER_SIZE - 0.5);
    ctx.moveTo(RULER_SIZE - 0.5, 0);
    ctx.lineTo(RULER_SIZE - 0.5, height);
    ctx.stroke();
    ctx.font = '10px ui-monospace, JetBrains Mono, monospace';
    ctx.textBaseline = 'top';

    const drawAxis = (length: number, translate: number, vertical: boolean) => {
      for (const tk of rulerTicks(length, s, translate, unit)) {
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
    };
    drawAxis(width, transform[4] ?? 0, false);
    drawAxis(height, transform[5] ?? 0, true);

    if (pointer) {
      ctx.strokeStyle = accent;
      ctx.fillStyle = accent;
      ctx.setLineDash([3, 3]);
      ctx.beginPath();
      ctx.moveTo(pointer.x + 0.5, 0);
      ctx.lineTo(pointer.x + 0.5, height);
      ctx.moveTo(0, pointer.y + 0.5);
      ctx.lineTo(width, pointer.y + 0.5);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.beginPath();
      ctx.moveTo(pointer.x - 4, 0);
      ctx.lineTo(pointer.x + 4, 0);
      ctx.lineTo(pointer.x, 6);
      ctx.closePath();
      ctx.moveTo(0, pointer.y - 4);
      ctx.lineTo(0, pointer.y + 4);
      ctx.lineTo(6, pointer.y);
      ctx.closePath();
      ctx.fill();
    }
    ctx.fillStyle = panel;
    ctx.fillRect(0, 0, RULER_SIZE, RULER_SIZE);
  }, [transform, zoom, width, height, changeCounter, unit, pointer, tick]);

  return (
    <>
      <canvas ref={canvasRef} className="qs-rulers" style={{ width, height }} aria-hidden="true" />
      <button type="button" className="qs-ruler-corner" title={t('general.rulerUnitHint')} onClick={cycleUnit} data-testid="ruler-corner">
        {unit}
      </button>
    </>
  );
}
