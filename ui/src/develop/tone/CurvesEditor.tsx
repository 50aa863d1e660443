// The point-curve editor: four curves (RGB, Red, Green, Blue) on a 200 x 200 graph.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useT } from '../../i18n';
import { channelPoints, deletePoint, dragPoint, GRAPH_SIZE, hitPoint, insertPoint, pointerToCurve } from './curveEditing';
import { CURVE_CHANNELS, defaultCurvePoints, getSplineLUT, type CurveChannel, type CurvePoint, type Curves } from './curves';
import './tone.css';

export interface CurvesEditorProps {
  curves?: Curves | null;
  onCurvesChange?(curves: Curves): void;
  onCurvesChangeCommitted?(): void;
}

const COLOURS: Record<CurveChannel, string> = { RGB: 'rgba(243, 244, 246, 0.9)', Red: '#ef4444', Green: '#22c55e', Blue: '#3b82f6' };
const LABEL_KEYS: Record<CurveChannel, string | null> = { RGB: null, Red: 'hsl.red', Green: 'hsl.green', Blue: 'hsl.blue' };
const IGNORE_AFTER_OWN_CHANGE_MS = 150;

const isEditable = (el: Element | null) =>
  !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || (el as HTMLElement).isContentEditable);

export function CurvesEditor({ curves, onCurvesChange, onCurvesChangeCommitted }: CurvesEditorProps) {
  const { t } = useT();
  const [channel, setChannel] = useState<CurveChannel>('RGB');
  const [local, setLocal] = useState<Curves>(curves ?? {});
  const [selected, setSelected] = useState<number | null>(null);
  const svgRef = useRef<SVGSVGElement>(null);
  const drag = useRef<{ index: number; pointerId: number } | null>(null);
  const lastOwnChange = useRef(0);
  const frame = useRef<number | null>(null);
  const latest = useRef<Curves>(local);
  latest.current = local;
  const callbacks = useRef({ onCurvesChange, onCurvesChangeCommitted });
  callbacks.current = { onCurvesChange, onCurvesChangeCommitted };

  // Curves handed in are adopted unless the editor just changed them itself or is dragging.
  useEffect(() => {
    if (drag.current || performance.now() - lastOwnChange.current < IGNORE_AFTER_OWN_CHANGE_MS) return;
    setLocal(curves ?? {});
  }, [curves]);

  const points = useMemo(() => channelPoints(local, channel), [local, channel]);
  const lut = useMemo(() => getSplineLUT(points), [points]);

  const apply = (next: CurvePoint[]): Curves => {
    const c = { ...latest.current, [channel]: next };
    latest.current = c;
    lastOwnChange.current = performance.now();
    setLocal(c);
    return c;
  };
  const report = (c: Curves, commit: boolean) => {
    callbacks.current.onCurvesChange?.(c);
    if (commit) callbacks.current.onCurvesChangeCommitted?.();
  };

  const box = () => {
    const r = svgRef.current!.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  };

  const onPointerDown = (e: ReactPointerEvent<SVGSVGElement>) => {
    if (e.button !== 0) return;
    const b = box();
    const hit = hitPoint(points, e.clientX, e.clientY, b);
    if (hit >= 0) {
      setSelected(hit);
      drag.current = { index: hit, pointerId: e.pointerId };
      e.currentTarget.setPointerCapture?.(e.pointerId);
      return;
    }
    const ins = insertPoint(points, pointerToCurve(e.clientX, e.clientY, b));
    if (!ins) return;
    setSelected(ins.index);
    report(apply(ins.points), true);
  };

  const onPointerMove = (e: ReactPointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    apply(dragPoint(channelPoints(latest.current, channel), d.index, pointerToCurve(e.clientX, e.clientY, box())));
    if (frame.current === null)
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        callbacks.current.onCurvesChange?.(latest.current);
      });
  };

  const onPointerUp = (e: ReactPointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    drag.current = null;
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    lastOwnChange.current = performance.now();
    report(latest.current, true);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Delete' && e.key !== 'Backspace') return;
      if (selected === null || isEditable(document.activeElement)) return;
      const next = deletePoint(channelPoints(latest.current, channel), selected);
      if (!next) return;
      // handled here: the global shortcuts must not also delete the active layer
      e.preventDefault();
      setSelected(null);
      report(apply(next), true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
  }, []);

  const reset = () => {
    setSelected(null);
    report(apply(defaultCurvePoints()), true);
  };

  const S = GRAPH_SIZE;
  const path = Array.from(lut, (v, i) => `${((i / 255) * S).toFixed(2)},${(S - (v / 255) * S).toFixed(2)}`).join(' ');
  const sel = selected !== null ? points[selected] : null;
  return (
    <div className="qs-tone-editor" data-testid="curves-editor">
      <div className="qs-tone-heading">
        <span>{t('curves.title')}</span>
        <button type="button" className="qs-tone-reset" title={t('curves.reset')} aria-label={t('curves.reset')} onClick={reset}>
          ↺
        </button>
      </div>
      <div className="qs-curves-channels">
        {CURVE_CHANNELS.map((c) => (
          <button
            key={c}
            type="button"
            className={c === channel ? 'qs-curves-channel qs-curves-channel-on' : 'qs-curves-channel'}
            data-channel={c}
            onClick={() => {
              setChannel(c);
              setSelected(null);
            }}
          >
            {LABEL_KEYS[c] ? t(LABEL_KEYS[c]!) : 'RGB'}
          </button>
        ))}
      </div>
      <svg
        ref={svgRef}
        className="qs-curves-graph"
        width={S}
        height={S}
        viewBox={`0 0 ${S} ${S}`}
        data-testid="curves-graph"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
      >
        {[50, 100, 150].map((g) => (
          <g key={g} className="qs-curves-grid">
            <line x1={g} y1={0} x2={g} y2={S} />
            <line x1={0} y1={g} x2={S} y2={g} />
          </g>
        ))}
        <line className="qs-curves-diagonal" x1={0} y1={S} x2={S} y2={0} />
        <polyline className="qs-curves-line" points={path} fill="none" stroke={COLOURS[channel]} />
        {points.map((p, i) => (
          <circle
            key={i}
            className={i === selected ? 'qs-curves-point qs-curves-point-on' : 'qs-curves-point'}
            cx={(p.x / 255) * S}
            cy={S - (p.y / 255) * S}
            r={i === selected ? 5.5 : 4}
            stroke={COLOURS[channel]}
          />
        ))}
      </svg>
      <div className="qs-curves-footer" data-testid="curves-footer">
        {sel ? `${t('curves.input')} ${sel.x}  ${t('curves.output')} ${sel.y}` : t('curves.help')}
      </div>
    </div>
  );
}

export default CurvesEditor;
