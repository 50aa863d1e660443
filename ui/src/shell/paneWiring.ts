// What the shell hands each pane's canvas document: the tool settings, and (for pane 0 and the
// active pane) the change callbacks that keep the stores in step with the document.
import type { CanvasDocumentProps, CompareState } from '../canvas/canvasApi';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { useShellStore } from '../stores/shellStore';

export function compareTarget(): CompareState {
  const s = useParamStore.getState();
  const handle = s.compareTargetIndex === null ? null : s.history[s.compareTargetIndex]?.layerState;
  const stack = handle?.stack as unknown[] | undefined;
  const bitmaps = handle?.bitmaps as unknown[][] | undefined;
  const target = handle && stack && Number.isInteger(handle.index) ? { json: stack[handle.index], bitmaps: bitmaps?.[handle.index] ?? [] } : null;
  return { enabled: s.compareEnabled, target };
}

export function paneCallbacks(): Partial<CanvasDocumentProps> {
  const layers = () => useLayersStore.getState();
  const params = () => useParamStore.getState();
  const shell = () => useShellStore.getState();
  return {
    onObjectsChange: (objects) => layers().handleObjectsChange(objects),
    onActiveLayerChange: (id) => layers().setActiveLayerId(id),
    onSelectionKindChange: (kind) => shell().setSelectionKind(kind),
    onHistoryChange: (canUndo, canRedo) => shell().setCanvasHistory(canUndo, canRedo),
    onUnifiedHistory: (state) => {
      if (state.tabId && state.tabId !== params().currentTabId) return;
      params().attachLayerState({
        index: state.index,
        entryId: state.entryId,
        ...(state.stackId ? { stackId: state.stackId } : {}),
        stack: state.stack,
        bitmaps: state.bitmaps,
      });
    },
    onParamCanvasSave: (label) => params().canvasSave(label),
    onCropActiveChange: (active) => shell().setCropActive(active),
    onMasksChange: (masks) => {
      const id = layers().activeLayerId;
      if (id) layers().handleFilterChange(id, 'masks', masks);
    },
    onMasksChangeCommitted: (masks) => {
      const id = layers().activeLayerId;
      if (id) layers().handleFilterChangeCommitted(id, 'masks', masks);
    },
    compareTextureReady: () => {},
  };
}
