// The canvas document of one pane: a fabric.js canvas of layer objects over the WebGL canvas the
// develop renderer draws into, a compare canvas and the rulers. It keeps the document's snapshot
// history and view, and hands out the canvas API through its ref.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { fabric } from 'fabric';
import { t } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { createDevelopRenderer, type DevelopRendererApi, type PyramidMeta as RendererPyramidMeta } from '../develop/renderer/DevelopRenderer';
import { buildCurvesTable, type Curves } from '../develop/tone/curves';
import { Rulers } from '../shell/Rulers';
import { useRulerStore } from '../stores/rulerStore';
import type { CanvasApi, CanvasDocumentProps, CanvasHistoryArchive, CanvasObject, MaskRuntimeEntry } from './canvasApi';
import { isImageBitmap, releaseBitmap, retainList } from './bitmapRefs';
import { CanvasHistory } from './canvasHistory';
import { createDevelopBridge, isImage, type BelowSettings, type ImageObject } from './developBridge';
import { appendArchive, hasArchive } from './historyArchive';
import { backgroundId, objectId, stackId as makeStackId, type IdPrefix } from './ids';
import { encodePaintMaskPng, peekPendingMask, peekWaitingMask, putPendingMasks, remapPaintMaskKeys } from './paintMaskStore';
import {
  captureCompact,
  dataUrlForm,
  documentJSON,
  drawToCanvas,
  isPageObject,
  isPlaceholder,
  keepUnloadableImages,
  materialize,
  naturalSize,
  sanitizeDocument,
  type PixelSource,
} from './serialize';
import { zoomAbout, zoomInPercent, zoomOutPercent, type Viewport } from './zoom';
import { followPaneSize, screenBox, type ViewState } from './paneFollow';
import { installDrawingTool, isCropFrame } from './drawingTools';
import { installRetouchTool, type RetouchContext, type StoredSource } from '../retouch/retouchTools';
import { imageLocalPoint } from '../retouch/brush';
import { beginStroke, endStroke, extendStroke, newEntry, syncRevision, type PaintMaskEntry, type PaintStroke } from '../retouch/paintMask';
import { DEFAULT_DEVELOP, DEFAULT_LEVELS } from '../develop/toneDefaults';
import { freshLayerParams, type LayerParams, type LocalMask } from '../develop/layerParams';
import { normaliseTextOptions } from './textOptions';
import { MaskOverlay } from '../develop/filters/MaskOverlay';
import './canvas.css';

const UI_FONT = '-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif';
const SNAPSHOT_DEBOUNCE_MS = 200;
const BLEND_MODES = new Set(['normal', 'multiply', 'screen', 'overlay', 'darken', 'lighten', 'color-dodge', 'color-burn', 'hard-light', 'soft-light', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity']);

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;

export { normaliseTextOptions };

// The page background: locked in place, never selected, at the bottom.
export function lockPageObject(o: FabricObject): void {
  o.set({
    selectable: false,
    evented: false,
    hasControls: false,
    hasBorders: false,
    lockMovementX: true,
    lockMovementY: true,
    lockScalingX: true,
    lockScalingY: true,
    lockRotation: true,
    hoverCursor: 'default',
  });
}

// Every key of `neutral` has the same number in `v` (missing counts as neutral).
function sameNumbers(v: unknown, neutral: Readonly<Record<string, number>>): boolean {
  const o = (v ?? {}) as Record<string, unknown>;
  return Object.entries(neutral).every(([k, n]) => o[k] === undefined || Number(o[k]) === n);
}

function typeTag(v: unknown): string {
  return Object.prototype.toString.call(v);
}

function decodeString(src: string): Promise<HTMLImageElement> {
  const head = src.slice(0, 80);
  return new Promise((resolve, reject) => {
    const img = new Image();
    const timer = setTimeout(() => reject(new Error(`[addImage] image decode timed out for ${head}`)), 8000);
    img.onload = () => {
      clearTimeout(timer);
      resolve(img);
    };
    img.onerror = () => {
      clearTimeout(timer);
      reject(new Error(`[addImage] image decode failed for ${head}`));
    };
    img.src = src;
  });
}

async function decodeSource(source: unknown): Promise<PixelSource> {
  if (typeof HTMLImageElement !== 'undefined' && source instanceof HTMLImageElement) {
    if (source.naturalWidth > 0) return source;
    await new Promise<void>((resolve, reject) => {
      source.addEventListener('load', () => resolve(), { once: true });
      source.addEventListener('error', () => reject(new Error('HTMLImageElement failed to decode')), { once: true });
    });
    return source;
  }
  if ((typeof HTMLCanvasElement !== 'undefined' && source instanceof HTMLCanvasElement) || isImageBitmap(source)) {
    try {
      return await createImageBitmap(source as ImageBitmapSource);
    } catch {
      try {
        const c = source as HTMLCanvasElement | ImageBitmap;
        const url = drawToCanvas(c, c.width, c.height).toDataURL('image/png');
        return await decodeString(url);
      } catch {
        throw new Error('Canvas source failed to decode');
      }
    }
  }
  if (typeof source === 'string') return decodeString(source);
  throw new Error(`Unsupported addImage source: ${typeTag(source)}`);
}

export const CanvasDocument = forwardRef<CanvasApi, CanvasDocumentProps>(function CanvasDocument(props, ref) {
  const propsRef = useRef(props);
  propsRef.current = props;
  const containerRef = useRef<HTMLDivElement>(null);
  const glRef = useRef<HTMLCanvasElement>(null);
  const fabricHostRef = useRef<HTMLDivElement>(null);
  const compareRef = useRef<HTMLCanvasElement>(null);
  const [view, setView] = useState({ vt: [1, 0, 0, 1, 0, 0] as Viewport, zoom: 100, width: 0, height: 0, counter: 0 });

  // Everything the API works on lives in one mutable record for the instance.
  const inst = useRef<{
    canvas: fabric.Canvas | null;
    renderer: DevelopRendererApi | null;
    placeholder: fabric.Object | null;
    counter: number;
    history: CanvasHistory | null;
    snapshotTimer: ReturnType<typeof setTimeout> | null;
    masks: Map<string, MaskRuntimeEntry>;
    compareRequest: number;
    ratio: number;
    idPrefixOverride: IdPrefix | null;
    lastCurves: string | undefined;
    uninstallTool: (() => void) | null;
    crop: { frame: fabric.Rect | null };
    cloneSource: { current: StoredSource | null };
    healSource: { current: StoredSource | null };
    jumpInFlight: boolean;
    queuedJump: { index: number; settled: (() => void)[] } | null;
    comparing: boolean;
    compareKey: unknown;
    other: Record<string, boolean>;
    fit: ViewState['fit'];
    fitZoomSet: number;
  }>({
    canvas: null,
    renderer: null,
    placeholder: null,
    counter: 0,
    history: null,
    snapshotTimer: null,
    masks: new Map(),
    compareRequest: 0,
    ratio: 1,
    idPrefixOverride: null,
    lastCurves: undefined,
    uninstallTool: null,
    crop: { frame: null },
    cloneSource: { current: null },
    healSource: { current: null },
    jumpInFlight: false,
    queuedJump: null,
    comparing: false,
    compareKey: undefined,
    other: {},
    fit: null,
    fitZoomSet: 100,
  }).current;

  const apiRef = useRef<CanvasApi | null>(null);
  if (!apiRef.current) apiRef.current = buildApi();
  useImperativeHandle(ref, () => apiRef.current!, []);

  function buildApi(): CanvasApi {
    const paneId = () => propsRef.current.paneId;
    const nextN = () => ++inst.counter;
    const newId = (prefix: IdPrefix) => objectId(prefix, paneId(), nextN());
    const objects = (): FabricObject[] => (inst.canvas?.getObjects() as FabricObject[]) ?? [];
    const userObjects = () => objects().filter((o) => !isPlaceholder(o) && !isPageObject(o) && !isCropFrame(o)) as unknown as CanvasObject[];
    const reportObjects = () => propsRef.current.onObjectsChange?.(userObjects());
    const history = (): CanvasHistory => inst.history!;
    const restoring = () => !!inst.history?.restoring;

    const bridge = createDevelopBridge({
      canvas: () => inst.canvas,
      renderer: () => inst.renderer,
      webglCanvas: () => glRef.current,
      activeLayerId: () => propsRef.current.activeLayerId ?? null,
      isPageObject,
      masks: () => inst.masks,
      layerParams: (id) => (useParamStore.getState().perLayer[id] as LayerParams | undefined) ?? null,
      belowScope: () => useParamStore.getState().global as unknown as BelowSettings,
    });

    const historyHost = {
      canSnapshot: () => !!inst.canvas && !inst.history?.restoring && !inst.history?.suspended && !inst.jumpInFlight && !inst.comparing,
      capture: () => captureCompact(inst.canvas!, (o, b) => bridge.setPristine(o as unknown as ImageObject, b)),
      onUnifiedHistory: (s: Parameters<NonNullable<CanvasDocumentProps['onUnifiedHistory']>>[0]) => propsRef.current.onUnifiedHistory?.(s),
      onHistoryChange: (u: boolean, r: boolean) => propsRef.current.onHistoryChange?.(u, r),
      onParamCanvasSave: (label?: string) => propsRef.current.onParamCanvasSave?.(label),
      onPruned: (tabId: string | null, overflow: number) => useParamStore.getState().rebaseLayerStateHandlesAfterPrune({ tabId, overflow }),
    };
    inst.history = new CanvasHistory(historyHost);

    const snapshotNow = () => {
      if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
      inst.snapshotTimer = null;
      void history().snapshot();
    };
    const scheduleSnapshot = () => {
      if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
      inst.snapshotTimer = setTimeout(() => {
        inst.snapshotTimer = null;
        void history().snapshot();
      }, SNAPSHOT_DEBOUNCE_MS);
    };

    const centre = () => [inst.canvas?.getWidth() ?? 800, inst.canvas?.getHeight() ?? 600].map((v) => v / 2) as [number, number];

    function addPlaceholder(): void {
      const c = inst.canvas;
      if (!c) return;
      const [cx, cy] = centre();
      const p = new fabric.Text(t('canvas.placeholder'), {
        left: cx,
        top: cy,
        originX: 'center',
        originY: 'center',
        fontSize: 16,
        fill: '#4b4b57',
        fontFamily: UI_FONT,
        selectable: false,
        evented: false,
        excludeFromExport: true,
      });
      (p as unknown as Json)._qsPlaceholder = true;
      inst.placeholder = p;
      c.add(p);
    }
    function removePlaceholder(): void {
      if (inst.placeholder && inst.canvas) inst.canvas.remove(inst.placeholder);
      inst.placeholder = null;
    }

    // Live layers let go of the bitmaps they hold before the document is replaced.
    function releaseLiveLayers(): void {
      const visit = (o: FabricObject) => {
        if (isImage(o) && isImageBitmap(o._qsOriginalElement)) {
          releaseBitmap(o._qsOriginalElement);
          o._qsOriginalElement = null;
        }
        for (const k of ((o as unknown as { _objects?: FabricObject[] })._objects ?? [])) visit(k);
      };
      objects().forEach(visit);
    }

    function relockPageObjects(): void {
      const c = inst.canvas;
      if (!c) return;
      for (const o of objects()) {
        if (!isPageObject(o)) continue;
        lockPageObject(o);
        c.sendToBack(o);
      }
    }

    const paramStore = () => useParamStore.getState();

    // Images just loaded (by a jump, a restore or a document load) become layers again.
    function initLoadedImages(tag: string, prepWarn: string, reloadWarn: string): Promise<void>[] {
      const jobs: Promise<void>[] = [];
      for (const o of objects()) {
        if (!isImage(o)) continue;
        const el = o.getElement() as PixelSource | null;
        if (!el) continue;
        o._qsOriginalElement = null;
        bridge.setPristine(o, el);
        bridge.dropBaseCopies(o);
        jobs.push(
          bridge
            .prepareRenderCanvas(o, tag)
            .then(
              (prepared) => {
                if (!prepared) return;
                return bridge.loadIntoRenderer(o, 'bake', prepared).catch((e) => console.warn(reloadWarn, e));
              },
              (e) => console.warn(prepWarn, e),
            )
            .catch((e) => console.warn(prepWarn, e)),
        );
      }
      return jobs;
    }

    function loadJSON(json: Json): Promise<void> {
      return new Promise((resolve) => inst.canvas!.loadFromJSON(json, () => resolve()));
    }

    // Loads snapshot `i` of the history (jumps and archive restores).
    async function loadSnapshot(i: number, warn: { materialize: string; prep: string; reload: string; settled: string }, onSettled?: () => void, callerFinishes = false): Promise<void> {
      const h = history();
      let urls: string[] = [];
      try {
        const m = await materialize(h.stack[i], h.bitmaps[i] ?? []);
        urls = m.urls;
        releaseLiveLayers();
        await loadJSON(m.json);
      } catch (e) {
        urls.forEach((u) => URL.revokeObjectURL(u));
        throw Object.assign(new Error(warn.materialize), { cause: e });
      }
      inst.placeholder = null;
      relockPageObjects();
      inst.canvas?.requestRenderAll();
      const jobs = initLoadedImages('historyJump', warn.prep, warn.reload);
      await Promise.allSettled(jobs);
      urls.forEach((u) => URL.revokeObjectURL(u));
      if (callerFinishes) return;
      h.restoring = false;
      reportObjects();
      propsRef.current.onHistoryChange?.(h.canUndo(), h.canRedo());
      propsRef.current.onUnifiedHistory?.(h.state());
      try {
        onSettled?.();
      } catch (e) {
        console.warn(warn.settled, e);
      }
    }

    // One history load at a time: a jump asked for while another loads replaces any jump still
    // waiting, and `restoring` stays set until the latest load ends.
    function jump(i: number, onSettled?: () => void): void {
      const h = history();
      if (inst.jumpInFlight) {
        const settled = [...(inst.queuedJump?.settled ?? [])];
        if (onSettled) settled.push(onSettled);
        inst.queuedJump = { index: i, settled };
        h.index = i;
        return;
      }
      const old = h.index;
      h.index = i;
      h.restoring = true;
      if (!h.stack[i]) {
        h.index = old;
        h.restoring = false;
        onSettled?.();
        return;
      }
      // A snapshot still running belongs to the document before the jump.
      h.generation++;
      if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
      inst.snapshotTimer = null;
      bridge.cancelBake();
      inst.jumpInFlight = true;
      const next = () => {
        inst.jumpInFlight = false;
        const q = inst.queuedJump;
        inst.queuedJump = null;
        if (q && q.index !== i) {
          h.index = i;
          jump(q.index, () => q.settled.forEach((f) => f()));
          return;
        }
        h.index = i;
        h.restoring = false;
        h.recordedRevision = h.pixelRevision;
        reportObjects();
        propsRef.current.onHistoryChange?.(h.canUndo(), h.canRedo());
        propsRef.current.onUnifiedHistory?.(h.state());
        for (const f of [onSettled, ...(q?.settled ?? [])]) {
          try {
            f?.();
          } catch (e) {
            console.warn('[T-131] jumpToHistory onSettled failed:', e);
          }
        }
      };
      loadSnapshot(i, {
        materialize: 'undo/redo materialize failed',
        prep: 'history jump prepareRenderCanvas failed:',
        reload: 'history jump WebGL reload failed:',
        settled: '[T-131] jumpToHistory onSettled failed:',
      }, undefined, true).then(next, (e) => {
        console.warn('undo/redo materialize failed', e);
        const q = inst.queuedJump;
        if (!q) {
          inst.jumpInFlight = false;
          h.index = old;
          h.restoring = false;
          onSettled?.();
          return;
        }
        next();
      });
    }

    function activeImage(): ImageObject | null {
      const a = inst.canvas?.getActiveObject();
      return isImage(a) ? a : null;
    }

    // Which develop groups other than exposure are off their neutral values; the bridge's CPU
    // exposure path only stands in for a bake while none is.
    function noteGroup(group: string, neutral: boolean): void {
      inst.other[group] = !neutral;
      bridge.noteOtherSettings(!Object.values(inst.other).some(Boolean));
    }

    function afterDevelopSetter(group?: string, neutral?: boolean): void {
      if (group) noteGroup(group, !!neutral);
      if (!inst.renderer?.isPyramidMode()) bridge.requestBake();
    }

    function setViewport(vt: Viewport, zoom: number): void {
      const c = inst.canvas;
      if (!c) return;
      c.setViewportTransform([...vt]);
      (c as unknown as Json)._lastZoomPercent = zoom;
      c.requestRenderAll();
      inst.renderer?.setViewportTransform([...vt]);
    }

    // The view keeps its centre and a fitted document as the pane changes size.
    function followPane(from: { width: number; height: number }, to: { width: number; height: number }): void {
      const c = inst.canvas;
      if (!c) return;
      const zoom = currentZoom();
      // A zoom of the user's own since the last follow ends the remembered fit.
      if (inst.fit !== null && zoom !== inst.fitZoomSet) inst.fit = null;
      const vt = (c.viewportTransform ?? [1, 0, 0, 1, 0, 0]) as Viewport;
      const shown = objects().filter((o) => !isPlaceholder(o) && !isCropFrame(o) && o.visible !== false);
      const screen = screenBox(shown.map((o) => o.getBoundingRect(true, true)), vt);
      const next = followPaneSize({ vt, zoom, fit: inst.fit }, from, to, screen);
      inst.fit = next.fit;
      inst.fitZoomSet = next.zoom;
      setViewport(next.vt, next.zoom);
    }

    const currentZoom = () => Number((inst.canvas as unknown as Json | null)?._lastZoomPercent ?? 100) || 100;

    function setZoom(percent: number, x?: number, y?: number): number {
      const c = inst.canvas;
      const cur = currentZoom();
      if (!c || !(percent > 0) || !Number.isFinite(percent) || percent === cur) return cur;
      const [cx, cy] = centre();
      const vt = zoomAbout((c.viewportTransform ?? [1, 0, 0, 1, 0, 0]) as Viewport, cur, percent, x ?? cx, y ?? cy);
      setViewport(vt, percent);
      return percent;
    }

    async function addImage(source: unknown, options?: { preserveSize?: boolean }): Promise<CanvasObject | null> {
      const c = inst.canvas;
      if (!c) {
        console.warn('[addImage] fabric canvas not ready');
        return null;
      }
      try {
        let el: PixelSource;
        try {
          el = await decodeSource(source);
        } catch (e) {
          console.warn(e instanceof Error ? e.message : e);
          return null;
        }
        const img = new fabric.Image(el as HTMLImageElement) as unknown as ImageObject;
        if (!img) {
          console.warn('[addImage] FabricImage constructor returned null');
          return null;
        }
        removePlaceholder();
        const [w, h] = naturalSize(el);
        const W = c.getWidth();
        const H = c.getHeight();
        if (options?.preserveSize) img.set({ left: (W - w) / 2, top: (H - h) / 2, scaleX: 1, scaleY: 1 });
        else {
          const s = Math.min((W - 40) / w, (H - 40) / h, 1);
          img.set({ left: (W - w * s) / 2, top: (H - h * s) / 2, scaleX: s, scaleY: s });
        }
        img.set({ selectable: true });
        const id = newId('image');
        (img as unknown as Json).id = id;
        bridge.setPristine(img, el);
        const prepared = await bridge.prepareRenderCanvas(img, 'addImage');
        if (!prepared) return null;
        c.add(img);
        c.setActiveObject(img);
        c.requestRenderAll();
        snapshotNow();
        reportObjects();
        propsRef.current.onActiveLayerChange?.(id);
        bridge.loadIntoRenderer(img, 'sync', prepared).catch((e) => console.warn('addImage WebGL load failed:', e));
        return img as unknown as CanvasObject;
      } catch (e) {
        console.error('addImage failed', e);
        return null;
      }
    }

    function addShape(make: () => FabricObject, failure: string): void {
      const c = inst.canvas;
      if (!c) return;
      try {
        const o = make();
        (o as Json).id = newId('layer');
        c.add(o);
        c.setActiveObject(o);
        c.requestRenderAll();
        snapshotNow();
        reportObjects();
      } catch (e) {
        console.error(failure, e);
      }
    }

    function compareFrame(): void {
      const n = ++inst.compareRequest;
      const cmp = compareRef.current;
      const c = inst.canvas;
      const state = propsRef.current.compareState;
      if (!cmp) return;
      const ctx = cmp.getContext('2d');
      if (!ctx) return;
      if (!state?.enabled || !state.target?.json || !c) {
        ctx.clearRect(0, 0, cmp.width, cmp.height);
        inst.comparing = false;
        return;
      }
      inst.comparing = true;
      (async () => {
        let urls: string[] = [];
        try {
          const m = await materialize(state.target!.json as Json, (state.target!.bitmaps ?? []) as (ImageBitmap | null)[]);
          urls = m.urls;
          if (n !== inst.compareRequest) return;
          cmp.width = c.getWidth();
          cmp.height = c.getHeight();
          const vt = c.viewportTransform ?? [1, 0, 0, 1, 0, 0];
          ctx.setTransform(vt[0], vt[1], vt[2], vt[3], vt[4], vt[5]);
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(-10000, -10000, 20000, 20000);
          const objs = await Promise.race([
            new Promise<fabric.Object[]>((resolve) => fabric.util.enlivenObjects((m.json.objects as unknown[]) ?? [], (o: fabric.Object[]) => resolve(o), '')),
            new Promise<fabric.Object[]>((resolve) => setTimeout(() => resolve([]), 300)),
          ]);
          if (n !== inst.compareRequest) return;
          for (const o of objs) {
            const el = (o as unknown as { _element?: CanvasImageSource })._element;
            if (el) ctx.drawImage(el, o.left ?? 0, o.top ?? 0, (o.width ?? 0) * (o.scaleX ?? 1), (o.height ?? 0) * (o.scaleY ?? 1));
            else o.render(ctx);
          }
          ctx.setTransform(1, 0, 0, 1, 0, 0);
          ctx.strokeStyle = 'rgba(120,180,255,0.9)';
          ctx.lineWidth = 2;
          const x = Math.round(cmp.width / 2);
          ctx.beginPath();
          ctx.moveTo(x, 0);
          ctx.lineTo(x, cmp.height);
          ctx.stroke();
          propsRef.current.compareTextureReady?.();
        } catch (e) {
          console.warn('[T-121] compare frame failed:', e);
        } finally {
          urls.forEach((u) => URL.revokeObjectURL(u));
          if (n === inst.compareRequest) inst.comparing = false;
        }
      })();
    }

    // ---- tools ----

    const layerParamsOf = (id: string): LayerParams => (paramStore().perLayer[id] as LayerParams | undefined) ?? freshLayerParams();

    function findImageAt(p: { x: number; y: number }): ImageObject | null {
      const c = inst.canvas;
      if (!c) return null;
      const usable = (o: unknown): o is ImageObject => isImage(o) && !!o._renderCanvas && o.visible !== false;
      const contains = (o: ImageObject) => {
        const q = imageLocalPoint(o, p);
        return q.x >= 0 && q.y >= 0 && q.x < (o.width ?? 0) && q.y < (o.height ?? 0);
      };
      const id = propsRef.current.activeLayerId;
      const byId = id ? objects().find((o) => o.id === id) : undefined;
      const order = [byId, c.getActiveObject(), ...objects().slice().reverse()];
      for (const o of order) if (usable(o) && contains(o)) return o;
      const all = objects().filter(usable);
      return all.length === 1 ? (all[0] as ImageObject) : null;
    }

    const retouch: RetouchContext = {
      get canvas() {
        return inst.canvas!;
      },
      brushSizeRef: { get current() { return propsRef.current.brushSize; } },
      warpStrengthRef: { get current() { return propsRef.current.warpStrength; } },
      brushColorRef: { get current() { return propsRef.current.brushColor; } },
      cloneStampSourceRef: inst.cloneSource,
      healSourceRef: inst.healSource,
      findRetouchImageAt: (p) => findImageAt(p),
      findImageById: (id) => (objects().find((o) => o.id === id && isImage(o)) as ImageObject | undefined) ?? null,
      markRetouchChanged: (o, opts) => bridge.markRetouchChanged(o as ImageObject, opts?.reloadWebGL ?? true, opts),
      commitRetouchSource(o, pristine) {
        history().pixelRevision++;
        bridge.commitPristine(o as ImageObject, pristine);
      },
      notifyRetouchCommitted() {
        snapshotNow();
        reportObjects();
      },
      isPageObject,
      getUserObjects: () => userObjects(),
      saveSnapshot: () => snapshotNow(),
      onObjectsChange: () => reportObjects(),
    };

    const drawingHost = () => ({
      canvas: inst.canvas!,
      brushColor: () => propsRef.current.brushColor,
      brushSize: () => propsRef.current.brushSize,
      textOptions: () => propsRef.current.textOptions,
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
      onCropActiveChange: (active: boolean) => propsRef.current.onCropActiveChange?.(active),
    });

    // Painting the target paint mask.
    function paintMaskTool(): () => void {
      const c = inst.canvas!;
      let active: { stroke: PaintStroke; entry: PaintMaskEntry; o: ImageObject; layerId: string; maskId: string } | null = null;
      let lastApply = -Infinity;
      const selection = c.selection;
      const target = () => {
        const t = propsRef.current.paintMaskTarget;
        if (!t?.maskId) return null;
        const layerId = t.layerId || propsRef.current.activeLayerId || '';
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
      const reapply = (force: boolean, layerId: string, o: ImageObject, masks?: LocalMask[]) => {
        const now = performance.now();
        if (!force && now - lastApply < 80) return;
        lastApply = now;
        bridge.applyFilters(o, masks ? { ...layerParamsOf(layerId), masks } : layerParamsOf(layerId));
      };
      const down = (e: fabric.IEvent<MouseEvent>) => {
        if (e.e.button !== 0) return;
        const t = target();
        if (!t) return;
        const p = imageLocalPoint(t.o, c.getPointer(e.e));
        const size = propsRef.current.brushSize;
        const radius = Math.max(1, (typeof size === 'number' && Number.isFinite(size) ? size : 8) / 2);
        const stroke = beginStroke(t.entry, t.mask.paintedRev ?? 0, t.mode, radius, p);
        active = { stroke, entry: t.entry, o: t.o, layerId: t.layerId, maskId: t.mask.id };
        // Selection stays as it is: the mask's layer must stay the active layer, which the
        // committed mask list is reported for.
        c.selection = false;
        c.requestRenderAll();
        reapply(false, t.layerId, t.o);
      };
      const move = (e: fabric.IEvent<MouseEvent>) => {
        if (!active) return;
        extendStroke(active.entry, active.stroke, imageLocalPoint(active.o, c.getPointer(e.e)));
        reapply(false, active.layerId, active.o);
      };
      const up = () => {
        if (!active) return;
        const a = active;
        active = null;
        const rev = endStroke(a.entry, a.stroke);
        const masks = (layerParamsOf(a.layerId).masks ?? []).map((m) => (m.id === a.maskId ? { ...m, paintedRev: rev } : m));
        c.selection = selection;
        c.requestRenderAll();
        reapply(true, a.layerId, a.o, masks);
        // The mask lists are reported for the active layer: the painted layer is it.
        if (propsRef.current.activeLayerId !== a.layerId) propsRef.current.onActiveLayerChange?.(a.layerId);
        propsRef.current.onMasksChange?.(masks);
        propsRef.current.onMasksChangeCommitted?.(masks);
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
      const tool = propsRef.current.tool ?? 'select';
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
          propsRef.current.onCropActiveChange?.(false);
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

    const api: CanvasApi & Record<string, unknown> = {
      addImage: (source, options) => addImage(source, options),
      addBlankCanvasBackground(options = {}) {
        const c = inst.canvas;
        if (!c) return null;
        try {
          const w = Math.max(1, Math.round(options.width ?? 2480));
          const h = Math.max(1, Math.round(options.height ?? 3508));
          for (const o of objects()) if (isPageObject(o)) c.remove(o);
          removePlaceholder();
          const bg = new fabric.Rect({ left: (c.getWidth() - w) / 2, top: (c.getHeight() - h) / 2, width: w, height: h, fill: options.fill ?? '#ffffff', strokeWidth: 0 }) as unknown as FabricObject;
          Object.assign(bg, { id: backgroundId(paneId()), _qsIsCanvasBackground: true, _qsDocumentWidth: w, _qsDocumentHeight: h });
          lockPageObject(bg);
          (c as unknown as { backgroundColor: string }).backgroundColor = '';
          c.add(bg);
          c.sendToBack(bg);
          c.discardActiveObject();
          c.requestRenderAll();
          snapshotNow();
          reportObjects();
          propsRef.current.onActiveLayerChange?.(null);
          return bg as unknown as CanvasObject;
        } catch (e) {
          console.error('addBlankCanvasBackground failed', e);
          return null;
        }
      },
      addText(text) {
        const o = normaliseTextOptions(propsRef.current.textOptions);
        const [cx, cy] = centre();
        addShape(
          () =>
            new fabric.IText(text ?? t('canvas.textDefault'), {
              originX: 'center',
              originY: 'center',
              left: cx,
              top: cy,
              fill: propsRef.current.brushColor || '#111827',
              ...o,
            } as fabric.ITextOptions) as unknown as FabricObject,
          'addText failed',
        );
      },
      addRect() {
        const [cx, cy] = centre();
        const p = propsRef.current;
        addShape(() => new fabric.Rect({ left: cx - 50, top: cy - 50, width: 100, height: 100, fill: 'transparent', stroke: p.brushColor || '#5e8cff', strokeWidth: p.brushSize || 2 }) as unknown as FabricObject, 'addRect failed');
      },
      addEllipse() {
        const [cx, cy] = centre();
        const p = propsRef.current;
        addShape(() => new fabric.Ellipse({ left: cx - 50, top: cy - 50, rx: 50, ry: 50, fill: 'transparent', stroke: p.brushColor || '#5e8cff', strokeWidth: p.brushSize || 2 }) as unknown as FabricObject, 'addEllipse failed');
      },
      getObjects: () => userObjects(),
      setObjectsOrder(list) {
        const c = inst.canvas;
        if (!c) return;
        try {
          const all = objects();
          const pages = all.filter(isPageObject);
          const given = (list as unknown as FabricObject[]).filter((o, i, arr) => all.includes(o) && !isPageObject(o) && arr.indexOf(o) === i);
          const rest = all.filter((o) => !pages.includes(o) && !given.includes(o));
          (c as unknown as { _objects: FabricObject[] })._objects = [...pages, ...given, ...rest];
          c.fire('object:modified', {});
          c.requestRenderAll();
          reportObjects();
        } catch (e) {
          console.error('setObjectsOrder failed', e);
        }
      },
      groupSelected() {
        const c = inst.canvas;
        const sel = c?.getActiveObject() as (fabric.ActiveSelection & Json) | null | undefined;
        if (!c || !sel || sel.type !== 'activeSelection') return false;
        const members = sel.getObjects() as FabricObject[];
        if (members.length < 2 || members.some(isPageObject)) return false;
        try {
          inst.idPrefixOverride = 'group';
          const group = sel.toGroup() as unknown as FabricObject;
          inst.idPrefixOverride = null;
          const named = members.find((m) => m.customName || m.name);
          group.id = (group.id as string) ?? newId('group');
          group.customName = (named?.customName as string) || (named?.name as string) || `Group ${members.length}`;
          c.requestRenderAll();
          snapshotNow();
          reportObjects();
          propsRef.current.onSelectionKindChange?.('group');
          return true;
        } catch (e) {
          inst.idPrefixOverride = null;
          console.warn('[T-144] groupSelected failed:', e);
          return false;
        }
      },
      ungroupSelected() {
        const c = inst.canvas;
        const g = c?.getActiveObject() as (fabric.Group & Json) | null | undefined;
        if (!c || !g || g.type !== 'group' || g.getObjects().length === 0) return false;
        try {
          const sel = g.toActiveSelection();
          const members = sel.getObjects();
          const last = members[members.length - 1];
          c.discardActiveObject();
          c.setActiveObject(last);
          c.requestRenderAll();
          snapshotNow();
          reportObjects();
          propsRef.current.onSelectionKindChange?.(last.type ?? null);
          return true;
        } catch (e) {
          console.warn('[T-144] ungroupSelected failed:', e);
          return false;
        }
      },
      applyCrop: () => applyCrop(),
      undo() {
        const h = history();
        if (h.index > 0) jump(h.index - 1);
      },
      redo() {
        const h = history();
        if (h.index < h.stack.length - 1) jump(h.index + 1);
      },
      canUndo: () => history().canUndo(),
      canRedo: () => history().canRedo(),
      jumpToHistory(index, onSettled) {
        const h = history();
        if (!Number.isInteger(index) || index < 0 || index >= h.stack.length) {
          onSettled?.();
          return false;
        }
        if (index === h.index) {
          onSettled?.();
          return true;
        }
        jump(index, onSettled);
        return true;
      },
      getHistoryIndex: () => history().index,
      saveSnapshot: () => snapshotNow(),
      async restartHistoryFromDocument() {
        if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
        inst.snapshotTimer = null;
        const h = history();
        const ok = await h.restartFromCurrent();
        if (ok && h.owner && h.stackId) paramStore().registerCanvasStack(h.owner, h.stackId, h.stack);
        reportObjects();
        return ok;
      },
      setNextCanvasSaveLabel: (label) => history().setNextLabel(label),
      setHistorySuspended(flag) {
        history().suspended = !!flag;
      },
      bumpPixelRevision() {
        history().pixelRevision++;
      },
      clearAll() {
        const c = inst.canvas;
        const h = history();
        bridge.cancelBake();
        h.generation++;
        if (h.owner) paramStore().unregisterCanvasStack(h.owner);
        h.stackId = null;
        h.recordedRevision = h.pixelRevision;
        h.saving = false;
        h.savePending = false;
        if (c) {
          const was = h.restoring;
          h.restoring = true;
          try {
            releaseLiveLayers();
            c.clear();
            (c as unknown as { backgroundColor: string }).backgroundColor = '';
          } catch (e) {
            console.warn('[clearAll] fabric clear failed:', e);
          }
          h.restoring = was;
        }
        inst.placeholder = null;
        // An empty document starts with a fresh view (a view moved for the last one would place
        // new layers off centre).
        inst.fit = null;
        if (c) setViewport([1, 0, 0, 1, 0, 0], 100);
        inst.renderer?.clearMainCanvas();
        h.restart(c ? documentJSON(c) : { objects: [] });
      },
      archiveCurrentStack() {
        const h = history();
        if (!h.stackId || !h.owner || h.stack.length === 0) return false;
        const archive: CanvasHistoryArchive = { stackId: h.stackId, tabId: h.owner, archivedAt: Date.now(), stack: h.stack, index: h.index, bitmaps: h.bitmaps };
        appendArchive(h.owner, archive);
        h.bitmaps = h.stack.map(() => []);
        return true;
      },
      restoreHistoryArchive(archive, options) {
        const onSettled = options?.onSettled;
        if (!archive || !Array.isArray(archive.stack) || archive.stack.length === 0) {
          onSettled?.();
          return false;
        }
        const h = history();
        bridge.cancelBake();
        h.generation++;
        h.restoring = true;
        h.saving = false;
        h.savePending = false;
        h.stackId = makeStackId(++inst.counter);
        h.releaseAll();
        const lists = (archive.bitmaps ?? []).map((l) => [...((l ?? []) as (ImageBitmap | null)[])]);
        lists.forEach((l) => retainList(l));
        h.bitmaps = lists.length > 0 ? lists : [[]];
        h.stack = JSON.parse(JSON.stringify(archive.stack));
        while (h.bitmaps.length < h.stack.length) h.bitmaps.push([]);
        h.index = Number.isInteger(archive.index) ? Math.min(Math.max(archive.index, 0), h.stack.length - 1) : h.stack.length - 1;
        if (h.owner) paramStore().registerCanvasStack(h.owner, h.stackId, h.stack);
        loadSnapshot(h.index, {
          materialize: '[A04] restoreHistoryArchive materialize failed:',
          prep: 'archive restore prepare failed:',
          reload: 'archive restore WebGL reload failed:',
          settled: '[A04] restore onSettled failed:',
        }, onSettled).catch((e) => {
          console.warn('[A04] restoreHistoryArchive materialize failed:', e);
          h.restoring = false;
          onSettled?.();
        });
        return true;
      },
      hasHistoryArchive: (tabId) => hasArchive(tabId),
      getCurrentStackId: () => history().stackId,
      getDocumentOwner: () => history().owner,
      setDocumentOwner(tabId) {
        const h = history();
        h.owner = tabId || null;
        if (h.owner && h.stackId && h.stack.length > 0) paramStore().registerCanvasStack(h.owner, h.stackId, h.stack);
      },
      getSerializedData(options) {
        if (!inst.canvas || restoring()) return null;
        try {
          return dataUrlForm(inst.canvas, !!options?.includeDocument);
        } catch (e) {
          console.warn('getSerializedData failed', e);
          return null;
        }
      },
      loadSerializedData(document, callback) {
        const c = inst.canvas;
        const h = history();
        if (!c) {
          callback?.();
          return;
        }
        h.generation++;
        h.stackId = makeStackId(++inst.counter);
        h.recordedRevision = h.pixelRevision;
        if (h.owner) paramStore().registerCanvasStack(h.owner, h.stackId, h.stack);
        h.restoring = true;
        removePlaceholder();
        bridge.cancelBake();
        const stackIdNow = h.stackId;
        (async () => {
          const doc = sanitizeDocument(document);
          if (!doc) {
            console.warn('[loadSerializedData] not a document');
            return;
          }
          await keepUnloadableImages(doc);
          releaseLiveLayers();
          await loadJSON(doc);
          inst.placeholder = null;
          c.requestRenderAll();
          relockPageObjects();
          for (const o of objects()) {
            if (!isImage(o)) continue;
            const el = o.getElement() as HTMLImageElement | null;
            if (!el) continue;
            if (!o._qsOriginalElement) bridge.setPristine(o, el);
            o._originalElement = o._qsOriginalElement;
            const init = () => {
              bridge
                .prepareRenderCanvas(o, 'loadSerializedData')
                .then((prepared) => prepared && bridge.loadIntoRenderer(o, 'bake', prepared))
                .catch((e) => console.warn('[loadSerializedData] image init failed:', e));
            };
            if (!(el instanceof HTMLImageElement) || el.complete) init();
            else
              el.addEventListener('load', () => {
                c.requestRenderAll();
                init();
              }, { once: true });
          }
          h.releaseAll();
          h.stack = [doc];
          h.bitmaps = [[]];
          h.index = 0;
          paramStore().invalidateLayerStateHandles({ tabId: h.owner, exceptStackId: stackIdNow });
        })()
          .catch((e) => console.warn('[loadSerializedData] failed:', e))
          .finally(() => {
            h.restoring = false;
            reportObjects();
            propsRef.current.onHistoryChange?.(h.canUndo(), h.canRedo());
            try {
              callback?.();
            } catch (e) {
              console.warn('[loadSerializedData] callback failed:', e);
            }
          });
      },
      getCanvasDataURL() {
        if (!inst.canvas || restoring()) return null;
        try {
          return inst.canvas.toDataURL({ format: 'png' });
        } catch (e) {
          console.warn('getCanvasDataURL failed', e);
          return null;
        }
      },
      getDocumentCanvas() {
        const c = inst.canvas;
        if (!c || restoring() || inst.renderer?.isPyramidMode()) return null;
        try {
          const objs = objects();
          const page = (objs.find(isPageObject) ?? objs.find((o) => isImage(o))) as FabricObject | undefined;
          if (!page) return null;
          const docW = Math.round(Number(page._qsDocumentWidth ?? page.width));
          const docH = Math.round(Number(page._qsDocumentHeight ?? page.height));
          if (!(docW > 0 && docH > 0)) return null;
          const box = page.getBoundingRect(true, true);
          if (!(box.width > 0 && box.height > 0)) return null;
          const sx = docW / box.width;
          const sy = docH / box.height;
          const out = document.createElement('canvas');
          out.width = docW;
          out.height = docH;
          const fc = c as unknown as Json & { viewportTransform: number[]; width: number; height: number; contextTop: unknown; interactive: boolean };
          const saved = { vt: fc.viewportTransform, width: fc.width, height: fc.height, contextTop: fc.contextTop, interactive: fc.interactive };
          fc.viewportTransform = [sx, 0, 0, sy, -box.left * sx, -box.top * sy];
          fc.width = docW;
          fc.height = docH;
          fc.contextTop = null;
          fc.interactive = false;
          try {
            c.calcViewportBoundaries();
            c.renderCanvas(out.getContext('2d')!, c.getObjects().filter((o) => !(o as FabricObject).excludeFromExport));
          } finally {
            fc.viewportTransform = saved.vt;
            fc.width = saved.width;
            fc.height = saved.height;
            fc.contextTop = saved.contextTop;
            fc.interactive = saved.interactive;
            c.calcViewportBoundaries();
            c.requestRenderAll();
          }
          return out;
        } catch (e) {
          console.warn('getDocumentCanvas failed', e);
          return null;
        }
      },
      getCanvas: () => inst.canvas as never,
      getWebGLCanvas: () => glRef.current,
      getWebGLContext: () => inst.renderer?.getGL() ?? null,
      setZoom: (p, x, y) => setZoom(p, x, y),
      zoomIn: (x, y) => setZoom(zoomInPercent(currentZoom()), x, y),
      zoomOut: (x, y) => setZoom(zoomOutPercent(currentZoom()), x, y),
      resetZoom: () => setViewport([1, 0, 0, 1, 0, 0], 100),
      getZoomPercent: () => (inst.canvas ? Math.round(currentZoom()) : 100),
      getDocumentDimensions() {
        const objs = objects();
        const bg = objs.find(isPageObject);
        if (bg) {
          const w = Number(bg._qsDocumentWidth ?? bg.width);
          const h = Number(bg._qsDocumentHeight ?? bg.height);
          return { width: Math.round(w), height: Math.round(h) };
        }
        const img = objs.find((o) => isImage(o)) as ImageObject | undefined;
        if (img) {
          const w = img.width || img._renderCanvas?.width || 0;
          const h = img.height || img._renderCanvas?.height || 0;
          return { width: Math.round(w), height: Math.round(h) };
        }
        return null;
      },
      getHistogramData: () => inst.renderer?.getHistogramData() ?? null,
      isPyramidMode: () => !!inst.renderer?.isPyramidMode(),
      getPyramidHistogram: (downsample) => inst.renderer?.getPyramidHistogram(downsample, inst.renderer.getActivePyramidId()) ?? null,
      getActivePyramidId: () => inst.renderer?.getActivePyramidId() ?? '__default',
      setWebGLExposure: (ev) => bridge.setExposure(ev),
      setCurves(lut) {
        noteGroup('curves', !lut);
        bridge.setCurves(lut);
      },
      setLevels(v) {
        inst.renderer?.setLevels(v);
        afterDevelopSetter('levels', sameNumbers(v, DEFAULT_LEVELS));
      },
      setHSL(v) {
        inst.renderer?.setHSL(v as never);
        afterDevelopSetter('hsl', Object.values((v ?? {}) as Record<string, Record<string, number>>).every((b) => sameNumbers(b, { h: 0, s: 0, l: 0 })));
      },
      setShadowHighlight(v) {
        inst.renderer?.setShadowHighlight(v);
        afterDevelopSetter('shadowHighlight', !Number(v?.shadowAmount) && !Number(v?.highlightAmount));
      },
      setDevelop(v) {
        inst.renderer?.setDevelop(v);
        afterDevelopSetter('develop', sameNumbers(v, DEFAULT_DEVELOP));
      },
      setLUT(tex) {
        inst.renderer?.setLUT(tex);
        afterDevelopSetter('lut', !tex);
      },
      setLUTIntensity(v) {
        inst.renderer?.setLUTIntensity(v);
        afterDevelopSetter();
      },
      clearLUT() {
        inst.renderer?.clearLUT();
        afterDevelopSetter('lut', true);
      },
      resetAdjustmentsToOriginal: (o) => bridge.resetToOriginal(o as unknown as ImageObject | undefined),
      reloadActiveImageInWebGL() {
        const o = bridge.targetImage() ?? activeImage();
        if (o) bridge.loadIntoRenderer(o).catch((e) => console.warn('reloadActiveImageInWebGL failed:', e));
      },
      requestBake: () => bridge.requestBake(),
      getActiveImagePixels() {
        const o = activeImage();
        if (!o) return null;
        // The layer's own pixels, never a bake of the develop settings.
        const src = (o._qsOriginalElement ?? o.getElement() ?? o._renderCanvas) as PixelSource | null;
        if (!src) return null;
        const [w, h] = naturalSize(src);
        if (!(w > 0 && h > 0)) return null;
        const data = drawToCanvas(src, w, h, true).getContext('2d', { willReadFrequently: true })!.getImageData(0, 0, w, h).data;
        return { width: w, height: h, rgba: new Uint8Array(data.buffer, data.byteOffset, data.byteLength) };
      },
      updateActiveImagePixels(rgba, width, height) {
        const o = activeImage();
        if (!o || !(width > 0) || !(height > 0) || rgba.length < width * height * 4) return;
        history().pixelRevision++;
        const make = () => {
          const cv = document.createElement('canvas');
          cv.width = width;
          cv.height = height;
          const img = new ImageData(width, height);
          img.data.set(rgba.subarray(0, width * height * 4));
          cv.getContext('2d')!.putImageData(img, 0, 0);
          return cv;
        };
        const pristine = make();
        bridge.setPristine(o, pristine);
        bridge.dropBaseCopies(o);
        const rc = make();
        o._renderCanvas = rc;
        o._element = rc;
        o._qsDevelopBase = pristine;
        o._qsBaked = false;
        o.set({ width, height });
        (o as unknown as { dirty: boolean }).dirty = true;
        inst.canvas?.requestRenderAll();
        const id = o.id as string | undefined;
        // The develop chain goes on top of the new pixels once: filters, then the bake.
        if (id) bridge.applyFilters(o, layerParamsOf(id));
        else bridge.loadIntoRenderer(o).catch((e) => console.warn('updateActiveImagePixels WebGL reload failed:', e));
        snapshotNow();
        reportObjects();
      },
      setFabricCanvasBlendMode(mode) {
        const c = inst.canvas as unknown as { lowerCanvasEl?: HTMLCanvasElement; upperCanvasEl?: HTMLCanvasElement } | null;
        const m = typeof mode === 'string' ? mode.trim().toLowerCase() : '';
        const css = BLEND_MODES.has(m) ? m : 'normal';
        for (const el of [c?.lowerCanvasEl, c?.upperCanvasEl]) if (el) el.style.mixBlendMode = css;
      },
      applyFilters: (o, params) => bridge.applyFilters(o as unknown as ImageObject, params),
      registerAiMaskRuntime(layerId, maskId, alpha, width, height) {
        if (!layerId || !maskId || !alpha || !width || !height || alpha.length === 0) return false;
        inst.masks.set(`${layerId}:${maskId}`, { data: alpha instanceof Uint8Array ? alpha : new Uint8Array(alpha), width, height });
        return true;
      },
      clearAiMaskRuntime(layerId, maskId) {
        inst.masks.delete(`${layerId}:${maskId}`);
      },
      getPaintMaskRuntime: (layerId, maskId) => inst.masks.get(`${layerId}:${maskId}`) ?? null,
      ensurePaintMaskRuntime(layerId, maskId, width, height) {
        if (!layerId || !maskId || !width || !height) return null;
        const key = `${layerId}:${maskId}`;
        const e = inst.masks.get(key);
        if (e && e.data.length === width * height) return e;
        const fresh: MaskRuntimeEntry = { data: new Uint8Array(width * height), width, height, strokes: [], base: null, rev: 0 };
        inst.masks.set(key, fresh);
        return fresh;
      },
      exportPaintMaskPngs() {
        const out: Record<string, string> = {};
        const perLayer = (paramStore() as unknown as { perLayer?: Record<string, { masks?: { id: string; type: string; paintedAlphaRef?: string }[] }> }).perLayer ?? {};
        for (const [layerId, p] of Object.entries(perLayer)) {
          for (const m of p?.masks ?? []) {
            if (m.type !== 'paint' || !m.paintedAlphaRef) continue;
            try {
              const e = inst.masks.get(`${layerId}:${m.id}`);
              const waiting = peekWaitingMask(m.paintedAlphaRef);
              const raster = e ?? waiting;
              const url = raster ? encodePaintMaskPng(raster.data, raster.width, raster.height) : peekPendingMask(m.paintedAlphaRef) ?? null;
              if (url) out[m.paintedAlphaRef] = url;
            } catch (err) {
              console.warn('[exportPaintMaskPngs] failed:', err);
            }
          }
        }
        return out;
      },
      importPaintMaskPngs(map) {
        inst.masks.clear();
        const entries = Object.entries(map ?? {}).filter(([k, v]) => k !== '' && typeof v === 'string');
        putPendingMasks(entries);
        return entries.length;
      },
      remapPaintMaskKeys: (from, to) => remapPaintMaskKeys(from, to),
      loadPyramidImage: (meta) => inst.renderer?.loadPyramid(meta as unknown as RendererPyramidMeta, '__default'),
      loadPyramidImageFor: (imageId, meta) => inst.renderer?.loadPyramid(meta as unknown as RendererPyramidMeta, imageId),
      clearPyramidImage: (imageId) => inst.renderer?.clearPyramid(imageId),
      setActiveImage: (imageId) => inst.renderer?.setActivePyramid(imageId),
      listPyramidImages: () => inst.renderer?.listPyramidImages() ?? [],
    };

    // Not part of the interface: the component's own hooks for its effects.
    Object.assign(api, {
      __mount: mount,
      __compareFrame: compareFrame,
      __applyActiveCurves: (table: Uint8Array | null) => bridge.applyActiveCurves(table),
      __installTool: () => installTool(),
      __selectLayer(id: string | null | undefined) {
        const c = inst.canvas;
        if (!c || restoring()) return;
        if (id) {
          const cur = c.getActiveObject() as FabricObject | null;
          if (cur && cur.id === id) return;
          const o = objects().find((x) => x.id === id);
          if (!o) return;
          c.setActiveObject(o);
          c.requestRenderAll();
          if (isImage(o)) bridge.loadIntoRenderer(o).catch((e) => console.warn('active layer WebGL load failed:', e));
        } else if (c.getActiveObject()) {
          c.discardActiveObject();
          c.requestRenderAll();
        }
      },
      __snapshotHandle: { addPlaceholder, removePlaceholder, scheduleSnapshot, reportObjects },
    });

    // Creates the fabric canvas and the renderer once the elements exist; returns the teardown.
    function mount(): () => void {
      const host = fabricHostRef.current;
      const container = containerRef.current;
      const glc = glRef.current;
      if (!host || !container || !glc) return () => {};
      const el = document.createElement('canvas');
      host.appendChild(el);
      let c: fabric.Canvas;
      try {
        c = new fabric.Canvas(el, { width: container.clientWidth || 800, height: container.clientHeight || 600, preserveObjectStacking: true });
      } catch (e) {
        console.error('Canvas init failed:', e);
        el.remove();
        return () => {};
      }
      // Handlers registered by name run guarded; `off` takes the handler as first given.
      const guarded = new Map<unknown, unknown>();
      const on = c.on.bind(c) as (...a: unknown[]) => unknown;
      const off = c.off.bind(c) as (...a: unknown[]) => unknown;
      (c as unknown as { on: unknown }).on = (name: unknown, handler: unknown) => {
        if (typeof name !== 'string' || typeof handler !== 'function') return on(name, handler);
        const g = function (this: unknown, ...args: unknown[]) {
          try {
            return (handler as (...a: unknown[]) => unknown).apply(this, args);
          } catch (err) {
            console.error('[Canvas] fabric handler for', name, 'threw:', err);
          }
        };
        guarded.set(handler, g);
        return on(name, g);
      };
      (c as unknown as { off: unknown }).off = (name: unknown, handler: unknown) => off(name, (handler && guarded.get(handler)) ?? handler);
      (c as unknown as Json)._lastZoomPercent = 100;
      inst.canvas = c;
      addPlaceholder();

      // The WebGL canvas under it, sized like the container times the capped pixel ratio.
      const sizeGl = () => {
        inst.ratio = Math.min(window.devicePixelRatio || 1, 2);
        const w = container.clientWidth || 800;
        const h = container.clientHeight || 600;
        glc.style.width = `${w}px`;
        glc.style.height = `${h}px`;
        glc.width = Math.round(w * inst.ratio);
        glc.height = Math.round(h * inst.ratio);
        return [w, h];
      };
      sizeGl();
      inst.renderer = createDevelopRenderer(glc);

      const handlers: [string, (e: fabric.IEvent) => void][] = [
        ['object:added', (e) => {
          const o = e.target as FabricObject | undefined;
          if (!o || restoring() || isPlaceholder(o) || isCropFrame(o)) return;
          if (!o.id) o.id = newId(inst.idPrefixOverride ?? (isImage(o) ? 'image' : 'layer'));
          if (isImage(o) && !o._originalElement)
            bridge.prepareRenderCanvas(o, 'handleObjectAdded').then((p) => p && bridge.loadIntoRenderer(o, 'sync', p)).catch((err) => console.warn('[handleObjectAdded] failed:', err));
          if (!history().suspended) {
            scheduleSnapshot();
            reportObjects();
          }
          if (o.id && !isPageObject(o)) propsRef.current.onActiveLayerChange?.(o.id as string);
        }],
        ['object:removed', (e) => {
          const o = e.target as FabricObject | undefined;
          if (restoring() || history().suspended || isCropFrame(o) || o?._qsReplacing) return;
          scheduleSnapshot();
          reportObjects();
        }],
        ['object:modified', (e) => {
          const o = e.target as FabricObject | undefined;
          if (restoring() || history().suspended || isCropFrame(o)) return;
          if (o && isImage(o) && o === bridge.targetImage())
            inst.renderer?.setImageTransform({ left: o.left ?? 0, top: o.top ?? 0, scaleX: o.scaleX ?? 1, scaleY: o.scaleY ?? 1, width: o.width ?? 0, height: o.height ?? 0 });
          scheduleSnapshot();
          reportObjects();
        }],
        ...(['selection:created', 'selection:updated'] as const).map((name) => [name, () => {
          const target = c.getActiveObject() as FabricObject | null;
          propsRef.current.onSelectionKindChange?.((target?.type as string) ?? null);
          if (target?.id) propsRef.current.onActiveLayerChange?.(target.id as string);
          if (target && isImage(target)) bridge.loadIntoRenderer(target, 'sync').catch((err) => console.warn('selection WebGL load failed:', err));
        }] as [string, (e: fabric.IEvent) => void]),
        ['selection:cleared', () => {
          propsRef.current.onSelectionKindChange?.(null);
          propsRef.current.onActiveLayerChange?.(null);
        }],
      ];
      for (const [name, h] of handlers) c.on(name, h);

      // The "below" scope follows the scope, the develop groups, the active layer's parameters and
      // the history position; it runs once the other listeners of the same change have handed the
      // settings to the renderer.
      const stopBelow = useParamStore.subscribe((s, prev) => {
        const id = propsRef.current.activeLayerId;
        const g = s.global;
        const p = prev.global;
        const changed =
          g.adjustScope !== p.adjustScope ||
          g.exposure !== p.exposure ||
          g.levels !== p.levels ||
          g.hsl !== p.hsl ||
          g.shadowHighlight !== p.shadowHighlight ||
          g.develop !== p.develop ||
          s.index !== prev.index ||
          (!!id && s.perLayer[id] !== prev.perLayer[id]);
        if (changed) queueMicrotask(() => inst.canvas === c && bridge.belowNow());
      });

      const startTimer = setTimeout(() => history().restart(documentJSON(c)), 0);

      const ro = new ResizeObserver(() => {
        const w = container.clientWidth;
        const h = container.clientHeight;
        if (!w || !h) return;
        const from = { width: c.getWidth(), height: c.getHeight() };
        c.setDimensions({ width: w, height: h });
        if (from.width > 0 && from.height > 0 && (from.width !== w || from.height !== h)) followPane(from, { width: w, height: h });
        if (inst.placeholder) {
          inst.placeholder.set({ left: w / 2, top: h / 2 });
          inst.placeholder.setCoords();
        }
        sizeGl();
        inst.renderer?.resize(w, h);
        c.requestRenderAll();
        setView((v) => ({ ...v, width: w, height: h }));
      });
      ro.observe(container);

      let lastVt = '';
      const poll = setInterval(() => {
        const vt = (c.viewportTransform ?? [1, 0, 0, 1, 0, 0]) as Viewport;
        const zoom = currentZoom();
        const key = `${vt.join(',')}|${zoom}`;
        if (key === lastVt) return;
        lastVt = key;
        setView((v) => ({ ...v, vt: [...vt] as Viewport, zoom, counter: v.counter + 1 }));
      }, 50);

      let media: MediaQueryList | null = null;
      const onRatio = () => {
        sizeGl();
        inst.renderer?.resize(container.clientWidth || 800, container.clientHeight || 600);
        watch();
      };
      const watch = () => {
        media?.removeEventListener('change', onRatio);
        media = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
        media.addEventListener('change', onRatio);
      };
      watch();

      return () => {
        inst.uninstallTool?.();
        inst.uninstallTool = null;
        clearTimeout(startTimer);
        stopBelow();
        if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
        inst.snapshotTimer = null;
        bridge.cancelBake();
        clearInterval(poll);
        ro.disconnect();
        media?.removeEventListener('change', onRatio);
        for (const [name, h] of handlers) c.off(name, h as never);
        try {
          c.dispose();
        } catch (e) {
          console.warn('[Canvas] dispose failed:', e);
        }
        host.replaceChildren();
        inst.renderer?.destroy();
        inst.renderer = null;
        inst.canvas = null;
        inst.placeholder = null;
      };
    }

    return api;
  }

  const hooks = apiRef.current as unknown as {
    __mount(): () => void;
    __compareFrame(): void;
    __applyActiveCurves(t: Uint8Array | null): void;
    __selectLayer(id: string | null | undefined): void;
    __installTool(): void;
  };

  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    const stop = hooks.__mount();
    setMounted(true);
    return stop;
  }, []);

  useEffect(() => {
    hooks.__selectLayer(props.activeLayerId);
  }, [props.activeLayerId]);

  useEffect(() => {
    const key = JSON.stringify(props.activeCurves ?? null);
    if (inst.lastCurves === undefined) {
      inst.lastCurves = key;
      if (!props.activeCurves) return;
    } else if (key === inst.lastCurves) return;
    inst.lastCurves = key;
    hooks.__applyActiveCurves(props.activeCurves ? buildCurvesTable(props.activeCurves as Curves) : null);
  }, [props.activeCurves]);

  useEffect(() => {
    hooks.__compareFrame();
  }, [props.compareState?.enabled, props.compareState?.target?.json]);

  useEffect(() => {
    hooks.__installTool();
  }, [props.tool, props.brushColor, props.brushSize, props.tool === 'text' ? props.textOptions : null, props.paintMaskTarget?.layerId, props.paintMaskTarget?.maskId, props.paintMaskTarget?.mode]);

  const rulersVisible = useRulerStore((s) => s.visible);
  const compareOn = !!props.compareState?.enabled;
  return (
    <div className="qs-canvas-container" ref={containerRef} data-canvas-pane={props.paneId}>
      <canvas className="qs-canvas-webgl" ref={glRef} />
      <div className="qs-canvas-fabric" ref={fabricHostRef} />
      <canvas className={compareOn ? 'qs-canvas-compare qs-canvas-compare-on' : 'qs-canvas-compare'} ref={compareRef} />
      {mounted && props.activeMasks && props.activeMasks.length > 0 && (
        <MaskOverlay
          canvas={inst.canvas as never}
          object={(inst.canvas?.getObjects().find((o) => (o as FabricObject).id === props.activeLayerId) as never) ?? null}
          masks={props.activeMasks}
          onMasksChange={(m) => propsRef.current.onMasksChange?.(m)}
          onMasksChangeCommitted={(m) => propsRef.current.onMasksChangeCommitted?.(m)}
        />
      )}
      {rulersVisible && view.width > 0 && <Rulers transform={view.vt} zoom={view.zoom} width={view.width} height={view.height} changeCounter={view.counter} />}
    </div>
  );
});

export default CanvasDocument;
