// The canvas document of one pane: a fabric.js canvas of layer objects over the WebGL canvas the
// develop renderer draws into, a compare canvas and the rulers. It keeps the document's snapshot
// history and view, and hands out the canvas API through its ref.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { fabric } from 'fabric';
import { t } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { createDevelopRenderer, type PyramidMeta as RendererPyramidMeta } from '../develop/renderer/DevelopRenderer';
import { buildCurvesTable, type Curves } from '../develop/tone/curves';
import { Rulers } from './Rulers';
import { useRulerStore } from '../stores/rulerStore';
import type { CanvasApi, CanvasDocumentProps, CanvasHistoryArchive, CanvasObject, MaskRuntimeEntry } from './canvasApi';
import { retainList } from './bitmapRefs';
import { CanvasHistory } from './canvasHistory';
import { createDevelopBridge, isImage, type BelowSettings, type ImageObject } from './developBridge';
import { appendArchive, hasArchive } from './historyArchive';
import { backgroundId, objectId, stackId as makeStackId, type IdPrefix } from './ids';
import { encodePaintMaskPng, peekPendingMask, peekWaitingMask, putPendingMasks, remapPaintMaskKeys } from './paintMaskStore';
import {
  dataUrlForm,
  documentJSON,
  drawToCanvas,
  isPageObject,
  isPlaceholder,
  keepUnloadableImages,
  naturalSize,
  sanitizeDocument,
  type PixelSource,
} from './serialize';
import { zoomInPercent, zoomOutPercent, type Viewport } from './zoom';
import { isCropFrame } from './drawingTools';
import { createDocumentTools } from './documentTools';
import { createDocumentView } from './documentView';
import { createDocumentHistory } from './documentHistory';
import { createDocumentObjects, lockPageObject } from './documentObjects';
import type { DocumentInstance } from './documentInstance';
import { DEFAULT_DEVELOP, DEFAULT_LEVELS } from '../develop/toneDefaults';
import type { LayerParams } from '../develop/layerParams';
import { normaliseTextOptions } from './textOptions';
import { MaskOverlay } from '../develop/filters/MaskOverlay';
import './canvas.css';
import { STROKE_TOOLS } from '../retouch/retouchTools';

const BLEND_MODES = new Set(['normal', 'multiply', 'screen', 'overlay', 'darken', 'lighten', 'color-dodge', 'color-burn', 'hard-light', 'soft-light', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity']);

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;

export { normaliseTextOptions };

// Every key of `neutral` has the same number in `v` (missing counts as neutral).
function sameNumbers(v: unknown, neutral: Readonly<Record<string, number>>): boolean {
  const o = (v ?? {}) as Record<string, unknown>;
  return Object.entries(neutral).every(([k, n]) => o[k] === undefined || Number(o[k]) === n);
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
  const inst = useRef<DocumentInstance>({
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

    const { addPlaceholder, removePlaceholder, releaseLiveLayers, relockPageObjects, initLoadedImages, loadJSON, addImage, addShape } = createDocumentObjects({
      inst,
      props: () => propsRef.current,
      bridge,
      objects,
      newId,
      centre: () => centre(),
      snapshotNow: () => snapshotNow(),
      reportObjects,
    });

    const { snapshotNow, scheduleSnapshot, snapshotAfterFrame, loadSnapshot, jump } = createDocumentHistory({
      inst,
      props: () => propsRef.current,
      bridge,
      reportObjects,
      releaseLiveLayers,
      relockPageObjects,
      initLoadedImages,
      loadJSON,
    });

    const centre = () => [inst.canvas?.getWidth() ?? 800, inst.canvas?.getHeight() ?? 600].map((v) => v / 2) as [number, number];

    const paramStore = () => useParamStore.getState();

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

    const { setViewport, followPane, currentZoom, setZoom, compareFrame } = createDocumentView({ inst, props: () => propsRef.current, objects, centre, compareCanvas: () => compareRef.current });

    // ---- tools ----
    const { layerParamsOf, installTool, applyCrop, dropRetouchSources } = createDocumentTools({
      inst,
      props: () => propsRef.current,
      bridge,
      objects,
      userObjects,
      reportObjects,
      snapshotNow,
      snapshotAfterFrame,
      history,
      newId,
      currentZoom,
      setZoom,
      setViewport,
    });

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
        // A document just opened is a stack of its own: one without an id is not archived when
        // its tab is left, and the tab came back with no undo.
        h.stackId ??= makeStackId(++inst.counter);
        const ok = await h.restartFromCurrent();
        if (ok && h.owner) paramStore().registerCanvasStack(h.owner, h.stackId, h.stack);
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
        dropRetouchSources();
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
        dropRetouchSources();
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
        if ((tabId || null) !== h.owner) dropRetouchSources();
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
        dropRetouchSources();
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
        bridge.settlePixels();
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
        bridge.settlePixels();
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
      getViewZoomPercent: () => {
        const zoom = inst.canvas ? currentZoom() : 100;
        const fit = inst.renderer?.isPyramidMode() ? inst.renderer.getImageTransform()?.scaleX : undefined;
        return Math.round(typeof fit === 'number' && fit > 0 ? zoom * fit : zoom);
      },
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
              const found = inst.masks.get(`${layerId}:${m.id}`);
              const e = found && !found.blank ? found : undefined;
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
      setActiveImage: (imageId) => {
        const r = inst.renderer;
        if (!r) return;
        const fromPyramid = r.isPyramidMode();
        r.setActivePyramid(imageId);
        // A pyramid's curves are its own; an image layer brings its curves when its filters apply.
        if (fromPyramid && !r.isPyramidMode()) r.setCurves(null);
      },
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
        // A stroke tool keeps nothing selected (each press clears the selection and each release
        // reports the layer again): selecting it would load and bake the whole layer per stroke.
        if (STROKE_TOOLS.has(propsRef.current.tool ?? '')) return;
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
        // The pane's canvas is kept in memory: it draws layers from canvases held there, and in
        // WebKit (software GL) an accelerated canvas that takes a changed one now and then stalls
        // for hundreds of ms.
        el.getContext('2d', { willReadFrequently: true });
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
