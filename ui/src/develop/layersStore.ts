// The layer list of the active document (one row per canvas object) and the layer actions.
// Documents change only through the canvas API; history labels reach a history only as a
// parameter entry or as the label of the canvas' next entry.
import { create } from 'zustand';
import { invoke } from '../platform';
import { t } from '../i18n';
import { errorText, showAlert } from '../stores/alert';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import { DEFAULT_DEVELOP, DEFAULT_HSL, DEFAULT_LEVELS, DEFAULT_SHADOW_HIGHLIGHT } from './toneDefaults';
import {
  applyLayerEffects,
  createAiMask,
  freshLayerParams,
  normalizeLayerEffects,
  type CanvasLibrary,
  type LayerParams,
  type LocalMask,
} from './layerParams';
import { useParamStore, type ParamStore } from './paramStore';
import { segmentForMask, SEGMENT_MAX_SIDE } from './aiSegmentation';
import { canvasFromRgba, cutOut, drawScaled, makeCanvas, readScaledPixels, sourceSize } from './pixelSurface';

export interface LayerRow {
  id: string;
  name: string;
  visible: boolean;
  locked: boolean;
  opacity: number;
  blendMode: string;
  object: CanvasObject;
}

export interface LayerTreeRow {
  id: string;
  name: string;
  visible: boolean;
  opacity: number;
  depth: number;
  type: string;
  hasChildren: boolean;
  isGroupOpen: boolean;
  childrenKey: string;
  layer: LayerRow | CanvasObject;
}

export interface LayerContextMenu {
  x: number;
  y: number;
  layerId: string;
}

export interface FilterPreset {
  name: string;
  nameKey: string;
  brightness: number;
  contrast: number;
  saturation: number;
  blur: number;
  grayscale: boolean;
  sepia: boolean;
  invert: boolean;
}

export const FILTER_PRESETS: readonly FilterPreset[] = [
  { name: 'Original', nameKey: 'presets.original', brightness: 0, contrast: 0, saturation: 0, blur: 0, grayscale: false, sepia: false, invert: false },
  { name: 'B&W', nameKey: 'presets.bw', brightness: 0, contrast: 0.05, saturation: -1, blur: 0, grayscale: true, sepia: false, invert: false },
  { name: 'Sepia', nameKey: 'presets.sepia', brightness: 0.05, contrast: 0, saturation: 0, blur: 0, grayscale: false, sepia: true, invert: false },
  { name: 'Vintage', nameKey: 'presets.vintage', brightness: -0.1, contrast: 0.15, saturation: -0.2, blur: 0, grayscale: false, sepia: true, invert: false },
  { name: 'Cool', nameKey: 'presets.cool', brightness: 0, contrast: 0.1, saturation: 0.1, blur: 0, grayscale: false, sepia: false, invert: false },
  { name: 'Vibrant', nameKey: 'presets.vibrant', brightness: 0.05, contrast: 0.2, saturation: 0.3, blur: 0, grayscale: false, sepia: false, invert: false },
];

const PRESET_KEYS = ['brightness', 'contrast', 'saturation', 'blur', 'grayscale', 'sepia', 'invert'] as const;

export type LayerAction =
  | 'rename'
  | 'duplicate'
  | 'lock'
  | 'unlock'
  | 'hide'
  | 'show'
  | 'bringForward'
  | 'sendBackward'
  | 'center'
  | 'delete'
  | 'subjectMask'
  | 'backgroundMask'
  | 'segment'
  | 'cutout'
  | 'denoise'
  | 'denoiseLight'
  | 'denoiseStrong';

// ---- the context: set once by the shell ----

export interface LayersContext {
  getCanvasApi(): CanvasApi | null;
  paramStore: ParamStore;
  setCanUndo(v: boolean): void;
  setCanRedo(v: boolean): void;
  // The tab the user is on; an asynchronous job's result is dropped when it changed.
  getCurrentTabId(): string | null;
  getCanvasLibrary(): CanvasLibrary | null;
  // The active canvas applies the active layer's filters whenever its parameters change.
  followsParams?(): boolean;
}

let ctx: LayersContext = {
  getCanvasApi: () => null,
  paramStore: useParamStore,
  setCanUndo: () => {},
  setCanRedo: () => {},
  getCurrentTabId: () => useParamStore.getState().currentTabId,
  getCanvasLibrary: () => null,
};

export function configureLayersStore(next: Partial<LayersContext>): void {
  ctx = { ...ctx, ...next };
}

// ---- rows ----

export function newLayerId(): string {
  return `layer_${Date.now()}_${Math.floor(Math.random() * 1_000_000)}`;
}

export function buildLayerRows(objects: CanvasObject[]): LayerRow[] {
  let images = 0;
  return objects.map((o, position) => {
    if (!o.id) o.id = newLayerId();
    let name: string;
    if (o.type === 'image') images++;
    if (o.customName) name = o.customName;
    else if (o.type === 'image') name = `${t('layers.defaultImageName')} ${images}`;
    else if (o.type) name = o.type;
    else name = `${t('layers.defaultLayerName')} ${position + 1}`;
    return {
      id: o.id,
      name,
      visible: o.visible !== false,
      locked: !!o.lockMovementX,
      opacity: typeof o.opacity === 'number' ? Math.round(o.opacity * 100) : 100,
      blendMode: o.globalCompositeOperation || 'source-over',
      object: o,
    };
  });
}

function childrenOf(o: CanvasObject | undefined): CanvasObject[] {
  const kids = (o as { _objects?: unknown } | undefined)?._objects;
  return Array.isArray(kids) ? (kids as CanvasObject[]) : [];
}

export function buildLayerTree(rows: LayerRow[], expanded: ReadonlySet<string>): LayerTreeRow[] {
  const out: LayerTreeRow[] = [];
  const walk = (obj: CanvasObject, row: Omit<LayerTreeRow, 'hasChildren' | 'isGroupOpen' | 'childrenKey'>) => {
    const kids = row.type === 'group' ? childrenOf(obj) : [];
    const childrenKey = obj.id ?? row.id;
    const open = kids.length > 0 && expanded.has(childrenKey);
    out.push({ ...row, hasChildren: kids.length > 0, isGroupOpen: open, childrenKey });
    if (!open) return;
    kids.forEach((child, i) =>
      walk(child, {
        id: child.id ?? `${row.id}:c${i}`,
        name: child.customName || child.type || 'layer',
        visible: child.visible !== false,
        opacity: Math.round((typeof child.opacity === 'number' ? child.opacity : 1) * 100),
        depth: row.depth + 1,
        type: child.type || 'layer',
        layer: child,
      }),
    );
  };
  for (const r of rows) {
    walk(r.object, { id: r.id, name: r.name, visible: r.visible, opacity: r.opacity ?? 100, depth: 0, type: r.object?.type || 'layer', layer: r });
  }
  return out;
}

// The new mask list after an AI mask: the last three non-AI masks, then the new one.
export function masksWithAiMask(masks: LocalMask[] | undefined, aiMask: LocalMask): LocalMask[] {
  return [...(masks ?? []).filter((m) => m.type !== 'ai').slice(-3), aiMask];
}

export function filterCommitLabel(key: string, value: unknown): string {
  if (key === 'curves') return t('app.history.adjustCurves');
  if (key === 'masks') return t('app.history.adjustMask');
  return `${key}=${typeof value === 'object' ? JSON.stringify(value) : String(value)}`;
}

// ---- the store ----

export interface LayersState {
  layers: LayerRow[];
  activeLayerId: string | null;
  contextMenu: LayerContextMenu | null;
  setLayers(v: LayerRow[] | ((old: LayerRow[]) => LayerRow[])): void;
  setActiveLayerId(v: string | null | ((old: string | null) => string | null)): void;
  setContextMenu(v: LayerContextMenu | null | ((old: LayerContextMenu | null) => LayerContextMenu | null)): void;
  handleObjectsChange(objects: CanvasObject[]): void;
  toggleLayerVisibility(id: string): void;
  handleReorder(from: number, to: number): void;
  handleFilterChange(layerId: string, key: string, value: unknown): void;
  handleFilterChangeCommitted(layerId: string, key: string, value: unknown): void;
  handleResetFilters(layerId: string): void;
  handleEffectsChange(layerId: string, effects: unknown): void;
  handlePropertyChange(layerId: string, key: string, value: unknown, options?: { commit?: boolean }): void;
  handleLayerAction(action: LayerAction | string, payload?: { name?: string }): Promise<void>;
  applyPreset(preset: FilterPreset): void;
  clearLayers(): void;
  rebuildAiMask(layerId: string, maskId: string): Promise<boolean>;
}

let aiJobRunning = false;

function applyValue<T>(v: T | ((old: T) => T), old: T): T {
  return typeof v === 'function' ? (v as (o: T) => T)(old) : v;
}

function layerParams(layerId: string): LayerParams {
  return ctx.paramStore.getState().perLayer[layerId] ?? freshLayerParams();
}

function redraw(api: CanvasApi | null) {
  api?.getCanvas()?.requestRenderAll();
}

function sourceOf(o: CanvasObject): CanvasImageSource | null {
  return o._qsOriginalElement ?? o.getElement?.() ?? null;
}

function currentPixelsOf(o: CanvasObject): CanvasImageSource | null {
  return o._renderCanvas ?? o.getElement?.() ?? o._qsOriginalElement ?? null;
}

// The object takes a new canvas as its source, render canvas and displayed element.
function replaceImagePixels(o: CanvasObject, c: HTMLCanvasElement): void {
  o._qsOriginalElement = c;
  o._renderCanvas = c;
  o.setElement?.(c);
  o.set({ width: c.width, height: c.height });
  o.setCoords?.();
}

export function createLayersStore() {
  return create<LayersState>()((set, get) => {
    const rowOf = (id: string | null) => (id ? get().layers.find((r) => r.id === id) : undefined);
    const stillOnCanvas = (api: CanvasApi | null, o: CanvasObject) => !!api?.getCanvas()?.getObjects().includes(o);
    const refreshRows = (api: CanvasApi) => get().handleObjectsChange(api.getObjects());
    const recordCanvasStep = (api: CanvasApi, label: string) => {
      api.setNextCanvasSaveLabel(label);
      api.saveSnapshot();
    };

    // Runs an asynchronous job on the active image; its result lands only if the user is still
    // on the same tab and the object is still on the canvas.
    const imageJob = async (
      kind: 'ai' | 'denoise',
      work: (o: CanvasObject, src: CanvasImageSource) => Promise<(api: CanvasApi) => void>,
      onError: (e: unknown) => void,
    ) => {
      const row = rowOf(get().activeLayerId);
      const api = ctx.getCanvasApi();
      if (!row || !api || row.object.type !== 'image') return;
      const src = sourceOf(row.object);
      if (!src) return;
      if (kind === 'ai') {
        if (aiJobRunning) return;
        aiJobRunning = true;
      }
      const tabId = ctx.getCurrentTabId();
      const body = typeof document !== 'undefined' ? document.body : null;
      const cursor = body?.style.cursor ?? '';
      if (body) body.style.cursor = 'wait';
      try {
        const land = await work(row.object, src);
        const nowApi = ctx.getCanvasApi();
        if (ctx.getCurrentTabId() !== tabId || !nowApi || !stillOnCanvas(nowApi, row.object)) return;
        land(nowApi);
      } catch (e) {
        onError(e);
      } finally {
        if (kind === 'ai') aiJobRunning = false;
        if (body) body.style.cursor = cursor;
      }
    };

    const aiMask = (source: 'subject' | 'background') => {
      // A fifth mask is refused rather than dropping one of the user's masks.
      const id = get().activeLayerId;
      if (id && (layerParams(id).masks ?? []).filter((m) => m.type !== 'ai').length >= 4) {
        showAlert(t('mask.limit'));
        return Promise.resolve();
      }
      return imageJob(
        'ai',
        async (o, src) => {
          const seg = await segmentForMask(src);
          return (api) => {
            const layerId = o.id as string;
            const mask = createAiMask(source, undefined, seg.modelId);
            api.registerAiMaskRuntime(layerId, mask.id, seg.alpha, seg.width, seg.height);
            ctx.paramStore.getState().setLayerParam(layerId, 'masks', masksWithAiMask(layerParams(layerId).masks, mask));
            api.setNextCanvasSaveLabel(t(source === 'subject' ? 'app.history.aiSubjectMask' : 'app.history.aiBackgroundMask'));
            api.applyFilters(o, layerParams(layerId));
            api.saveSnapshot();
            refreshRows(api);
            ctx.setCanUndo(true);
          };
        },
        (e) => {
          console.warn('AI mask selection failed:', e);
          showAlert(`${t('layer.menu.aiSelectionFailed')}: ${errorText(e)}`);
        },
      );
    };

    const cutout = () =>
      imageJob(
        'ai',
        async (_o, src) => {
          const seg = await segmentForMask(src);
          const result = cutOut(src, seg.alpha, seg.width, seg.height);
          return (api) => {
            replaceImagePixels(_o, result);
            api.reloadActiveImageInWebGL();
            recordCanvasStep(api, t('app.history.aiCutout'));
            ctx.setCanUndo(true);
          };
        },
        (e) => {
          console.warn('AI segmentation failed:', e);
          showAlert(`${t('app.history.aiCutout')} ${t('batch.failed')}: ${errorText(e)}`);
        },
      );

    const denoise = (strength: number, labelKey: string) =>
      imageJob(
        'denoise',
        async (_o, src) => {
          const px = readScaledPixels(src, SEGMENT_MAX_SIDE, 'high');
          const started = performance.now();
          console.info(`[denoise] start ${px.width}x${px.height} strength=${strength}`);
          const out = await invoke<number[] | Uint8Array>('magic_denoise_command', { pixels: px.rgba, width: px.width, height: px.height, strength });
          const bytes = out instanceof Uint8Array ? out : Uint8Array.from(out ?? []);
          if (bytes.length !== px.width * px.height * 4) throw new Error(`denoise returned ${bytes.length} bytes, expected ${px.width * px.height * 4}`);
          const small = canvasFromRgba(bytes, px.width, px.height);
          const full = drawScaled(small, px.sourceWidth, px.sourceHeight, 'high');
          console.info(`[denoise] done ${px.width}x${px.height} in ${Math.round(performance.now() - started)}ms`);
          return (api) => {
            replaceImagePixels(_o, full);
            api.reloadActiveImageInWebGL();
            recordCanvasStep(api, t(labelKey));
            ctx.setCanUndo(true);
          };
        },
        (e) => {
          console.warn('[denoise] failed:', e);
          showAlert(`${t('app.history.magicDenoise')} ${t('batch.failed')}: ${errorText(e)}`);
        },
      );

    const reorderBy = (api: CanvasApi, o: CanvasObject, step: 1 | -1) => {
      const list = api.getObjects();
      const i = list.indexOf(o);
      const j = i + step;
      if (i < 0 || j < 0 || j >= list.length) return;
      const next = list.slice();
      [next[i], next[j]] = [next[j], next[i]];
      api.setObjectsOrder(next);
    };

    return {
      layers: [],
      activeLayerId: null,
      contextMenu: null,

      setLayers: (v) => set({ layers: applyValue(v, get().layers) }),
      setActiveLayerId: (v) => set({ activeLayerId: applyValue(v, get().activeLayerId) }),
      setContextMenu: (v) => set({ contextMenu: applyValue(v, get().contextMenu) }),

      handleObjectsChange: (objects) => {
        const layers = buildLayerRows(objects ?? []);
        const api = ctx.getCanvasApi();
        const listed = (id: string | null | undefined) => !!id && layers.some((r) => r.id === id);
        const prev = get().activeLayerId;
        const selected = api?.getCanvas()?.getActiveObject()?.id;
        const activeLayerId = listed(prev) ? prev : listed(selected) ? (selected as string) : (layers[layers.length - 1]?.id ?? null);
        set({ layers, activeLayerId });
        if (api) {
          ctx.setCanUndo(api.canUndo());
          ctx.setCanRedo(api.canRedo());
        }
      },

      toggleLayerVisibility: (id) => {
        const row = rowOf(id);
        if (!row) return;
        const visible = !row.visible;
        row.object.set('visible', visible);
        set({ layers: get().layers.map((r) => (r.id === id ? { ...r, visible } : r)) });
        redraw(ctx.getCanvasApi());
      },

      handleReorder: (from, to) => {
        const list = get().layers.slice();
        if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return;
        const [moved] = list.splice(from, 1);
        list.splice(to, 0, moved);
        set({ layers: list });
        ctx.getCanvasApi()?.setObjectsOrder(list.map((r) => r.object));
      },

      handleFilterChange: (layerId, key, value) => {
        const before = ctx.paramStore.getState().perLayer[layerId];
        ctx.paramStore.getState().setLayerParam(layerId, key, value);
        // A change of the active layer's parameters has already been applied by the canvas's
        // follower of the parameter store: applying it again here would render each value twice.
        if (layerId === get().activeLayerId && ctx.paramStore.getState().perLayer[layerId] !== before && ctx.followsParams?.()) return;
        const row = rowOf(layerId);
        const api = ctx.getCanvasApi();
        if (row && api) api.applyFilters(row.object, layerParams(layerId));
      },

      handleFilterChangeCommitted: (layerId, key, value) => {
        ctx.paramStore.getState().setLayerParam(layerId, key, value);
        ctx.paramStore.getState().pushSnapshot(filterCommitLabel(key, value));
      },

      handleResetFilters: (layerId) => {
        const ps = ctx.paramStore.getState();
        ps.resetLayerParams(layerId);
        ps.resetGlobalParams();
        ctx.paramStore.getState().pushSnapshot(t('app.history.resetFilters'));
        const api = ctx.getCanvasApi();
        if (!api) return;
        api.setWebGLExposure(0);
        api.setCurves(null);
        api.setLevels({ ...DEFAULT_LEVELS });
        api.setHSL(JSON.parse(JSON.stringify(DEFAULT_HSL)));
        api.setShadowHighlight({ ...DEFAULT_SHADOW_HIGHLIGHT });
        api.setDevelop({ ...DEFAULT_DEVELOP });
        const row = rowOf(layerId);
        if (!row) return;
        if (!api.resetAdjustmentsToOriginal(row.object)) {
          api.applyFilters(row.object, freshLayerParams());
          api.requestBake();
        }
      },

      handleEffectsChange: (layerId, effects) => {
        const normalized = normalizeLayerEffects(effects);
        ctx.paramStore.getState().setLayerParam(layerId, 'effects', normalized);
        const row = rowOf(layerId);
        const lib = ctx.getCanvasLibrary();
        if (row && lib) applyLayerEffects(row.object, normalized, lib);
        ctx.paramStore.getState().pushSnapshot(t('app.history.adjustEffects'));
      },

      handlePropertyChange: (layerId, key, value, options) => {
        const row = rowOf(layerId);
        const api = ctx.getCanvasApi();
        if (!row) return;
        const o = row.object;
        if (key === 'width' || key === 'height') {
          const size = Number(o[key]) || 1;
          const scaleKey = key === 'width' ? 'scaleX' : 'scaleY';
          const scale = Number(o[scaleKey]) || 1;
          o.set(scaleKey, scale * (Number(value) / (size * scale)));
        } else {
          o.set(key, value);
        }
        o.setCoords?.();
        redraw(api);
        api?.requestBake();
        if (key === 'globalCompositeOperation') api?.setFabricCanvasBlendMode(String(value));
        if (key === 'opacity' || key === 'globalCompositeOperation') {
          set({
            layers: get().layers.map((r) =>
              r.id !== layerId ? r : key === 'opacity' ? { ...r, opacity: Math.round(Number(value) * 100) } : { ...r, blendMode: String(value) },
            ),
          });
        }
        if (options?.commit) api?.saveSnapshot();
      },

      handleLayerAction: async (action, payload) => {
        const row = rowOf(get().activeLayerId);
        const api = ctx.getCanvasApi();
        if (!row || !api) return;
        const o = row.object;
        const canvas = api.getCanvas();
        switch (action) {
          case 'rename': {
            const name = payload?.name?.trim();
            if (!name) return;
            o.set('customName', name);
            o.customName = name;
            set({ layers: get().layers.map((r) => (r.id === row.id ? { ...r, name } : r)) });
            api.saveSnapshot();
            return;
          }
          case 'duplicate': {
            if (!o.clone || !canvas) return;
            // The copy takes the layer's pristine source and its own copy of what is shown; the
            // develop settings stay on top of the source, never baked into it.
            const pristine = o.type === 'image' ? sourceOf(o) : null;
            const shown = o.type === 'image' ? currentPixelsOf(o) : null;
            const params = layerParams(row.id);
            o.clone((copy) => {
              delete copy.id;
              copy.set('id', undefined);
              if (pristine && shown) {
                const { width, height } = sourceSize(pristine);
                const own = makeCanvas(width, height);
                own.getContext('2d')?.drawImage(pristine, 0, 0);
                const view = makeCanvas(width, height);
                view.getContext('2d')?.drawImage(shown, 0, 0, width, height);
                copy._qsOriginalElement = own;
                copy._qsDevelopBase = own;
                copy._renderCanvas = view;
                copy.setElement?.(view);
                copy._originalElement = own;
              }
              copy.set({ left: (o.left ?? 0) + 20, top: (o.top ?? 0) + 20 });
              canvas.add(copy);
              if (pristine && copy.id) {
                const ps = ctx.paramStore.getState();
                for (const [k, v] of Object.entries(params)) ps.setLayerParam(copy.id as string, k, JSON.parse(JSON.stringify(v ?? null)));
                api.applyFilters(copy, layerParams(copy.id as string));
              }
              canvas.setActiveObject(copy);
              canvas.requestRenderAll();
              api.reloadActiveImageInWebGL();
            });
            return;
          }
          case 'lock':
          case 'unlock': {
            const locked = action === 'lock';
            o.set({ lockMovementX: locked, lockMovementY: locked, lockScalingX: locked, lockScalingY: locked, lockRotation: locked, selectable: !locked, evented: !locked });
            set({ layers: get().layers.map((r) => (r.id === row.id ? { ...r, locked } : r)) });
            redraw(api);
            api.saveSnapshot();
            return;
          }
          case 'hide':
          case 'show': {
            const visible = action === 'show';
            o.set('visible', visible);
            set({ layers: get().layers.map((r) => (r.id === row.id ? { ...r, visible } : r)) });
            redraw(api);
            api.saveSnapshot();
            return;
          }
          case 'bringForward':
            return reorderBy(api, o, 1);
          case 'sendBackward':
            return reorderBy(api, o, -1);
          case 'center': {
            if (!canvas) return;
            o.set({
              left: (canvas.getWidth() - (o.width ?? 0) * (o.scaleX ?? 1)) / 2,
              top: (canvas.getHeight() - (o.height ?? 0) * (o.scaleY ?? 1)) / 2,
            });
            o.setCoords?.();
            redraw(api);
            api.saveSnapshot();
            return;
          }
          case 'delete':
            canvas?.remove(o);
            canvas?.requestRenderAll();
            return;
          case 'subjectMask':
            return aiMask('subject');
          case 'backgroundMask':
            return aiMask('background');
          case 'segment':
          case 'cutout':
            return cutout();
          case 'denoise':
            return denoise(2, 'app.history.magicDenoise');
          case 'denoiseLight':
            return denoise(1, 'app.history.magicDenoiseLight');
          case 'denoiseStrong':
            return denoise(3, 'app.history.magicDenoiseStrong');
          default:
            console.warn('[layersStore] unknown layer action:', action);
        }
      },

      applyPreset: (preset) => {
        const row = rowOf(get().activeLayerId);
        if (!row) return;
        const ps = ctx.paramStore.getState();
        for (const k of PRESET_KEYS) ps.setLayerParam(row.id, k, preset[k]);
        ctx.paramStore.getState().pushSnapshot(`${t('app.history.applyPreset')}: ${preset.nameKey ? t(preset.nameKey) : preset.name}`);
        ctx.getCanvasApi()?.applyFilters(row.object, layerParams(row.id));
      },

      clearLayers: () => set({ layers: [], activeLayerId: null, contextMenu: null }),

      rebuildAiMask: async (layerId, maskId) => {
        const row = rowOf(layerId);
        const api = ctx.getCanvasApi();
        const masks = layerParams(layerId).masks ?? [];
        const mask = masks.find((m) => m.id === maskId && m.type === 'ai');
        const src = row && row.object.type === 'image' ? sourceOf(row.object) : null;
        if (!row || !api || !mask || !src || aiJobRunning) return false;
        aiJobRunning = true;
        const tabId = ctx.getCurrentTabId();
        try {
          const seg = await segmentForMask(src);
          const nowApi = ctx.getCanvasApi();
          if (ctx.getCurrentTabId() !== tabId || !nowApi || !stillOnCanvas(nowApi, row.object)) return false;
          nowApi.clearAiMaskRuntime(layerId, maskId);
          nowApi.registerAiMaskRuntime(layerId, maskId, seg.alpha, seg.width, seg.height);
          const next = (layerParams(layerId).masks ?? []).map((m) => (m.id === maskId ? { ...m, modelId: seg.modelId } : m));
          ctx.paramStore.getState().setLayerParam(layerId, 'masks', next);
          nowApi.setNextCanvasSaveLabel(t('app.history.rebuildAiMask'));
          nowApi.applyFilters(row.object, layerParams(layerId));
          nowApi.saveSnapshot();
          return true;
        } catch (e) {
          console.warn('AI mask rebuild failed:', e);
          throw e;
        } finally {
          aiJobRunning = false;
        }
      },
    };
  });
}

export const useLayersStore = createLayersStore();
export type LayersStore = ReturnType<typeof createLayersStore>;
