// A tab coming back: its newest archived canvas history is reinstated, and the parameter
// history's handles follow the canvas' new stack id.
import type { CanvasApi, CanvasHistoryArchive } from '../canvas/canvasApi';
import { isWholeNumber } from './jsonCopy';
import { useParamStore, type ParamStore } from './paramStore';

export function restoreTabCanvasHistory(
  tabId: string,
  api: CanvasApi,
  archive: CanvasHistoryArchive | null | undefined,
  onDone?: () => void,
  store: ParamStore = useParamStore,
): boolean {
  if (!archive) return false;
  return api.restoreHistoryArchive(archive, {
    onSettled: () => {
      const stackId = api.getCurrentStackId();
      if (stackId && archive.stackId) store.getState().rebaseLayerStateStackIds({ tabId, fromStackId: archive.stackId, toStackId: stackId });
      const s = store.getState();
      const own = s.history[s.index]?.layerState ?? null;
      s.attachLayerState({
        ...(own ?? {}),
        stack: own?.stack ?? archive.stack,
        index: isWholeNumber(own?.index) ? own.index : archive.index,
        bitmaps: own?.bitmaps ?? archive.bitmaps,
        ...(stackId ? { stackId } : own?.stackId ? { stackId: own.stackId } : {}),
      });
      onDone?.();
    },
  });
}
