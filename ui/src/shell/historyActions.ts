// Undo, redo and history jumps: the parameter history drives the steps; an entry with a valid
// canvas handle also moves the canvas, and the parameters are replayed once it settles.
import type { CanvasApi } from '../canvas/canvasApi';
import { isValidLayerStateHandle, useParamStore } from '../develop/paramStore';
import { freshLayerParams } from '../develop/layerParams';
import { DEFAULT_DEVELOP } from '../develop/toneDefaults';
import { getActiveCanvasApi } from './activeCanvas';

// Hands the current parameters to the canvas: the develop groups, then every image layer's
// filters.
export function replayParams(api: CanvasApi | null = getActiveCanvasApi()): void {
  if (!api) return;
  const { global, perLayer } = useParamStore.getState();
  api.setWebGLExposure(typeof global.exposure === 'number' ? global.exposure : 0);
  if (global.levels) api.setLevels(global.levels);
  if (global.hsl) api.setHSL(global.hsl);
  if (global.shadowHighlight) api.setShadowHighlight(global.shadowHighlight);
  api.setDevelop(global.develop ?? { ...DEFAULT_DEVELOP });
  for (const o of api.getObjects?.() ?? []) {
    if (o.type === 'image' && o.id) api.applyFilters(o, perLayer[o.id] ?? freshLayerParams());
  }
}

// The parameter jump, then the canvas jump when the entry's handle fits; `settle` runs when the
// canvas is done (at once without a canvas jump).
export function jumpWithCanvas(index: number, api: CanvasApi | null, settle: () => void): void {
  const ps = useParamStore.getState();
  ps.jumpTo(index);
  const after = useParamStore.getState();
  const handle = after.history[after.index]?.layerState;
  if (api && typeof api.jumpToHistory === 'function' && isValidLayerStateHandle(after.currentTabId, handle)) {
    api.jumpToHistory(handle.index, settle);
  } else {
    settle();
  }
}

function step(direction: -1 | 1): void {
  const api = getActiveCanvasApi();
  const ps = useParamStore.getState();
  const canParams = direction < 0 ? ps.canUndo() : ps.canRedo();
  if (canParams) {
    jumpWithCanvas(ps.index + direction, api, () => replayParams(api));
    return;
  }
  if (!api) return;
  if (direction < 0 && api.canUndo()) api.undo();
  if (direction > 0 && api.canRedo()) api.redo();
}

export const undo = () => step(-1);
export const redo = () => step(1);
export const jumpToHistoryEntry = (index: number) => {
  const api = getActiveCanvasApi();
  jumpWithCanvas(index, api, () => replayParams(api));
};

// A document just opened (photo, PSD, RAW, blank page) is the first entry of both histories, so
// undo never goes below it.
export async function recordOpenedDocument(api: CanvasApi | null): Promise<void> {
  if (!api || typeof api.restartHistoryFromDocument !== 'function') return;
  // The canvas first: its new first entry's handle lands on the current parameter entry, which
  // the parameter history then restarts from.
  const restarted = await api.restartHistoryFromDocument();
  if (restarted) useParamStore.getState().restartHistory();
}
