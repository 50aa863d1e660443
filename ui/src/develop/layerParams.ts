// Per-layer filter parameters, local masks and layer effects.
export interface MaskAdjustments {
  exposure: number;
  temperature: number;
  tint: number;
  contrast: number;
  saturation: number;
}

export type MaskType = 'linear' | 'radial' | 'ai' | 'paint';

export interface LocalMask {
  id: string;
  type: MaskType;
  enabled: boolean;
  invert: boolean;
  feather: number;
  adjustments: MaskAdjustments;
  startX?: number;
  startY?: number;
  endX?: number;
  endY?: number;
  centerX?: number;
  centerY?: number;
  radiusX?: number;
  radiusY?: number;
  source?: 'subject' | 'background';
  modelId?: string;
  algorithm?: string;
  paintedAlphaRef?: string;
  paintedRev?: number;
  [k: string]: unknown;
}

export interface LayerParams {
  brightness: number;
  contrast: number;
  saturation: number;
  blur: number;
  grayscale: boolean;
  sepia: boolean;
  invert: boolean;
  masks: LocalMask[];
  curves?: unknown;
  effects?: LayerEffects;
  [k: string]: unknown;
}

export const DEFAULT_LAYER_PARAMS: Readonly<LayerParams> = Object.freeze({
  brightness: 0,
  contrast: 0,
  saturation: 0,
  blur: 0,
  grayscale: false,
  sepia: false,
  invert: false,
  masks: [],
});

export function freshLayerParams(): LayerParams {
  return { ...DEFAULT_LAYER_PARAMS, masks: [] };
}

const DEFAULT_MASK_ADJUSTMENTS: MaskAdjustments = { exposure: 0, temperature: 0, tint: 0, contrast: 0, saturation: 0 };

function randomBase36(n: number): string {
  let s = '';
  while (s.length < n) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export function newMaskId(type: MaskType): string {
  const prefix = type === 'ai' ? 'mask_ai_' : type === 'paint' ? 'mask_paint_' : 'mask_';
  return `${prefix}${Date.now()}_${randomBase36(5)}`;
}

export function createMask(type: string, id?: string): LocalMask {
  const kind: MaskType = type === 'radial' || type === 'ai' || type === 'paint' ? type : 'linear';
  const base: LocalMask = {
    id: id ?? newMaskId(kind),
    type: kind,
    enabled: true,
    invert: false,
    feather: 0.15,
    adjustments: { ...DEFAULT_MASK_ADJUSTMENTS },
  };
  if (kind === 'linear') Object.assign(base, { startX: 0.15, startY: 0.5, endX: 0.85, endY: 0.5 });
  if (kind === 'radial') Object.assign(base, { centerX: 0.5, centerY: 0.5, radiusX: 0.45, radiusY: 0.45 });
  if (kind === 'ai') Object.assign(base, { source: 'subject', modelId: 'u2netp', algorithm: 'u2net' });
  if (kind === 'paint') Object.assign(base, { paintedAlphaRef: '', paintedRev: 0 });
  return base;
}

export function createAiMask(source: string, id?: string, modelId?: string): LocalMask {
  const m = createMask('ai', id);
  m.source = source === 'background' ? 'background' : 'subject';
  m.modelId = modelId || 'u2netp';
  return m;
}

export function createPaintMask(id: string | undefined, layerId: string): LocalMask {
  const m = createMask('paint', id);
  m.paintedAlphaRef = `mask:${layerId}:${m.id}`;
  return m;
}

// ---- layer effects ----

export interface LayerEffects {
  shadow: { enabled: boolean; color: string; offsetX: number; offsetY: number; blur: number };
  stroke: { enabled: boolean; color: string; width: number };
}

function bounded(v: unknown, lo: number, hi: number, dflt: number): number {
  if (typeof v !== 'number' || Number.isNaN(v)) return dflt;
  return Math.min(hi, Math.max(lo, v));
}

function effectColor(v: unknown): string {
  const s = typeof v === 'string' ? v.trim().toLowerCase() : '';
  return /^#([0-9a-f]{3}|[0-9a-f]{6})$/.test(s) ? s : '#000000';
}

export function normalizeLayerEffects(raw: unknown): LayerEffects {
  const r = (raw && typeof raw === 'object' ? raw : {}) as { shadow?: Record<string, unknown>; stroke?: Record<string, unknown> };
  const sh = r.shadow && typeof r.shadow === 'object' ? r.shadow : {};
  const st = r.stroke && typeof r.stroke === 'object' ? r.stroke : {};
  return {
    shadow: {
      enabled: sh.enabled === true,
      color: effectColor(sh.color),
      offsetX: bounded(sh.offsetX, -500, 500, 0),
      offsetY: bounded(sh.offsetY, -500, 500, 0),
      blur: bounded(sh.blur, 0, 500, 0),
    },
    stroke: { enabled: st.enabled === true, color: effectColor(st.color), width: bounded(st.width, 0, 500, 0) },
  };
}

export function hasLayerEffects(effects: LayerEffects): boolean {
  return effects.shadow.enabled || (effects.stroke.enabled && effects.stroke.width > 0);
}

// What applyLayerEffects needs of the canvas library: its shadow type.
export interface CanvasLibrary {
  Shadow: new (options: { color: string; offsetX: number; offsetY: number; blur: number }) => unknown;
}

interface EffectTarget {
  set(key: string, value: unknown): unknown;
  setCoords?(): void;
  canvas?: { requestRenderAll?(): void } | null;
}

export function applyLayerEffects(object: EffectTarget, effects: LayerEffects, lib: CanvasLibrary): boolean {
  try {
    const { shadow, stroke } = effects;
    object.set(
      'shadow',
      shadow.enabled ? new lib.Shadow({ color: shadow.color, offsetX: shadow.offsetX, offsetY: shadow.offsetY, blur: shadow.blur }) : null,
    );
    if (stroke.enabled && stroke.width > 0) {
      object.set('stroke', stroke.color);
      object.set('strokeWidth', stroke.width);
    } else {
      object.set('stroke', null);
      object.set('strokeWidth', 0);
    }
    object.setCoords?.();
    object.canvas?.requestRenderAll?.();
    return true;
  } catch (e) {
    console.warn('[T-145] applyLayerEffects failed:', e);
    return false;
  }
}
