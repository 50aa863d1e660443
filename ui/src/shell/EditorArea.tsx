// The editor area: one pane per cell of the layout, each with its canvas document (or an empty
// state), rulers, and the home screen while no document is open.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { CanvasApi } from '../canvas/canvasApi';
import { useT } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { useRulerStore } from '../stores/rulerStore';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { getPaneCanvasApi, registerCanvasApi } from './activeCanvas';
import { ErrorBoundary } from './ErrorBoundary';
import { HomeScreen } from './HomeScreen';
import { integrations } from '../stores/integrations';
import { Navigator } from './Navigator';
import { compareTarget, paneCallbacks } from './paneWiring';
import { Rulers } from '../canvas/Rulers';
import { layoutOf, PANE_0, paneId } from '../stores/tools';

const IDENTITY = [1, 0, 0, 1, 0, 0] as const;

function useSize(ref: React.RefObject<HTMLElement | null>) {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

function Pane({ index }: { index: number }) {
  const { t } = useT();
  const id = paneId(index);
  const ref = useRef<HTMLDivElement>(null);
  const size = useSize(ref);
  const active = useShellStore((s) => s.activePaneId === id);
  const layoutMode = useShellStore((s) => s.layoutMode);
  const tool = useShellStore((s) => s.activeTool);
  const brushColor = useShellStore((s) => s.brushColor);
  const brushSize = useShellStore((s) => s.brushSize);
  const warpStrength = useShellStore((s) => s.warpStrength);
  const textOptions = useShellStore((s) => s.textOptions);
  const paintMaskTarget = useShellStore((s) => s.paintMaskTarget);
  const rulersVisible = useRulerStore((s) => s.visible);
  const activeLayerId = useLayersStore((s) => s.activeLayerId);
  const perLayer = useParamStore((s) => s.perLayer);
  useParamStore((s) => s.compareEnabled);
  useParamStore((s) => s.compareTargetIndex);
  const CanvasDocument = integrations.CanvasDocument;
  const receivesChanges = index === 0 || active || layoutMode === 'single';
  const callbacks = useMemo(() => (receivesChanges ? paneCallbacks() : {}), [receivesChanges]);

  const onPointerMove = (e: ReactPointerEvent) => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    const vt = getPaneCanvasApi(id)?.getCanvas()?.viewportTransform ?? [...IDENTITY];
    const x = (e.clientX - r.left - vt[4]) / (vt[0] || 1);
    const y = (e.clientY - r.top - vt[5]) / (vt[3] || 1);
    useShellStore.getState().setCursor({ x, y });
  };

  const activeParams = activeLayerId ? perLayer[activeLayerId] : undefined;
  // The active layer's curves and masks belong to the pane that shows it: the active pane (pane 0
  // in the single layout).
  const activeHere = layoutMode === 'single' ? index === 0 : active;
  return (
    <div
      ref={ref}
      className={`qs-pane ${active ? 'qs-pane-active' : ''}`}
      data-pane-id={id}
      onPointerDown={() => useShellStore.getState().setActivePaneId(id)}
      onPointerMove={onPointerMove}
      onPointerLeave={() => useShellStore.getState().setCursor(null)}
    >
      {CanvasDocument ? (
        <CanvasDocument
          ref={(api: CanvasApi | null) => registerCanvasApi(id, api)}
          paneId={id}
          tool={tool}
          brushColor={brushColor}
          brushSize={brushSize}
          warpStrength={warpStrength / 100}
          textOptions={textOptions}
          activeLayerId={activeLayerId}
          activeCurves={activeHere ? ((activeParams?.curves as never) ?? null) : null}
          activeMasks={activeHere ? (activeParams?.masks ?? null) : null}
          compareState={receivesChanges ? compareTarget() : undefined}
          paintMaskTarget={receivesChanges ? paintMaskTarget : null}
          {...callbacks}
        />
      ) : (
        <>
          <div className="qs-pane-empty">
            <div className="qs-pane-empty-icon">▢</div>
            <div className="qs-pane-empty-title">{t('pane.emptyTitle', { n: index + 1 })}</div>
            <div className="qs-pane-empty-hint">{t('pane.emptyHint', { n: index + 1 })}</div>
            <code className="qs-pane-empty-id">{id}</code>
          </div>
          {rulersVisible && size.width > 0 && <Rulers transform={IDENTITY} zoom={100} width={size.width} height={size.height} />}
        </>
      )}
      <span className="qs-pane-badge">{id}</span>
    </div>
  );
}

export function EditorArea() {
  const layoutMode = useShellStore((s) => s.layoutMode);
  const hasTabs = useTabStore((s) => s.tabs.length > 0);
  const layout = layoutOf(layoutMode);
  const count = layout.columns * layout.rows;
  return (
    <ErrorBoundary label="Canvas">
      <div className="qs-editor-area" data-testid="editor-area" data-layout={layoutMode}>
        <div
          className="qs-pane-grid"
          style={{ gridTemplateColumns: `repeat(${layout.columns}, 1fr)`, gridTemplateRows: `repeat(${layout.rows}, 1fr)` }}
        >
          {Array.from({ length: count }, (_, i) => (
            <Pane key={i === 0 ? PANE_0 : paneId(i)} index={i} />
          ))}
        </div>
        {!hasTabs && <HomeScreen />}
        <Navigator />
      </div>
    </ErrorBoundary>
  );
}
