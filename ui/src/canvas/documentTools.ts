// Tool installation of a canvas document: the drawing tools, the retouch tools with their hooks,
// painting a paint mask, and cutting a layer to the crop frame.
import { fabric } from 'fabric';
import type { CanvasDocumentProps, CanvasObject } from './canvasApi';
import type { CanvasHistory } from './canvasHistory';
import { isImage, type DevelopBridge, type ImageObject } from './developBridge';
import type { DocumentInstance } from './documentInstance';
import { installDrawingTool } from './drawingTools';
import type { IdPrefix } from './ids';
import { isPageObject, naturalSize, type PixelSource } from './serialize';
import type { Viewport } from './zoom';
import { useParamStore } from '../develop/paramStore';
import { freshLayerParams, newMaskId, type LayerParams, type LocalMask } from '../develop/layerParams';
import { cropAlpha, cropMaskGeometry, type CropBox } from './cropMasks';
import { paintMaskKey, peekWaitingMask } from './paintMaskStore';
import { installRetouchTool, type RetouchContext, type StoredSource } from '../retouch/retouchTools';
import { useRetouchSources, type SourceTool } from '../retouch/sourceStore';
import { brushRadius, imageLocalPoint } from '../retouch/brush';
import { beginStroke, endStroke, extendStroke, newEntry, syncRevision, type MaskRect, type PaintMaskEntry, type PaintStroke } from '../retouch/paintMask';

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;

export interface ToolsHost {
  inst: DocumentInstance;
  props(): CanvasDocumentProps;
  bridge: DevelopBridge;
  objects(): FabricObject[];
  userObjects(): CanvasObject[];
  reportObjects(): void;
  snapshotNow(): void;
  snapshotAfterFrame(): void;
  history(): CanvasHistory;
  newId(prefix: IdPrefix): string;
  currentZoom(): number;
  setZoom(percent: number, x?: number, y?: number): number;
  setViewport(vt: Viewport, zoom: number): void;
}

export function createDocumentTools(host: ToolsHost) {
  const { inst, props, bridge, objects, userObjects, reportObjects, snapshotNow, snapshotAfterFrame, history, newId, currentZoom, setZoom, setViewport } = host;
  const paramStore = () => useParamStore.getState();

  const layerParamsOf = (id: string): LayerParams => (paramStore().perLayer[id] as LayerParams | undefined) ?? freshLayerParams();

  function findImageAt(p: { x: number; y: number }): ImageObject | null {
    const c = inst.canvas;
    if (!c) return null;
    const usable = (o: unknown): o is ImageObject => isImage(o) && !!o._renderCanvas && o.visible !== false;
    const contains = (o: ImageObject) => {
      const q = imageLocalPoint(o, p);
      return q.x >= 0 && q.y >= 0 && q.x < (o.width ?? 0) && q.y < (o.height ?? 0);
    };
    const id = props().activeLayerId;
    const byId = id ? objects().find((o) => o.id === id) : undefined;
    const order = [byId, c.getActiveObject(), ...objects().slice().reverse()];
    for (const o of order) if (usable(o) && contains(o)) return o;
    const all = objects().filter(usable);
    return all.length === 1 ? (all[0] as ImageObject) : null;
  }

  // The stored clone and healing sources belong to the document they were set in; the tool bar
  // hears whether the pane's document has one.
  const documentKey = () => history().owner ?? null;
  const paneKey = () => props().paneId ?? '__pane_0';
  const sourceRef = (held: { current: StoredSource | null }, tool: SourceTool) => ({
    get current() {
      return held.current;
    },
    set current(v: StoredSource | null) {
      held.current = v;
      useRetouchSources.getState().setSourceSet(paneKey(), tool, !!v);
    },
  });
  const cloneSourceRef = sourceRef(inst.cloneSource, 'stamp');
  const healSourceRef = sourceRef(inst.healSource, 'healing');
  function dropRetouchSources(): void {
    cloneSourceRef.current = null;
    healSourceRef.current = null;
  }

  const retouch: RetouchContext = {
    get canvas() {
      return inst.canvas!;
    },
    brushSizeRef: { get current() { return props().brushSize; } },
    warpStrengthRef: { get current() { return props().warpStrength; } },
    brushColorRef: { get current() { return props().brushColor; } },
    cloneStampSourceRef: cloneSourceRef,
    healSourceRef,
    documentKey,
    findRetouchImageAt: (p) => {
      // A stroke reads and writes the whole render canvas: it must hold the layer's filters.
      bridge.settlePixels();
      return findImageAt(p);
    },
    findImageById: (id) => (objects().find((o) => o.id === id && isImage(o)) as ImageObject | undefined) ?? null,
    markRetouchChanged: (o, opts) => bridge.markRetouchChanged(o as ImageObject, opts?.reloadWebGL ?? true, opts),
    commitRetouchSource(o, pristine) {
      history().pixelRevision++;
      bridge.commitPristine(o as ImageObject, pristine);
    },
    // The history entry copies the whole layer: it is taken after the release's frame.
    notifyRetouchCommitted() {
      snapshotAfterFrame();
      reportObjects();
    },
    // A snapshot still to run would read the copy while the stroke paints it: then a copy.
    workingCopy: (o) => (history().savePending ? null : bridge.retouchWork(o as ImageObject)),
    strokeStarts() {
      bridge.flushRetouchFollow();
      if (inst.snapshotTimer !== null) snapshotNow();
      bridge.strokeBegins();
    },
    strokeEnds: () => bridge.strokeEnds(),
    isPageObject,
    getUserObjects: () => userObjects(),
    saveSnapshot: () => snapshotNow(),
    onObjectsChange: () => reportObjects(),
  };

  const drawingHost = () => ({
    canvas: inst.canvas!,
    brushColor: () => props().brushColor,
    brushSize: () => props().brushSize,
    textOptions: () => props().textOptions,
    newId: (prefix: 'layer') => newId(prefix),
    snapshot: () => snapshotNow(),
    cancelScheduledSnapshot() {
      if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
      inst.snapshotTimer = null;
    },
    flushScheduledSnapshot() {
      if (inst.snapshotTimer !== null) snapshotNow();
    },
    reportObjects,
    zoomPercent: () => currentZoom(),
    setZoom: (p: number, x: number, y: number) => setZoom(p, x, y),
    setViewport: (vt: Viewport, zoom: number) => setViewport(vt, zoom),
    setCrop(frame: fabric.Rect | null) {
      if (!frame) {
        inst.renderer?.clearCrop();
        return;
      }
      // The renderer's crop is in screen units: through the viewport transform.
      const vt = (inst.canvas?.viewportTransform ?? [1, 0, 0, 1, 0, 0]) as Viewport;
      const b = cropBox(frame);
      inst.renderer?.setCrop({ left: b.left * vt[0] + vt[4], top: b.top * vt[3] + vt[5], width: b.width * vt[0], height: b.height * vt[3] });
    },
    onCropActiveChange: (active: boolean) => props().onCropActiveChange?.(active),
  });

  // Painting the target paint mask. Each dab brings only its region of the layer up to date; when
  // that cannot be done the layer's filters run again, at most once per 80 ms.
  function paintMaskTool(): () => void {
    const c = inst.canvas!;
    let active: { stroke: PaintStroke; entry: PaintMaskEntry; o: ImageObject; layerId: string; maskId: string; behind: boolean } | null = null;
    let lastApply = -Infinity;
    const selection = c.selection;
    const target = () => {
      const t = props().paintMaskTarget;
      if (!t?.maskId) return null;
      const layerId = t.layerId || props().activeLayerId || '';
      const o = objects().find((x) => x.id === layerId);
      if (!isImage(o)) return null;
      const mask = (layerParamsOf(layerId).masks ?? []).find((m) => m.id === t.maskId && m.type === 'paint');
      if (!mask) return null;
      const [w, h] = naturalSize((o._qsOriginalElement ?? o.getElement()) as PixelSource);
      const key = `${layerId}:${mask.id}`;
      let entry = inst.masks.get(key) as PaintMaskEntry | undefined;
      if (!entry || !Array.isArray(entry.strokes) || entry.data.length !== Math.max(1, w) * Math.max(1, h)) {
        entry = newEntry(w, h, null, 0);
        inst.masks.set(key, entry);
      }
      syncRevision(entry, mask.paintedRev ?? 0);
      return { o, layerId, mask, entry, mode: t.mode === 'erase' ? ('erase' as const) : ('add' as const) };
    };
    // The region a dab changed, into the layer; a stroke that once could not do so catches up
    // with the whole filter chain (throttled) and again at its release.
    const follow = (a: NonNullable<typeof active>, changed: MaskRect | null) => {
      if (!a.behind && bridge.paintMaskRegion(a.o, layerParamsOf(a.layerId), a.maskId, changed)) return;
      a.behind = true;
      const now = performance.now();
      if (now - lastApply < 80) return;
      lastApply = now;
      bridge.applyFilters(a.o, layerParamsOf(a.layerId));
      // The whole chain ran with the mask as it is: the next dabs can go by region again.
      a.behind = false;
    };
    const down = (e: fabric.IEvent<MouseEvent>) => {
      if (e.e.button !== 0) return;
      const t = target();
      if (!t) return;
      // A layer shown at screen size for a change takes its whole pixels first: the stroke's
      // dabs then go by region.
      bridge.settlePixels(t.o);
      const p = imageLocalPoint(t.o, c.getPointer(e.e));
      // The options' brush size in screen pixels, as the retouch brushes take it.
      const radius = brushRadius(props().brushSize, t.o.scaleX, 1);
      const { stroke, changed } = beginStroke(t.entry, t.mask.paintedRev ?? 0, t.mode, radius, p);
      active = { stroke, entry: t.entry, o: t.o, layerId: t.layerId, maskId: t.mask.id, behind: false };
      // Selection stays as it is: the mask's layer must stay the active layer, which the
      // committed mask list is reported for.
      c.selection = false;
      follow(active, changed);
      c.requestRenderAll();
    };
    const move = (e: fabric.IEvent<MouseEvent>) => {
      if (!active) return;
      follow(active, extendStroke(active.entry, active.stroke, imageLocalPoint(active.o, c.getPointer(e.e))));
    };
    const up = () => {
      if (!active) return;
      const a = active;
      active = null;
      const rev = endStroke(a.entry, a.stroke);
      const masks = (layerParamsOf(a.layerId).masks ?? []).map((m) => (m.id === a.maskId ? { ...m, paintedRev: rev } : m));
      c.selection = selection;
      c.requestRenderAll();
      const params = { ...layerParamsOf(a.layerId), masks };
      if (a.behind) bridge.applyFilters(a.o, params);
      bridge.paintMaskSettled(a.o, params);
      // The mask lists are reported for the active layer: the painted layer is it.
      if (props().activeLayerId !== a.layerId) props().onActiveLayerChange?.(a.layerId);
      props().onMasksChange?.(masks);
      props().onMasksChangeCommitted?.(masks);
    };
    const list: [string, (e: fabric.IEvent<MouseEvent>) => void][] = [['mouse:down', down], ['mouse:move', move], ['mouse:up', up]];
    c.skipTargetFind = true;
    // A press finds no target, which would clear the selection: the mask's layer stays the
    // active layer (and its mask card stays open) while painting.
    const clears = c as unknown as { _shouldClearSelection: unknown };
    const ownClear = Object.prototype.hasOwnProperty.call(clears, '_shouldClearSelection') ? clears._shouldClearSelection : undefined;
    clears._shouldClearSelection = () => false;
    for (const [n, h] of list) c.on(n, h as never);
    return () => {
      for (const [n, h] of list) c.off(n, h as never);
      if (ownClear === undefined) delete (clears as Partial<typeof clears>)._shouldClearSelection;
      else clears._shouldClearSelection = ownClear;
      c.skipTargetFind = false;
      c.selection = selection;
    };
  }

  function installTool(): void {
    inst.uninstallTool?.();
    inst.uninstallTool = null;
    const c = inst.canvas;
    if (!c) return;
    const tool = props().tool ?? 'select';
    try {
      c.isDrawingMode = false;
      if (tool === 'mask-paint') inst.uninstallTool = paintMaskTool();
      else inst.uninstallTool = installDrawingTool(tool, drawingHost(), inst.crop) ?? installRetouchTool(tool, retouch);
    } catch (e) {
      console.warn('[tools] install failed:', tool, e);
    }
    c.requestRenderAll();
  }

  function cropBox(frame: fabric.Rect) {
    return { left: frame.left ?? 0, top: frame.top ?? 0, width: (frame.width ?? 0) * (frame.scaleX ?? 1), height: (frame.height ?? 0) * (frame.scaleY ?? 1) };
  }

  // The layer's masks on its cropped source: geometry remapped, rasters cut to the box (under new
  // mask ids, so the uncropped rasters stay for undo).
  function cropLayerMasks(layerId: string, W: number, H: number, box: CropBox): LocalMask[] | null {
    const masks = layerParamsOf(layerId).masks ?? [];
    if (!masks.length) return null;
    return masks.map((m) => {
      if (m.type === 'linear' || m.type === 'radial') return cropMaskGeometry(m, W, H, box);
      if (m.type !== 'paint' && m.type !== 'ai') return m;
      let e = inst.masks.get(`${layerId}:${m.id}`) as PaintMaskEntry | undefined;
      if (m.type === 'paint') {
        if (e && Array.isArray(e.strokes)) syncRevision(e, m.paintedRev ?? 0);
        else e = peekWaitingMask(m.paintedAlphaRef || paintMaskKey(layerId, m.id)) as PaintMaskEntry | undefined;
      }
      if (!e?.data || !(e.width > 0) || !(e.height > 0)) return m;
      const data = cropAlpha(e.data, e.width, e.height, W, H, box);
      const id = newMaskId(m.type);
      if (m.type === 'ai') {
        inst.masks.set(`${layerId}:${id}`, { data, width: box.w, height: box.h });
        return { ...m, id };
      }
      inst.masks.set(`${layerId}:${id}`, newEntry(box.w, box.h, data, m.paintedRev ?? 0));
      return { ...m, id, paintedAlphaRef: paintMaskKey(layerId, id) };
    });
  }

  // Cuts the target image to the crop frame from its own pixels at full resolution; every
  // other layer and the page stay.
  function applyCrop(): boolean {
    const c = inst.canvas;
    const frame = inst.crop.frame;
    if (!c || !frame) return false;
    try {
      const box = cropBox(frame);
      const active = c.getActiveObject();
      const target = (isImage(active) ? active : null) ?? bridge.targetImage();
      if (!target) {
        console.warn('applyCrop: no image layer to crop');
        return false;
      }
      const sx = target.scaleX || 1;
      const sy = target.scaleY || 1;
      const pristine = (target._qsOriginalElement ?? target.getElement()) as PixelSource;
      const [w, h] = naturalSize(pristine);
      const x0 = Math.max(0, Math.floor((box.left - (target.left ?? 0)) / sx));
      const y0 = Math.max(0, Math.floor((box.top - (target.top ?? 0)) / sy));
      const x1 = Math.min(w, Math.ceil((box.left + box.width - (target.left ?? 0)) / sx));
      const y1 = Math.min(h, Math.ceil((box.top + box.height - (target.top ?? 0)) / sy));
      if (x1 - x0 < 1 || y1 - y0 < 1) {
        console.warn('applyCrop: the crop frame does not cover the image');
        return false;
      }
      const cut = document.createElement('canvas');
      cut.width = x1 - x0;
      cut.height = y1 - y0;
      cut.getContext('2d')!.drawImage(pristine as CanvasImageSource, x0, y0, cut.width, cut.height, 0, 0, cut.width, cut.height);
      const img = new fabric.Image(cut as unknown as HTMLImageElement) as unknown as ImageObject;
      const keep = ['id', 'customName', 'globalCompositeOperation', 'opacity', 'visible', 'angle'] as const;
      for (const k of keep) if ((target as Json)[k] !== undefined) (img as Json)[k] = (target as Json)[k];
      img.set({ left: (target.left ?? 0) + x0 * sx, top: (target.top ?? 0) + y0 * sy, scaleX: sx, scaleY: sy, selectable: true, globalCompositeOperation: target.globalCompositeOperation });
      const index = objects().indexOf(target as unknown as FabricObject);
      const layerId = typeof target.id === 'string' ? target.id : null;
      const masks = layerId ? cropLayerMasks(layerId, w, h, { x: x0, y: y0, w: cut.width, h: cut.height }) : null;
      history().pixelRevision++;
      bridge.setPristine(img, cut);
      void bridge.prepareRenderCanvas(img, 'applyCrop').then((prepared) => {
        if (!prepared) return;
        const h0 = history();
        h0.suspended = true;
        try {
          c.remove(target);
          c.remove(frame);
          c.insertAt(img, Math.max(0, index), false);
        } finally {
          h0.suspended = false;
        }
        inst.crop.frame = null;
        c.setActiveObject(img);
        c.requestRenderAll();
        inst.renderer?.clearCrop();
        props().onCropActiveChange?.(false);
        if (layerId && masks) paramStore().setLayerParam(layerId, 'masks', masks);
        const id = img.id as string | undefined;
        if (id) bridge.applyFilters(img, layerParamsOf(id));
        snapshotNow();
        bridge.loadIntoRenderer(img, 'sync', prepared).catch((e) => console.warn('applyCrop WebGL load failed:', e));
        reportObjects();
      }).catch((e) => console.warn('applyCrop failed', e));
      return true;
    } catch (e) {
      console.warn('applyCrop failed', e);
      return false;
    }
  }

  return { layerParamsOf, installTool, applyCrop, findImageAt, dropRetouchSources };
}
