// Handles of the selected layer's linear and radial masks over the canvas: drag start and end,
// or centre and the two radii; each move reports the mask list, the release commits it.
import { useEffect, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useT } from '../../i18n';
import type { LocalMask } from '../layerParams';
import { fromQuad, toQuad, type Quad } from './maskGeometry';

export interface OverlayObject {
  oCoords?: Record<'tl' | 'tr' | 'br' | 'bl', { x: number; y: number }>;
  setCoords?(): void;
}

export interface OverlayCanvas {
  on(name: string, h: () => void): unknown;
  off(name: string, h: () => void): unknown;
}

interface Props {
  object: OverlayObject | null;
  canvas: OverlayCanvas | null;
  masks: LocalMask[] | null | undefined;
  selectedMaskId?: string | null;
  onMasksChange?(masks: LocalMask[]): void;
  onMasksChangeCommitted?(masks: LocalMask[]): void;
}

type Handle = 'start' | 'end' | 'center' | 'radiusX' | 'radiusY';
const clamp01 = (v: number) => Math.min(Math.max(v, 0), 1);
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function quadOf(o: OverlayObject | null): Quad | null {
  o?.setCoords?.();
  const c = o?.oCoords;
  return c ? { tl: c.tl, tr: c.tr, br: c.br, bl: c.bl } : null;
}

export function MaskOverlay({ object, canvas, masks, selectedMaskId, onMasksChange, onMasksChangeCommitted }: Props) {
  const { t } = useT();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const drag = useRef<{ maskId: string; handle: Handle; list: LocalMask[] } | null>(null);
  const [live, setLive] = useState<LocalMask[] | null>(null);

  // Follows the object: recomputed after every canvas render and object change.
  useEffect(() => {
    if (!canvas) return;
    const h = () => redraw();
    for (const n of ['after:render', 'object:modified', 'object:moving', 'object:scaling']) canvas.on(n, h);
    return () => {
      for (const n of ['after:render', 'object:modified', 'object:moving', 'object:scaling']) canvas.off(n, h);
    };
  }, [canvas]);

  const list = live ?? masks ?? [];
  const shown = list.filter((m) => m.enabled !== false && (m.type === 'linear' || m.type === 'radial'));
  const quad = quadOf(object);
  if (!object || !quad || shown.length === 0) return null;
  const selected = selectedMaskId ?? shown[0]?.id;

  const handles = (m: LocalMask): [Handle, number, number][] =>
    m.type === 'linear'
      ? [['start', num(m.startX), num(m.startY)], ['end', num(m.endX), num(m.endY)]]
      : [
          ['center', num(m.centerX), num(m.centerY)],
          ['radiusX', num(m.centerX) + num(m.radiusX), num(m.centerY)],
          ['radiusY', num(m.centerX), num(m.centerY) + num(m.radiusY)],
        ];

  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const box = (e.currentTarget as SVGElement).getBoundingClientRect();
    const uv = fromQuad(quad, { x: e.clientX - box.left, y: e.clientY - box.top });
    if (!uv) return;
    const next = d.list.map((m) => {
      if (m.id !== d.maskId) return m;
      switch (d.handle) {
        case 'start':
          return { ...m, startX: uv.u, startY: uv.v };
        case 'end':
          return { ...m, endX: uv.u, endY: uv.v };
        case 'center':
          return { ...m, centerX: uv.u, centerY: uv.v };
        case 'radiusX':
          return { ...m, radiusX: Math.min(Math.max(Math.abs(uv.u - num(m.centerX)), 0.01), 1) };
        default:
          return { ...m, radiusY: Math.min(Math.max(Math.abs(uv.v - num(m.centerY)), 0.01), 1) };
      }
    });
    d.list = next;
    setLive(next);
    onMasksChange?.(next);
  };
  const end = () => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    setLive(null);
    onMasksChangeCommitted?.(d.list);
  };

  return (
    <svg className="qs-mask-overlay" aria-label={t('mask.overlay')} onPointerMove={move} onPointerUp={end} onPointerCancel={end}>
      {shown.map((m) => {
        const colour = m.id === selected ? '#f59e0b' : '#ffffff';
        const hs = handles(m).map(([h, u, v]) => [h, toQuad(quad, clamp01(u), clamp01(v))] as const);
        let shape;
        if (m.type === 'linear') {
          const [a, b] = [hs[0][1], hs[1][1]];
          shape = <line x1={a.x} y1={a.y} x2={b.x} y2={b.y} stroke={colour} strokeWidth={1.5} strokeDasharray="6 4" />;
        } else {
          const c = hs[0][1];
          const rx = Math.max(4, Math.hypot(hs[1][1].x - c.x, hs[1][1].y - c.y));
          const ry = Math.max(4, Math.hypot(hs[2][1].x - c.x, hs[2][1].y - c.y));
          shape = <ellipse cx={c.x} cy={c.y} rx={rx} ry={ry} fill="none" stroke={colour} strokeWidth={1.5} strokeDasharray="6 4" />;
        }
        return (
          <g key={m.id} data-mask-id={m.id}>
            {shape}
            {hs.map(([h, p]) => (
              <circle
                key={h}
                data-handle={h}
                cx={p.x}
                cy={p.y}
                r={h === 'center' ? 6 : 5}
                fill={colour}
                stroke="#111827"
                strokeWidth={1.5}
                onPointerDown={(e) => {
                  (e.currentTarget.ownerSVGElement ?? e.currentTarget).setPointerCapture?.(e.pointerId);
                  drag.current = { maskId: m.id, handle: h, list };
                  e.stopPropagation();
                }}
              />
            ))}
          </g>
        );
      })}
    </svg>
  );
}
