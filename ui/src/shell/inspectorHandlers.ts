// The handlers the inspector calls: global develop groups into the parameter store (the active
// canvas follows them), history entries on commit, layer handlers from the layers store.
import { t } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import type { Develop, Hsl, Levels, ShadowHighlight } from '../develop/toneDefaults';
import type { PaintMaskTarget } from '../canvas/canvasApi';
import { startPaintMask, stopPaintMask } from '../develop/filters/maskActions';
import { buildCurvesTable, type Curves } from '../develop/tone/curves';
import { getActiveCanvasApi } from './activeCanvas';
import { jumpToHistoryEntry, redo, undo } from './historyActions';

const params = () => useParamStore.getState();
const layers = () => useLayersStore.getState();

export function exposureLabel(v: number): string {
  return `${t('app.history.exposure')} ${v.toFixed(1)} EV`;
}

export const inspectorHandlers = {
  onLayerSelect: (id: string) => layers().setActiveLayerId(id),
  onToggleVisibility: (id: string) => layers().toggleLayerVisibility(id),
  onReorder: (from: number, to: number) => layers().handleReorder(from, to),
  onLayerContextMenu: (x: number, y: number, layer: { id: string }) => {
    layers().setActiveLayerId(layer.id);
    layers().setContextMenu({ x, y, layerId: layer.id });
  },
  onPropertyChange: (layerId: string, key: string, value: unknown, options?: { commit?: boolean }) =>
    layers().handlePropertyChange(layerId, key, value, options),
  onEffectsChange: (layerId: string, effects: unknown) => layers().handleEffectsChange(layerId, effects),
  onFilterChange: (layerId: string, key: string, value: unknown) => layers().handleFilterChange(layerId, key, value),
  onFilterChangeCommitted: (layerId: string, key: string, value: unknown) => layers().handleFilterChangeCommitted(layerId, key, value),
  onResetFilters: (layerId: string) => layers().handleResetFilters(layerId),
  onApplyPreset: (preset: Parameters<ReturnType<typeof layers>['applyPreset']>[0]) => layers().applyPreset(preset),

  onExposureChange: (v: number) => params().setGlobalParam('exposure', v),
  onExposureChangeCommitted: (v: number) => {
    params().setGlobalParam('exposure', v);
    params().pushSnapshot(exposureLabel(v));
  },
  onLevelsChange: (v: Levels) => params().setGlobalParam('levels', v),
  onLevelsChangeCommitted: (v: Levels) => {
    params().setGlobalParam('levels', v);
    params().pushSnapshot(t('app.history.adjustLevels'));
  },
  onHSLChange: (v: Hsl) => params().setGlobalParam('hsl', v),
  onHSLChangeCommitted: (v: Hsl) => {
    params().setGlobalParam('hsl', v);
    params().pushSnapshot(t('app.history.adjustHSL'));
  },
  onShadowHighlightChange: (v: ShadowHighlight) => params().setGlobalParam('shadowHighlight', v),
  onShadowHighlightCommitted: (v: ShadowHighlight) => {
    params().setGlobalParam('shadowHighlight', v);
    params().pushSnapshot(t('app.history.adjustShadowHighlight'));
  },
  onDevelopChange: (v: Develop) => {
    params().setGlobalParam('develop', v);
    getActiveCanvasApi()?.setDevelop(v);
  },
  onDevelopCommitted: (v: Develop) => {
    params().setGlobalParam('develop', v);
    getActiveCanvasApi()?.setDevelop(v);
    params().pushSnapshot(t('app.history.adjustDevelop'));
  },
  onAdjustScopeChange: (scope: 'layer' | 'below') => {
    params().setAdjustScope(scope);
    params().pushSnapshot(`${t('adjust.scope.history')}: ${t(scope === 'below' ? 'adjust.scope.below' : 'adjust.scope.layer')}`);
  },
  onPaintTargetChange: (target: PaintMaskTarget | null) => (target ? startPaintMask(target.layerId, target.maskId, target.mode) : stopPaintMask()),
  onRebuildAiMask: (layerId: string, maskId: string) => layers().rebuildAiMask(layerId, maskId),
  onParamUndo: undo,
  onParamRedo: redo,
  onParamJump: jumpToHistoryEntry,
};

// The active canvas follows the global exposure, levels, HSL and shadows/highlights, and the
// active layer's filters are applied again whenever its parameters change.
export function followParamsOnCanvas(): () => void {
  return useParamStore.subscribe((s, prev) => {
    const api = getActiveCanvasApi();
    if (!api) return;
    const g = s.global;
    const p = prev.global;
    if (g.exposure !== p.exposure) api.setWebGLExposure(typeof g.exposure === 'number' ? g.exposure : 0);
    if (g.levels !== p.levels) api.setLevels(g.levels);
    if (g.hsl !== p.hsl) api.setHSL(g.hsl);
    if (g.shadowHighlight !== p.shadowHighlight) api.setShadowHighlight(g.shadowHighlight);
    // A pyramid has no layer to replay its settings: its develop group and its curves (kept
    // under its image id) go to the view whenever they change, a tab switch included.
    if (api.isPyramidMode()) {
      const id = api.getActivePyramidId();
      if (g.develop !== p.develop) api.setDevelop(g.develop);
      const curves = s.perLayer[id]?.curves;
      if (curves !== prev.perLayer[id]?.curves || s.currentTabId !== prev.currentTabId) api.setCurves(curves ? buildCurvesTable(curves as Curves) : null);
    }
    const activeId = useLayersStore.getState().activeLayerId;
    if (activeId && s.perLayer[activeId] !== prev.perLayer[activeId] && s.perLayer[activeId]) {
      const row = useLayersStore.getState().layers.find((r) => r.id === activeId);
      if (row) api.applyFilters(row.object, s.perLayer[activeId]);
    }
  });
}
