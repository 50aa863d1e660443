// Mask list edits of the adjust tab. Each returns a new list; the tab reports it as changed and,
// for additions, deletions and toggles, as committed at once.
import { createMask, createPaintMask, type LocalMask, type MaskAdjustments } from '../develop/layerParams';

export const MAX_PAINT_MASKS_AT = 4;

export function addMask(masks: readonly LocalMask[], type: 'linear' | 'radial' | 'paint', layerId: string): LocalMask[] {
  return [...masks, type === 'paint' ? createPaintMask(undefined, layerId) : createMask(type)];
}

export const canAddPaintMask = (masks: readonly LocalMask[]) => masks.length < MAX_PAINT_MASKS_AT;

export function patchMask(masks: readonly LocalMask[], id: string, patch: Partial<LocalMask>): LocalMask[] {
  return masks.map((m) => (m.id === id ? { ...m, ...patch } : m));
}

export function patchAdjustment(masks: readonly LocalMask[], id: string, key: keyof MaskAdjustments, value: number): LocalMask[] {
  return masks.map((m) => (m.id === id ? { ...m, adjustments: { ...m.adjustments, [key]: value } } : m));
}

export const removeMask = (masks: readonly LocalMask[], id: string) => masks.filter((m) => m.id !== id);

export const clampUnit = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

// Card title: AI masks by source and model, paint masks by kind, the others by their add label
// and 1-based position.
export function maskTitle(mask: LocalMask, index: number, t: (key: string) => string): string {
  if (mask.type === 'ai') return `${t(mask.source === 'background' ? 'mask.selectBackground' : 'mask.selectSubject')} · ${mask.modelId || 'u2netp'}`;
  if (mask.type === 'paint') return t('mask.paintTitle');
  return `${t(mask.type === 'radial' ? 'mask.addRadial' : 'mask.addLinear')} ${index + 1}`;
}

export const GEOMETRY: Record<'radial' | 'linear', { key: keyof LocalMask; label: string }[]> = {
  radial: [
    { key: 'centerX', label: 'X' },
    { key: 'centerY', label: 'Y' },
    { key: 'radiusX', label: 'mask.radiusX' },
    { key: 'radiusY', label: 'mask.radiusY' },
  ],
  linear: [
    { key: 'startX', label: 'mask.startX' },
    { key: 'startY', label: 'mask.startY' },
    { key: 'endX', label: 'mask.endX' },
    { key: 'endY', label: 'mask.endY' },
  ],
};

export const MASK_ADJUSTMENTS: { key: keyof MaskAdjustments; label: string; min: number; max: number; step: number }[] = [
  { key: 'exposure', label: 'mask.exposure', min: -3, max: 3, step: 0.1 },
  { key: 'temperature', label: 'mask.temperature', min: -100, max: 100, step: 0.01 },
  { key: 'tint', label: 'mask.tint', min: -100, max: 100, step: 0.01 },
  { key: 'contrast', label: 'mask.contrast', min: -1, max: 1, step: 0.01 },
  { key: 'saturation', label: 'mask.saturation', min: -1, max: 1, step: 0.01 },
];
