// What the inspector's mask controls call: add, change, delete and paint a layer's local masks.
// A layer takes at most four masks: adding refuses at four, so no mask is ever lost silently.
import { t } from '../../i18n';
import { showAlert } from '../../stores/alert';
import { useShellStore } from '../../stores/shellStore';
import { useTabStore } from '../../stores/tabStore';
import { getActiveCanvasApi } from '../../shell/activeCanvas';
import { createMask, createPaintMask, freshLayerParams, type LocalMask } from '../layerParams';
import { useLayersStore } from '../layersStore';
import { useParamStore } from '../paramStore';
import { MAX_ACTIVE_MASKS } from './maskMath';

export const MASK_LIMIT = MAX_ACTIVE_MASKS;

const masksOf = (layerId: string): LocalMask[] => (useParamStore.getState().perLayer[layerId] ?? freshLayerParams()).masks ?? [];

export function canAddMask(masks: readonly LocalMask[] | null | undefined): boolean {
  return (masks?.length ?? 0) < MASK_LIMIT;
}

// An AI mask replaces the layer's AI mask; with four other masks it is refused.
export function canAddAiMask(masks: readonly LocalMask[] | null | undefined): boolean {
  return (masks ?? []).filter((m) => m.type !== 'ai').length < MASK_LIMIT;
}

function commit(layerId: string, masks: LocalMask[]): void {
  const layers = useLayersStore.getState();
  layers.handleFilterChange(layerId, 'masks', masks);
  layers.handleFilterChangeCommitted(layerId, 'masks', masks);
}

export function addMask(layerId: string, type: 'linear' | 'radial' | 'paint'): LocalMask | null {
  const masks = masksOf(layerId);
  if (!canAddMask(masks)) {
    showAlert(t('mask.limit'));
    return null;
  }
  const m = type === 'paint' ? createPaintMask(undefined, layerId) : createMask(type);
  commit(layerId, [...masks, m]);
  return m;
}

// Live changes while a control moves; `committed` writes one history entry.
export function updateMask(layerId: string, maskId: string, patch: Partial<LocalMask>, committed = false): void {
  const masks = masksOf(layerId).map((m) =>
    m.id === maskId ? { ...m, ...patch, adjustments: { ...m.adjustments, ...(patch.adjustments ?? {}) } } : m,
  );
  const layers = useLayersStore.getState();
  if (committed) commit(layerId, masks);
  else layers.handleFilterChange(layerId, 'masks', masks);
}

export function removeMask(layerId: string, maskId: string): void {
  const masks = masksOf(layerId).filter((m) => m.id !== maskId);
  getActiveCanvasApi()?.clearAiMaskRuntime(layerId, maskId);
  const shell = useShellStore.getState();
  if (shell.paintMaskTarget?.maskId === maskId) stopPaintMask();
  commit(layerId, masks);
}

// The tool that was active before painting started; Stop gives it back.
let toolBeforePainting: string | null = null;

export function startPaintMask(layerId: string, maskId: string, mode: 'add' | 'erase' = 'add'): void {
  const shell = useShellStore.getState();
  if (shell.activeTool !== 'mask-paint') toolBeforePainting = shell.activeTool;
  shell.setPaintMaskTarget({ layerId, maskId, mode });
  shell.setActiveTool('mask-paint');
}

export function stopPaintMask(): void {
  const shell = useShellStore.getState();
  const back = toolBeforePainting ?? 'select';
  toolBeforePainting = null;
  shell.setPaintMaskTarget(null);
  if (shell.activeTool === 'mask-paint') shell.setActiveTool(back);
}

// Painting ends when the adjust tab is left, another document tab becomes active, another tool
// is chosen, or the target mask is gone from its layer.
export function endPaintingWhenLeft(): () => void {
  const offShell = useShellStore.subscribe((s, prev) => {
    if (!s.paintMaskTarget) return;
    if (s.inspectorTab !== 'adjust' && prev.inspectorTab === 'adjust') stopPaintMask();
    else if (prev.activeTool === 'mask-paint' && s.activeTool !== 'mask-paint') {
      toolBeforePainting = null;
      useShellStore.getState().setPaintMaskTarget(null);
    }
  });
  const offTabs = useTabStore.subscribe((s, prev) => {
    if (s.activeTabId !== prev.activeTabId && useShellStore.getState().paintMaskTarget) stopPaintMask();
  });
  const offParams = useParamStore.subscribe((s) => {
    const target = useShellStore.getState().paintMaskTarget;
    if (!target) return;
    const present = (s.perLayer[target.layerId]?.masks ?? []).some((m) => m.id === target.maskId);
    if (!present) stopPaintMask();
  });
  return () => {
    offShell();
    offTabs();
    offParams();
  };
}
