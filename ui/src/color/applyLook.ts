// The develop parameters a look is made from, and applying a look to the editor: the global
// groups and the active layer's filters, then one parameter history entry.
import { t } from '../i18n';
import { isPlainObject, jsonCopy } from '../develop/jsonCopy';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { freshLayerParams } from '../develop/layerParams';
import { DEFAULT_DEVELOP, type Levels } from '../develop/toneDefaults';
import { getActiveCanvasApi } from '../shell/activeCanvas';
import { normalizeMaskList, type Look } from './lookFile';

// The active layer's entry, then exposure (0 when unset), levels, HSL, shadows/highlights and
// develop from the global group, with copies of the masks and effects.
export function gatherDevelopParams(): Record<string, unknown> {
  const { global, perLayer } = useParamStore.getState();
  const activeId = useLayersStore.getState().activeLayerId;
  const layer = (activeId && perLayer[activeId]) || freshLayerParams();
  return jsonCopy({
    ...layer,
    exposure: typeof global.exposure === 'number' ? global.exposure : 0,
    levels: global.levels,
    hsl: global.hsl,
    shadowHighlight: global.shadowHighlight,
    develop: global.develop ?? { ...DEFAULT_DEVELOP },
    masks: layer.masks ?? [],
    ...(layer.effects ? { effects: layer.effects } : {}),
  });
}

// Levels of a look on the editor's 0..255 scale. A record is read as fractions only when it is
// fractional as a whole (in-white and out-white at most 1); otherwise its values stay as they are.
export function lookLevelsToEditor(raw: unknown): Levels {
  const l = isPlainObject(raw) ? raw : {};
  const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
  const fractional = (num(l.inWhite) ?? Infinity) <= 1 && (num(l.outWhite) ?? Infinity) <= 1;
  const level = (v: unknown, d: number) => {
    const n = num(v);
    if (n === undefined) return d;
    return fractional && n <= 1 ? Math.round(n * 255) : n;
  };
  return {
    inBlack: level(l.inBlack, 0),
    inGamma: num(l.inGamma) ?? 1,
    inWhite: level(l.inWhite, 255),
    outBlack: level(l.outBlack, 0),
    outWhite: level(l.outWhite, 255),
  };
}

const LAYER_KEYS = ['brightness', 'contrast', 'saturation', 'blur', 'grayscale', 'sepia', 'invert', 'curves', 'masks', 'effects'] as const;

export function applyLookToEditor(look: Look): void {
  const p = isPlainObject(look?.params) ? look.params : {};
  const params = useParamStore.getState();
  const api = getActiveCanvasApi();
  if (typeof p.exposure === 'number') params.setGlobalParam('exposure', p.exposure);
  const layers = useLayersStore.getState();
  const row = layers.layers.find((r) => r.id === layers.activeLayerId);
  if (row) {
    for (const key of LAYER_KEYS) {
      if (!(key in p)) continue;
      params.setLayerParam(row.id, key, key === 'masks' ? normalizeMaskList(p.masks) : p[key]);
    }
    api?.applyFilters(row.object, useParamStore.getState().perLayer[row.id] ?? freshLayerParams());
  }
  if ('levels' in p) params.setGlobalParam('levels', lookLevelsToEditor(p.levels));
  for (const key of ['hsl', 'shadowHighlight', 'develop'] as const) {
    if (isPlainObject(p[key])) params.setGlobalParam(key, p[key]);
  }
  if (isPlainObject(p.develop)) api?.setDevelop({ ...DEFAULT_DEVELOP, ...(p.develop as object) });
  useParamStore.getState().pushSnapshot(`${t('looks.apply')}: ${look?.name || 'Look'}`);
}
