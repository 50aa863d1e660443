// How an image layer's pixels move between its pristine source, the develop renderer and the
// canvas fabric displays. Each image keeps a develop base: the pixels the global develop
// settings start from (its source, with its own filters and curves). The renderer is always
// given that base, never the developed render canvas, so baking again (after a reselection, a
// reload or a history step) applies the settings once, not on top of themselves.
import { fabric } from 'fabric';
import type { DevelopRendererApi } from '../develop/renderer/DevelopRenderer';
import { applyLayerEffects, normalizeLayerEffects, type CanvasLibrary, type LayerParams, type LocalMask } from '../develop/layerParams';
import { applyFiltersWebGL, forgetFilterSource, lastFilterResult, redrawMaskRegionWebGL, renderFilterPreview, warmFilterPreview, type FilterResult, type RenderMask } from '../develop/filters/webglFilter';
import { fallbackFilters } from '../develop/filters/fallbackFilters';
import { needsProgram, usedMasks } from '../develop/filters/maskMath';
import { applyPointFilter, pointOnly } from '../develop/filters/pointFilter';
import { buildCurvesTable, type Curves } from '../develop/tone/curves';
import { newEntry, syncRevision, type PaintMaskEntry } from '../retouch/paintMask';
import { isImageBitmap, releaseBitmap, retainBitmap } from './bitmapRefs';
import type { MaskRuntimeEntry } from './canvasApi';
import { decodePaintMaskPng, paintMaskKey, peekWaitingMask, putWaitingMask, takePendingMask, takeWaitingMask } from './paintMaskStore';
import { drawToCanvas, naturalSize, type PixelSource } from './serialize';
import { dropScreenCopy, installScreenCopies, keepScreenCopy, ownScreenCopy, patchScreenCopy, scaledScreenCopyOf, screenCopyOf, settleScreenCopy, type Rect } from './screenCopy';

export const BAKE_DELAY_MS = 300;
// The tile size by which a stroke's changes reach the renderer.
const DIRTY_TILE = 256;
// A committed stroke reaches the renderer this long after its release (the release's frame first).
const FOLLOW_AFTER_MS = 20;

// Runtime state of an image object (never serialised).
export interface ImageRuntime {
  _qsOriginalElement?: PixelSource | null;
  _renderCanvas?: HTMLCanvasElement | null;
  _qsExposureBaseCanvas?: HTMLCanvasElement | null;
  _qsToneBaseCanvas?: HTMLCanvasElement | null;
  _qsToneDevelopBase?: PixelSource | null;
  _qsDevelopBase?: PixelSource | null;
  _originalElement?: PixelSource | null;
  _element?: PixelSource | null;
  // The render canvas holds a bake of the develop settings (not just the develop base).
  _qsBaked?: boolean;
  // The canvas the last retouch stroke committed as the source, kept for the next stroke to
  // paint in, and the bitmap the history made of it (the source after the snapshot).
  _qsRetouchWork?: HTMLCanvasElement | null;
  _qsRetouchWorkOf?: PixelSource | null;
}
export type ImageObject = fabric.Image & ImageRuntime & Record<string, unknown>;

export interface BridgeContext {
  canvas(): fabric.Canvas | null;
  renderer(): DevelopRendererApi | null;
  webglCanvas(): HTMLCanvasElement | null;
  activeLayerId(): string | null;
  isPageObject(o: unknown): boolean;
  // The mask runtime map (AI alphas and paint-mask rasters) and a layer's current parameters.
  masks?(): Map<string, MaskRuntimeEntry>;
  layerParams?(layerId: string): Partial<LayerParams> | null;
  // The adjustment scope and the global develop settings; with them the "below" cascade is on.
  belowScope?(): BelowSettings;
}

export interface BelowSettings {
  adjustScope: unknown;
  exposure: unknown;
  levels?: Record<string, unknown> | null;
  hsl?: Record<string, Record<string, unknown>> | null;
  shadowHighlight?: Record<string, unknown> | null;
  develop?: Record<string, unknown> | null;
}

export const BELOW_COLLECT_MS = 80;
// Image pixels redrawn around a paint-mask dab's changed pixels.
const REGION_MARGIN = 8;

// A filter or exposure change on a layer shown at under half its size (a masked or blurred filter
// change: at any size under its own) is drawn at the size it is shown; the whole layer follows
// once changes have stopped this long (or at once when something reads it or the view changes),
// and the screen keeps the rendition it showed.
export const FILTER_SETTLE_MS = 300;
const PREVIEW_MIN_PIXELS = 4_000_000;

// Runs `fn` once the settle delay has passed and a frame has been drawn since (or a second has,
// where no frames come), so that the whole layer's work never holds back the frame showing the
// last change. Answers the cancel.
function settleLater(fn: () => void): () => void {
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    cancel();
    timer = setTimeout(fn, 0);
  };
  const cancel = () => {
    clearTimeout(timer);
    if (frame !== undefined) cancelAnimationFrame(frame);
    frame = undefined;
  };
  timer = setTimeout(() => {
    frame = requestAnimationFrame(run);
    timer = setTimeout(run, 1000);
  }, FILTER_SETTLE_MS);
  return cancel;
}

type Basic = { brightness: number; contrast: number; saturation: number; blur: number; grayscale: boolean; sepia: boolean; invert: boolean };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The basic filters of a layer's parameters (missing numbers 0, blur at least 0).
export function basicFilters(p: Partial<LayerParams> | null | undefined): Basic {
  return {
    brightness: num(p?.brightness),
    contrast: num(p?.contrast),
    saturation: num(p?.saturation),
    blur: Math.max(0, num(p?.blur)),
    grayscale: !!p?.grayscale,
    sepia: !!p?.sepia,
    invert: !!p?.invert,
  };
}

// A lower layer's own filters A with the active layer's B laid on top.
export function combineBasic(a: Basic, b: Basic): Basic {
  return {
    brightness: a.brightness + b.brightness,
    contrast: (1 + a.contrast) * (1 + b.contrast) - 1,
    saturation: (1 + a.saturation) * (1 + b.saturation) - 1,
    blur: Math.sqrt(a.blur * a.blur + b.blur * b.blur),
    grayscale: a.grayscale || b.grayscale,
    sepia: a.sepia || b.sepia,
    invert: a.invert || b.invert,
  };
}

// Curves A then B: entry i = B[A[i]] per channel; null when the result is the identity.
export function composeCurves(a: Uint8Array | null, b: Uint8Array | null): Uint8Array | null {
  if (!a) return b;
  if (!b) return a;
  const out = new Uint8Array(1024);
  let identity = true;
  for (let i = 0; i < 256; i++) {
    for (let c = 0; c < 3; c++) {
      const v = b[4 * a[4 * i + c] + c];
      out[4 * i + c] = v;
      if (v !== i) identity = false;
    }
    out[4 * i + 3] = 255;
  }
  return identity ? null : out;
}

const anyBasic = (b: Basic) => !!(b.brightness || b.contrast || b.saturation || b.blur || b.grayscale || b.sepia || b.invert);

const offNumbers = (v: Record<string, unknown> | null | undefined, neutral: Record<string, number>) =>
  !!v && Object.entries(neutral).some(([k, n]) => v[k] !== undefined && Number(v[k]) !== n);

// Some global develop setting is off its neutral value.
export function developSet(g: BelowSettings): boolean {
  if (num(g.exposure) !== 0) return true;
  if (offNumbers(g.levels, { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 })) return true;
  if (Object.values(g.hsl ?? {}).some((c) => !!c && (num(c.h) !== 0 || num(c.s) !== 0 || num(c.l) !== 0))) return true;
  if (num(g.shadowHighlight?.shadowAmount) !== 0 || num(g.shadowHighlight?.highlightAmount) !== 0) return true;
  return Object.values(g.develop ?? {}).some((v) => num(v) !== 0);
}

// R, G and B times an exposure factor, clamped to 0..255; alpha untouched.
function expose(d: Uint8ClampedArray, f: number): void {
  if (Math.abs(f - 1) <= 0.0001) return;
  for (let i = 0; i < d.length; i += 4) {
    d[i] = d[i] * f;
    d[i + 1] = d[i + 1] * f;
    d[i + 2] = d[i + 2] * f;
  }
}

function opaque(d: Uint8ClampedArray): boolean {
  for (let i = 3; i < d.length; i += 4) if (d[i] !== 255) return false;
  return true;
}

// Writes a canvas' first pixel again with the bytes it holds (a copy drawn onto it cleared).
function rewritePixel(c: HTMLCanvasElement): void {
  const one = document.createElement('canvas');
  one.width = 1;
  one.height = 1;
  const k = one.getContext('2d', { willReadFrequently: true })!;
  k.drawImage(c, 0, 0, 1, 1, 0, 0, 1, 1);
  k.getImageData(0, 0, 1, 1);
  const g = c.getContext('2d', { willReadFrequently: true })!;
  g.save();
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.globalAlpha = 1;
  g.globalCompositeOperation = 'source-over';
  g.clearRect(0, 0, 1, 1);
  g.drawImage(one, 0, 0);
  g.restore();
  g.getImageData(0, 0, 1, 1);
}

export const isImage = (o: unknown): o is ImageObject => !!o && (o as { type?: string }).type === 'image';

function copyOf(src: PixelSource, w: number, h: number): HTMLCanvasElement {
  return drawToCanvas(src, w, h);
}

// A render canvas: the retouch tools and the CPU paths read it back, so it lives in memory
// rather than on the GPU (a read-back of a GPU canvas costs a whole-image download).
function renderCanvasOf(src: PixelSource, w: number, h: number): HTMLCanvasElement {
  return flushed(drawToCanvas(src, w, h, true));
}

// A canvas draws what it is given when it is first read: a stroke's first read of a render
// canvas would then pay for the whole layer. Read one pixel now, where the layer was drawn.
function flushed(c: HTMLCanvasElement): HTMLCanvasElement {
  c.getContext('2d', { willReadFrequently: true })!.getImageData(0, 0, 1, 1);
  return c;
}

// The element kept its size and changed all its pixels.
function repaintCopies(o: ImageObject, w: number, h: number): void {
  (o as unknown as { _removeCacheCanvas?: () => void })._removeCacheCanvas?.();
  patchScreenCopy(o, { x: 0, y: 0, w, h });
  o.dirty = true;
}

function markChanged(o: ImageObject): void {
  const any = o as unknown as { _removeCacheCanvas?: () => void; dirty?: boolean };
  any._removeCacheCanvas?.();
  dropScreenCopy(o);
  o.dirty = true;
}

// What a retouch dab changed: the region of the render canvas (image pixels) and the stroke's
// working copy of the source, which the renderer's texture follows during the stroke.
export interface RetouchChange {
  region?: Rect | null;
  work?: HTMLCanvasElement | null;
  // The working copy's pixels of a region, when the stroke keeps them.
  workPixels?: ((x: number, y: number, w: number, h: number) => ImageData) | null;
}

function unionRect(a: Rect | undefined, b: Rect): Rect {
  if (!a) return b;
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

function clipRect(r: Rect, w: number, h: number): Rect | null {
  const x0 = Math.max(0, Math.floor(r.x));
  const y0 = Math.max(0, Math.floor(r.y));
  const x1 = Math.min(w, Math.ceil(r.x + r.w));
  const y1 = Math.min(h, Math.ceil(r.y + r.h));
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

export function createDevelopBridge(ctx: BridgeContext) {
  installScreenCopies();
  let exposureEv = 0;
  let exposureJustBaked = false;
  // A bake is pending for something other than the exposure the CPU path already showed.
  let otherPending = false;
  // Every develop setting but the exposure is at its neutral value.
  let otherNeutral = true;
  let bakeTimer: ReturnType<typeof setTimeout> | null = null;
  // A retouch stroke is painting; a bake came due during it.
  let painting = false;
  let bakeAfterStroke = false;
  // The object whose pixels the renderer holds (the last one loaded into it).
  let loaded: ImageObject | null = null;
  let belowTimer: ReturnType<typeof setTimeout> | null = null;
  let belowArgs: [ImageObject, Partial<LayerParams> | null | undefined] | null = null;
  let lastScope = 'layer';
  let filterLoadTimer: ReturnType<typeof setTimeout> | null = null;
  let filterLoadFor: ImageObject | null = null;
  // Develop bases written from the filter program's pixels (only this bridge holds them).
  const filterBases = new WeakSet<HTMLCanvasElement>();
  // Layers showing a screen-size rendition of their filters, with the parameters their whole
  // pixels still wait for.
  const unsettled = new Map<ImageObject, { params: Partial<LayerParams> | null | undefined; cancel: () => void }>();
  // Layers showing a screen-size rendition of an exposure, with the value their whole pixels
  // still wait for and the exposure base at the size shown.
  const exposing = new Map<ImageObject, { ev: number; cancel?: () => void; small: ImageData; work: ImageData }>();
  // A large layer's source at the size it is shown, which its filter renditions start from.
  const smallSources = new WeakMap<ImageObject, { src: unknown; canvas: HTMLCanvasElement }>();

  const pyramid = () => !!ctx.renderer()?.isPyramidMode();
  const render = () => ctx.canvas()?.requestRenderAll();
  // With every develop setting neutral and no exposure, a bake gives back the pixels the layer
  // shows.
  const bakeKeepsPixels = () => otherNeutral && !(Math.abs(exposureEv) >= 0.0001);
  // Draws the pane in this task, in place of a pending frame's draw: a slider value worked out at
  // the size shown is put on screen at the frame it was worked out for, not at the one after.
  const renderNow = () => {
    const c = ctx.canvas() as (fabric.Canvas & { isRendering?: number }) | null;
    if (!c) return;
    if (c.isRendering) fabric.util.cancelAnimFrame(c.isRendering);
    c.isRendering = 0;
    c.renderAll();
  };

  // The pristine source, with the live layer's hold on a shared ImageBitmap.
  function setPristine(o: ImageObject, src: PixelSource | null): void {
    const old = o._qsOriginalElement;
    if (old === src) return;
    if (isImageBitmap(src)) retainBitmap(src);
    o._qsOriginalElement = src;
    o._originalElement = src;
    if (isImageBitmap(old)) releaseBitmap(old);
  }

  function dropBaseCopies(o: ImageObject): void {
    o._qsExposureBaseCanvas = null;
    o._qsToneBaseCanvas = null;
    o._qsToneDevelopBase = null;
  }

  function waitDecoded(el: HTMLImageElement, tag: string): Promise<boolean> {
    console.warn(`[${tag}] _originalElement not decoded (`, el.naturalWidth, 'x', el.naturalHeight, '), waiting...');
    if (typeof el.decode === 'function')
      return el.decode().then(
        () => true,
        () => {
          console.error(`[${tag}] decode() failed`);
          return false;
        },
      );
    return new Promise((resolve) => {
      el.addEventListener('load', () => resolve(true), { once: true });
      el.addEventListener('error', () => {
        console.error(`[${tag}] onload error`);
        resolve(false);
      }, { once: true });
    });
  }

  // Gives the image a render canvas of its source's natural size with the source drawn in it.
  async function prepareRenderCanvas(o: ImageObject | null, tag: string): Promise<PixelSource | null> {
    if (!o) {
      console.error(`[${tag}] img is null`);
      return null;
    }
    const el = o.getElement() as PixelSource | null;
    if (!el) {
      console.error(`[${tag}] getElement() returned null`);
      return null;
    }
    let [w, h] = naturalSize(el);
    if (!(w > 0 && h > 0) && typeof HTMLImageElement !== 'undefined' && el instanceof HTMLImageElement) {
      if (!(await waitDecoded(el, tag))) return null;
      [w, h] = naturalSize(el);
    }
    w = w || o.width || 1;
    h = h || o.height || 1;
    forgetExposure(o);
    if (!o._qsOriginalElement) setPristine(o, el);
    o._originalElement = o._qsOriginalElement;
    const rc = renderCanvasOf(el, w, h);
    o._renderCanvas = rc;
    o._element = rc;
    o._qsDevelopBase = el;
    o._qsBaked = false;
    markChanged(o);
    return el;
  }

  // The image the develop operations act on.
  function targetImage(): ImageObject | null {
    const canvas = ctx.canvas();
    if (!canvas) return null;
    const withRc = (o: unknown): o is ImageObject => isImage(o) && !!o._renderCanvas;
    const id = ctx.activeLayerId();
    const objs = canvas.getObjects() as unknown as ImageObject[];
    const byId = id ? objs.find((o) => (o as { id?: string }).id === id) : undefined;
    if (withRc(byId)) return byId;
    const active = canvas.getActiveObject();
    if (withRc(active)) return active;
    const visible = objs.filter((o) => withRc(o) && o.visible !== false);
    return visible.length === 1 ? visible[0] : null;
  }

  function transformOf(o: ImageObject) {
    return { left: o.left ?? 0, top: o.top ?? 0, scaleX: o.scaleX ?? 1, scaleY: o.scaleY ?? 1, width: o.width ?? 0, height: o.height ?? 0 };
  }

  // Loads the image's develop base into the renderer; then bakes (after a delay, or at once).
  // `pixels`, when given, are the develop base's own pixels (unpremultiplied), uploaded instead.
  async function loadIntoRenderer(o: ImageObject, then: 'bake' | 'sync' | 'none' = 'bake', prepared?: PixelSource | null, pixels?: ImageData | null): Promise<void> {
    flushRetouchFollow();
    const r = ctx.renderer();
    if (!r) return;
    const src = o._qsDevelopBase ?? prepared ?? o._renderCanvas ?? (o.getElement() as PixelSource | null) ?? o._qsOriginalElement;
    if (!src) return;
    loaded = o;
    await r.loadImage(src as never, transformOf(o), pixels ?? null);
    warmWhenIdle(o);
    if (pyramid() || then === 'none') return;
    if (then === 'sync') synchronise(o);
    else requestBake();
  }

  // Uploads the image's develop base into the renderer now (a canvas or bitmap uploads at once).
  function holdInRenderer(o: ImageObject): void {
    const r = ctx.renderer();
    const src = o._qsDevelopBase ?? o._renderCanvas ?? o._qsOriginalElement;
    if (!r || !src) return;
    loaded = o;
    r.loadImage(src as never, transformOf(o)).catch((e) => console.warn('[syncWebGLToActiveLayer] reload failed:', e));
  }

  function cancelBake(): void {
    if (bakeTimer !== null) clearTimeout(bakeTimer);
    bakeTimer = null;
    bakeAfterStroke = false;
    if (filterLoadTimer !== null) clearTimeout(filterLoadTimer);
    filterLoadTimer = null;
  }

  function requestBake(reason: 'exposure' | 'other' = 'other'): void {
    flushRetouchFollow();
    if (pyramid()) {
      synchronise();
      return;
    }
    const target = targetImage();
    if (!target) return;
    if (reason !== 'exposure') otherPending = true;
    try {
      ctx.renderer()?.renderPreview();
    } catch {
      // a preview is only a preview
    }
    cancelBake();
    armBake();
  }

  // While a retouch stroke paints, a bake that comes due (and the renderer's histogram count)
  // waits for the stroke's end: it would hold the page for the whole layer in the middle of the
  // stroke and show the layer as it was before the stroke's first dabs.
  function strokeBegins(): void {
    painting = true;
    ctx.renderer()?.holdHistogram(true);
  }
  function strokeEnds(): void {
    if (!painting) return;
    painting = false;
    ctx.renderer()?.holdHistogram(false);
    const due = bakeAfterStroke;
    bakeAfterStroke = false;
    if (due && bakeTimer === null) armBake();
  }

  function armBake(): void {
    bakeTimer = setTimeout(() => {
      bakeTimer = null;
      if (painting) {
        bakeAfterStroke = true;
        return;
      }
      const skip = exposureJustBaked && !otherPending;
      exposureJustBaked = false;
      otherPending = false;
      if (!skip) {
        try {
          synchronise();
        } catch (e) {
          console.warn('[requestBake] bake failed', e);
        }
      }
      ctx.renderer()?.clearMainCanvas();
    }, BAKE_DELAY_MS);
  }

  // Bakes the renderer's output into the target image.
  function synchronise(given?: ImageObject): void {
    flushRetouchFollow();
    const canvas = ctx.canvas();
    if (!canvas) {
      console.warn('[syncWebGLToActiveLayer] fabric canvas null');
      return;
    }
    const o = given ?? targetImage();
    const rc = o?._renderCanvas;
    if (!o || !rc) return;
    settlePixels(o);
    const glc = ctx.webglCanvas();
    const r = ctx.renderer();
    if (!glc || !r) {
      console.warn('[syncWebGLToActiveLayer] webgl canvas null');
      return;
    }
    if (glc.width === 0 || glc.height === 0) {
      console.warn('[syncWebGLToActiveLayer] webgl drawing buffer is 0×0, skipping (image pixels preserved)');
      return;
    }
    // Another layer's filters may have been loaded since: bake this layer's own pixels.
    if (loaded !== o && !r.isPyramidMode()) holdInRenderer(o);
    if (!r.renderActiveLayerToCanvasSync(rc, rc.width, rc.height)) {
      // Outside pyramid mode the renderer draws nothing of the layer into its own canvas, so a
      // copy of it would blank the layer: its pixels stay as they are.
      if (!r.isPyramidMode()) {
        console.warn('[syncWebGLToActiveLayer] the renderer could not bake at this size; pixels kept');
        return;
      }
      r.renderActiveLayerSync();
      if (glc.width !== rc.width || glc.height !== rc.height) {
        r.clearMainCanvas();
        return;
      }
      const c2 = rc.getContext('2d')!;
      c2.clearRect(0, 0, rc.width, rc.height);
      c2.drawImage(glc, 0, 0);
      r.clearMainCanvas();
    }
    flushed(rc);
    o._element = rc;
    o.set({ width: rc.width, height: rc.height });
    // The render canvas now holds the whole develop chain: a base copy taken before it is stale.
    o._qsExposureBaseCanvas = null;
    o._qsToneBaseCanvas = null;
    o._qsBaked = true;
    // A rendition on screen already shows every develop setting but the exposure's, which it
    // shows too: the bake changes nothing there.
    if (otherNeutral && keepRendition(o)) return;
    markChanged(o);
    canvas.requestRenderAll();
  }

  // A rendition on screen stays as that of the element's new pixels at the size shown (their
  // settings are the same); false when there is none.
  function keepRendition(o: ImageObject): boolean {
    if (!settleScreenCopy(o)) return false;
    (o as unknown as { _removeCacheCanvas?: () => void })._removeCacheCanvas?.();
    return true;
  }

  // The pixels the exposure starts from: the render canvas while it shows no bake, else the
  // develop base when exposure is the only develop setting; otherwise none (a bake is needed).
  function exposureSource(o: ImageObject): PixelSource | null {
    if (!o._qsBaked) return (o._renderCanvas ?? o._qsOriginalElement) as PixelSource;
    if (otherNeutral) return (o._qsDevelopBase ?? o._qsOriginalElement ?? null) as PixelSource | null;
    return null;
  }

  function baseCopy(o: ImageObject, existing: HTMLCanvasElement | null | undefined, w: number, h: number, tag: string, from?: PixelSource | null): HTMLCanvasElement | null {
    if (existing && existing.width === w && existing.height === h) return existing;
    try {
      const src = (from ?? o._renderCanvas ?? o._qsOriginalElement) as PixelSource;
      if (!src) return null;
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      c.getContext('2d', { willReadFrequently: true })!.drawImage(src as CanvasImageSource, 0, 0);
      return c;
    } catch {
      console.warn(`[${tag}] base draw failed`);
      return null;
    }
  }

  function mapPixels(from: CanvasImageSource, w: number, h: number, fn: (d: Uint8ClampedArray) => void): HTMLCanvasElement {
    const work = document.createElement('canvas');
    work.width = w;
    work.height = h;
    const wc = work.getContext('2d', { willReadFrequently: true })!;
    wc.drawImage(from, 0, 0, w, h);
    const img = wc.getImageData(0, 0, w, h);
    fn(img.data);
    wc.putImageData(img, 0, 0);
    return work;
  }

  function paintInto(rc: HTMLCanvasElement, from: CanvasImageSource): void {
    const c = rc.getContext('2d')!;
    c.clearRect(0, 0, rc.width, rc.height);
    c.drawImage(from, 0, 0);
  }

  // `keep`: the screen shows this exposure already (a rendition at the size shown stays).
  function applyExposureCpu(ev: number, given?: ImageObject | null, keep = false): boolean {
    const o = given ?? targetImage();
    const rc = o?._renderCanvas;
    if (!o || !rc) return false;
    settleFilters(o);
    if (!keep) forgetExposure(o);
    const fresh = !(o._qsExposureBaseCanvas && o._qsExposureBaseCanvas.width === rc.width && o._qsExposureBaseCanvas.height === rc.height);
    const from = fresh ? exposureSource(o) : null;
    if (fresh && !from) return false;
    const base = baseCopy(o, o._qsExposureBaseCanvas, rc.width, rc.height, 'applyExposureCpu', from);
    if (!base) return false;
    o._qsExposureBaseCanvas = base;
    const f = Math.pow(2, Number.isFinite(ev) ? ev : 0);
    const work = mapPixels(base, rc.width, rc.height, (d) => expose(d, f));
    paintInto(rc, work);
    o._originalElement = o._qsOriginalElement;
    if (!(keep && keepRendition(o))) {
      markChanged(o);
      render();
    }
    if (!(Math.abs(ev) >= 0.0001)) o._qsExposureBaseCanvas = null;
    exposureJustBaked = true;
    return true;
  }

  function setExposure(ev: number): void {
    exposureEv = typeof ev === 'number' && Number.isFinite(ev) ? ev : 0;
    ctx.renderer()?.setExposure(exposureEv);
    if (pyramid()) return;
    if (previewExposure(exposureEv)) return;
    if (!applyExposureCpu(exposureEv)) requestBake('exposure');
  }

  // The layer is shown at under half its pixels: big enough to take changes at that size first.
  // With `anyScale` (masks or blur, whose program reads back all it draws) any layer shown smaller
  // than its pixels does.
  function shownSmall(o: ImageObject, w: number, h: number, anyScale = false): HTMLCanvasElement | null {
    if (pyramid() || (!anyScale && w * h < PREVIEW_MIN_PIXELS) || o._element !== o._renderCanvas) return null;
    const copy = screenCopyOf(o);
    return copy && (anyScale || copy.width * copy.height * 2 <= w * h) ? copy : null;
  }

  // The exposure of a large layer shown small: the exposure base at the size shown (made at the
  // first value of a drag) times the factor goes into the screen copy; the whole pixels follow
  // once changes stop, through the CPU path. False when the layer is not shown that way.
  function previewExposure(ev: number): boolean {
    const o = targetImage();
    const rc = o?._renderCanvas;
    if (!o || !rc) return false;
    settleFilters(o);
    const copy = shownSmall(o, rc.width, rc.height);
    if (!copy) return false;
    let u = exposing.get(o);
    if (u && (u.small.width !== copy.width || u.small.height !== copy.height)) {
      settleExposure(o);
      u = undefined;
    }
    u?.cancel?.();
    if (!u) {
      const held = o._qsExposureBaseCanvas;
      const base = held && held.width === rc.width && held.height === rc.height ? held : exposureSource(o);
      if (!base) return false;
      // The pane's copy of the render canvas is that base at the size shown already.
      const from = base === rc && scaledScreenCopyOf(o) === copy ? copy : drawToCanvas(base, copy.width, copy.height, true);
      const small = from.getContext('2d', { willReadFrequently: true })!.getImageData(0, 0, copy.width, copy.height);
      u = { ev, small, work: new ImageData(copy.width, copy.height) };
      exposing.set(o, u);
    }
    u.ev = ev;
    u.cancel = settleLater(() => settleExposure(o));
    u.work.data.set(u.small.data);
    expose(u.work.data, Math.pow(2, ev));
    copy.getContext('2d')!.putImageData(u.work, 0, 0);
    keepScreenCopy(o);
    ownScreenCopy(o, () => settlePixels(o));
    o.dirty = true;
    renderNow();
    exposureJustBaked = true;
    return true;
  }

  // Brings the whole pixels of `o` (of every layer without one) up to their exposure now.
  function settleExposure(o?: ImageObject | null): void {
    for (const [x, u] of [...exposing]) {
      if (o && x !== o) continue;
      u.cancel?.();
      exposing.delete(x);
      if (!ctx.canvas()?.getObjects().includes(x as never)) continue;
      if (!applyExposureCpu(u.ev, x, true)) requestBake('exposure');
    }
  }

  function forgetExposure(o: ImageObject): void {
    exposing.get(o)?.cancel?.();
    exposing.delete(o);
  }

  // Brings the whole pixels of `o` (of every layer without one) up to what the screen shows.
  function settlePixels(o?: ImageObject | null): void {
    settleFilters(o);
    settleExposure(o);
  }

  // Whether the develop settings other than exposure are all neutral (told by the canvas).
  function noteOtherSettings(neutral: boolean): void {
    otherNeutral = neutral;
  }

  const curveMap = (table: Uint8Array) => (d: Uint8ClampedArray) => {
    for (let i = 0; i < d.length; i += 4) {
      d[i] = table[4 * d[i]];
      d[i + 1] = table[4 * d[i + 1] + 1];
      d[i + 2] = table[4 * d[i + 2] + 2];
    }
  };

  // CPU curves on the target image; false when it cannot act.
  function applyCurvesCpu(table: Uint8Array | null): boolean {
    const o = targetImage();
    const rc = o?._renderCanvas;
    if (!o || !rc) return false;
    settlePixels(o);
    const valid = !!table && table.length >= 1024;
    if (!valid && !o._qsToneBaseCanvas) return false;
    const base = baseCopy(o, o._qsToneBaseCanvas, rc.width, rc.height, 'applyCurvesCpu');
    if (!base) return false;
    o._qsToneBaseCanvas = base;
    const devBase = o._qsToneDevelopBase ?? o._qsDevelopBase ?? o._qsOriginalElement ?? null;
    o._qsToneDevelopBase = devBase;
    const [bw, bh] = naturalSize(devBase);
    paintInto(rc, valid ? mapPixels(base, rc.width, rc.height, curveMap(table!)) : base);
    if (devBase && bw > 0 && bh > 0) o._qsDevelopBase = valid ? mapPixels(devBase as CanvasImageSource, bw, bh, curveMap(table!)) : devBase;
    markChanged(o);
    render();
    const r = ctx.renderer();
    r?.clearMainCanvas();
    if (!valid) {
      o._qsToneBaseCanvas = null;
      o._qsToneDevelopBase = null;
    }
    const rebake = !!o._qsBaked && !bakeKeepsPixels();
    loadIntoRenderer(o, rebake ? 'bake' : 'none').catch((e) => console.warn('WebGL reload after CPU curves failed:', e));
    return true;
  }

  // The curves input of the active layer changed (null: no curves).
  function applyActiveCurves(table: Uint8Array | null): void {
    const r = ctx.renderer();
    if (pyramid()) {
      r?.setCurves(table);
      return;
    }
    r?.setCurves(null);
    if (!applyCurvesCpu(table)) {
      if (table) r?.setCurves(table);
      requestBake();
    }
  }

  // The canvas API's setCurves.
  function setCurves(table: Uint8Array | null): void {
    const r = ctx.renderer();
    r?.setCurves(table);
    if (pyramid()) return;
    if (!table && applyCurvesCpu(null)) return;
    requestBake();
  }

  function resetToOriginal(given?: ImageObject): boolean {
    const o = given ?? targetImage();
    if (!o) return false;
    forgetUnsettled(o);
    const src = (o._qsOriginalElement ?? o._originalElement ?? o.getElement()) as PixelSource | null;
    if (!src) return false;
    let rc: HTMLCanvasElement;
    try {
      const [w, h] = naturalSize(src);
      rc = renderCanvasOf(src, w || o.width || 1, h || o.height || 1);
    } catch {
      console.warn('[restoreImageToOriginalSource] draw failed');
      return false;
    }
    o.filters = [];
    dropBaseCopies(o);
    cancelBake();
    o._renderCanvas = rc;
    o._element = rc;
    o._qsDevelopBase = src;
    o._qsBaked = false;
    o.set({ width: rc.width, height: rc.height });
    markChanged(o);
    render();
    ctx.renderer()?.clearMainCanvas();
    loadIntoRenderer(o, 'none').catch((e) => console.warn('WebGL reload after reset failed:', e));
    return true;
  }

  // Stored paint-mask images being decoded, by image key.
  const decoding = new Set<string>();

  // The masks of a layer with the rasters they render with: AI alphas and paint-mask rasters
  // from the runtime map, paint masks adopted from a loaded document's stored images.
  function resolveMasks(o: ImageObject, masks: readonly LocalMask[] | undefined): RenderMask[] {
    const id = String((o as { id?: unknown }).id ?? '');
    const map = ctx.masks?.();
    return (masks ?? []).map((m) => {
      if (m.type === 'ai') return { ...m, runtimeAlpha: map?.get(`${id}:${m.id}`) ?? null };
      if (m.type !== 'paint' || !map) return { ...m };
      const key = `${id}:${m.id}`;
      const e = map.get(key) as PaintMaskEntry | undefined;
      const ref = m.paintedAlphaRef || paintMaskKey(id, m.id);
      // A stored image decoded since an empty raster stood in for it takes its place.
      if (e && Array.isArray(e.strokes) && !(e.blank && peekWaitingMask(ref))) {
        syncRevision(e, m.paintedRev ?? 0);
        return { ...m, runtimeAlpha: e };
      }
      const waiting = takeWaitingMask(ref);
      if (waiting) {
        const entry = newEntry(waiting.width, waiting.height, waiting.data, m.paintedRev ?? 0);
        map.set(key, entry);
        return { ...m, runtimeAlpha: entry };
      }
      const png = takePendingMask(ref);
      if (png) {
        decoding.add(ref);
        void decodePaintMaskPng(png).then((d) => {
          decoding.delete(ref);
          if (!d) return;
          putWaitingMask(ref, d);
          applyFilters(o, ctx.layerParams?.(id) ?? null);
        });
      }
      if (png || decoding.has(ref)) return { ...m, runtimeAlpha: null };
      // Nothing painted yet: an empty raster of the layer's size, which the mask brush paints
      // into region by region (the filter program then already holds it).
      const [w, h] = naturalSize((o._qsOriginalElement ?? o.getElement()) as PixelSource);
      if (!(w > 0 && h > 0)) return { ...m, runtimeAlpha: null };
      const empty: PaintMaskEntry = { ...newEntry(w, h, null, m.paintedRev ?? 0), blank: true };
      map.set(key, empty);
      return { ...m, runtimeAlpha: empty };
    });
  }

  const tableOf = (curves: unknown) => (curves ? buildCurvesTable(curves as Curves) : null);

  // The layer's own curves on top of its filtered pixels, from a tone base of those pixels, so
  // applying the filters again never drops the curves nor applies them twice.
  function applyOwnCurves(o: ImageObject, table: Uint8Array | null): void {
    const rc = o._renderCanvas;
    if (!table || !rc) return;
    const base = copyOf(rc, rc.width, rc.height);
    const devBase = (o._qsDevelopBase ?? o._qsOriginalElement) as PixelSource;
    o._qsToneBaseCanvas = base;
    o._qsToneDevelopBase = devBase;
    paintInto(rc, mapPixels(base, rc.width, rc.height, curveMap(table)));
    const [bw, bh] = naturalSize(devBase);
    if (bw > 0 && bh > 0) o._qsDevelopBase = mapPixels(devBase as CanvasImageSource, bw, bh, curveMap(table));
  }

  // The object of the active layer, when it is an image.
  function activeObject(): ImageObject | null {
    const id = ctx.activeLayerId();
    if (!id) return null;
    const o = ctx.canvas()?.getObjects().find((x) => (x as { id?: string }).id === id);
    return isImage(o) ? o : null;
  }

  // A request from a filter application: the newest arguments win, run 80 ms after the first.
  function requestBelow(o: ImageObject, params: Partial<LayerParams> | null | undefined): void {
    belowArgs = [o, params];
    if (belowTimer !== null) return;
    belowTimer = setTimeout(() => {
      belowTimer = null;
      const args = belowArgs;
      belowArgs = null;
      if (!args) return;
      try {
        runBelow(args[0], args[1]);
      } catch (e) {
        console.warn('[T-149] below-scope cascade failed:', e);
      }
    }, BELOW_COLLECT_MS);
  }

  const visibleImage = (o: unknown): o is ImageObject => isImage(o) && o.visible !== false && !!(o._qsOriginalElement ?? o.getElement());

  // The objects under `o`, nearest first.
  function objectsBelow(o: ImageObject): ImageObject[] {
    const objs = (ctx.canvas()?.getObjects() ?? []) as unknown as ImageObject[];
    const i = objs.indexOf(o);
    return i > 0 ? objs.slice(0, i).reverse() : [];
  }

  // The "below" scope: the active layer's filters, curves and the global develop settings carried
  // down onto every visible image layer under it. Going back to "layer" gives those layers their
  // own filters again.
  function runBelow(o: ImageObject, params: Partial<LayerParams> | null | undefined): void {
    const g = ctx.belowScope?.();
    if (!g) return;
    if (g.adjustScope === 'below') settlePixels();
    const scope = g.adjustScope === 'below' ? 'below' : 'layer';
    const was = lastScope;
    lastScope = scope;
    if (scope === 'layer') {
      if (was === 'below') restoreBelow(o);
      return;
    }
    if (!isImage(o) || objectsBelow(o).length === 0) return;
    const B = basicFilters(params);
    const bCurves = tableOf(params?.curves);
    if (!developSet(g) && !anyBasic(B) && !bCurves) return;
    const r = ctx.renderer();
    let processed = false;
    for (const low of objectsBelow(o)) {
      if (!visibleImage(low)) continue;
      const id = String((low as { id?: unknown }).id ?? '');
      const own = ctx.layerParams?.(id) ?? {};
      const combined = { ...own, ...combineBasic(basicFilters(own), B), masks: resolveMasks(low, own.masks), effects: own.effects };
      if (!(needsProgram(combined) && applyFiltersWebGL(low as never, id, combined))) ownPixels(low, combined);
      const rc = low._renderCanvas;
      if (!rc) continue;
      if (r) {
        loaded = low;
        // A canvas uploads at once: the render below reads this layer.
        void r.loadImage(rc as never, { left: 0, top: 0, scaleX: 1, scaleY: 1, width: rc.width, height: rc.height });
        r.renderActiveLayerToCanvasSync(rc, rc.width, rc.height);
      }
      const table = composeCurves(tableOf(own.curves), bCurves);
      if (table) paintInto(rc, mapPixels(rc, rc.width, rc.height, curveMap(table)));
      low._element = rc;
      low.set({ width: rc.width, height: rc.height });
      dropBaseCopies(low);
      low._qsBaked = true;
      markChanged(low);
      processed = true;
    }
    if (!processed) return;
    holdInRenderer(o);
    render();
  }

  // Without the filter program (or with nothing for it to do) the layer's render canvas takes its
  // pixels through the canvas library's chain of the given filters.
  function ownPixels(o: ImageObject, p: Partial<LayerParams>): void {
    const pristine = (o._qsOriginalElement ?? o.getElement()) as PixelSource;
    const [w, h] = naturalSize(pristine);
    o.filters = fallbackFilters(p);
    o._element = pristine;
    o._originalElement = pristine;
    if (o.filters.length) o.applyFilters();
    const filtered = ((o.getElement() as PixelSource) ?? pristine) as PixelSource;
    o.filters = [];
    o._renderCanvas = renderCanvasOf(filtered, w || 1, h || 1);
    o._element = o._renderCanvas;
    o._originalElement = pristine;
  }

  // Every visible image under the active layer shows its own filters again.
  function restoreBelow(o: ImageObject): void {
    for (const low of objectsBelow(o)) {
      if (!visibleImage(low)) continue;
      low._renderCanvas = null;
      applyFilters(low, ctx.layerParams?.(String((low as { id?: unknown }).id ?? '')) ?? null);
    }
  }

  // The watcher's request: at once.
  function belowNow(): void {
    const o = activeObject();
    if (!o) return;
    try {
      runBelow(o, ctx.layerParams?.(String((o as { id?: unknown }).id ?? '')) ?? null);
    } catch (e) {
      console.warn('[T-149] below-scope cascade failed:', e);
    }
  }

  // The layers a paint-mask stroke brought up to date region by region, with what they showed at
  // its end: the next application of the same settings to the same pixels has nothing to do.
  const settled = new WeakMap<ImageObject, { key: string; source: unknown; base: unknown; rc: unknown; alphas: unknown[] }>();
  // The layers whose renderer texture missed a region of a stroke.
  const rendererBehind = new WeakSet<ImageObject>();

  const settingsKey = (p: Partial<LayerParams>) => JSON.stringify(p);
  // The rasters of a layer's AI and paint masks as the runtime map holds them now.
  const maskRasters = (o: ImageObject, p: Partial<LayerParams>) => {
    const id = String((o as { id?: unknown }).id ?? '');
    return (p.masks ?? []).map((m) => ctx.masks?.().get(`${id}:${m.id}`)?.data ?? null);
  };
  const sameList = (a: unknown[], b: unknown[]) => a.length === b.length && a.every((v, i) => v === b[i]);

  // A paint mask changed under `rect` (mask pixels, the layer's source size) during a stroke:
  // only that region of the layer is filtered again and written into its develop base, its
  // render canvas, the renderer's texture and the screen copy. False when the layer cannot be
  // brought up to date that way (the caller applies the whole filter chain).
  function paintMaskRegion(o: ImageObject, params: Partial<LayerParams> | null | undefined, maskId: string, rect: Rect | null): boolean {
    if (!isImage(o) || pyramid()) return false;
    settled.delete(o);
    if (!rect) return true;
    if (unsettled.has(o) || exposing.has(o)) return false;
    const p = params ?? {};
    if (ctx.belowScope?.().adjustScope === 'below') return false;
    const masks = resolveMasks(o, p.masks);
    const withMasks = { ...p, masks };
    // A mask that takes no effect changes no pixel.
    if (!needsProgram(withMasks) || !usedMasks(masks).some((m) => m.id === maskId)) return true;
    const base = o._qsDevelopBase;
    const rc = o._renderCanvas;
    const shown = filtered.get(o);
    if (!rc || !shown || shown.base !== base || shown.rc !== rc || shown.source !== o._qsOriginalElement || !(base instanceof HTMLCanvasElement)) return false;
    // A margin around the changed pixels: the screen copy redraws whole copy pixels from them.
    const grown = { x: rect.x - REGION_MARGIN, y: rect.y - REGION_MARGIN, w: rect.w + 2 * REGION_MARGIN, h: rect.h + 2 * REGION_MARGIN };
    const region = redrawMaskRegionWebGL(o as never, withMasks, maskId, grown);
    if (!region) return false;
    const { x, y, pixels } = region;
    const table = tableOf(p.curves);
    if (table) {
      // The tone copies hold the filtered pixels the layer's curves map.
      for (const c of [o._qsToneBaseCanvas, o._qsToneDevelopBase]) if (c instanceof HTMLCanvasElement && c !== base && c.width === rc.width && c.height === rc.height) c.getContext('2d')!.putImageData(pixels, x, y);
      curveMap(table)(pixels.data);
    }
    base.getContext('2d')!.putImageData(pixels, x, y);
    const r = ctx.renderer();
    if (r && loaded === o && !(r.holdsImage(base) && r.patchImage(base, base, pixels, x, y))) rendererBehind.add(o);
    const exposed = Math.abs(exposureEv) >= 0.0001;
    if (otherNeutral && exposed) {
      // The CPU exposure path shows this layer: its base copy takes the region, the render
      // canvas the region exposed.
      const eb = o._qsExposureBaseCanvas;
      if (eb && eb.width === rc.width && eb.height === rc.height) eb.getContext('2d')!.putImageData(pixels, x, y);
      expose(pixels.data, Math.pow(2, exposureEv));
    } else if (!otherNeutral) o._qsExposureBaseCanvas = null;
    rc.getContext('2d')!.putImageData(pixels, x, y);
    patchScreenCopy(o, rect, { canvas: regionCanvas(pixels), x, y, w: pixels.width, h: pixels.height });
    o.dirty = true;
    render();
    // Other develop settings need the renderer: a preview now, a bake once the stroke rests.
    if (!otherNeutral) requestBake();
    return true;
  }

  // The pixels of a redrawn region as a canvas (one, reused) for the screen copy to draw from.
  // It lives in memory: on the GPU, writing it while the last dab's draw from it is still
  // queued waits for that draw (5-6 ms a dab in software GL).
  let regionScratch: HTMLCanvasElement | null = null;
  function regionCanvas(px: ImageData): HTMLCanvasElement {
    regionScratch ??= document.createElement('canvas');
    if (regionScratch.width < px.width || regionScratch.height < px.height) {
      regionScratch.width = Math.max(regionScratch.width, px.width);
      regionScratch.height = Math.max(regionScratch.height, px.height);
    }
    regionScratch.getContext('2d', { willReadFrequently: true })!.putImageData(px, 0, 0);
    return regionScratch;
  }

  // A stroke brought the layer up to date for `params`: applying those same settings again (as
  // the stores do with the reported mask list) has nothing to do while the layer's pixels, its
  // mask rasters and the settings stay as they are.
  function paintMaskSettled(o: ImageObject, params: Partial<LayerParams>): void {
    // Shown at screen size for now: the whole pixels follow (and reach the renderer) once settled.
    if (unsettled.has(o)) {
      rendererBehind.delete(o);
      return;
    }
    if (rendererBehind.has(o)) {
      rendererBehind.delete(o);
      loadIntoRenderer(o, bakeKeepsPixels() ? 'none' : 'bake').catch((e) => console.warn('WebGL reload after mask paint failed:', e));
    }
    settled.set(o, { key: settingsKey(params), source: o._qsOriginalElement, base: o._qsDevelopBase, rc: o._renderCanvas, alphas: maskRasters(o, params) });
  }

  // What a layer's filter program run left behind, while nothing else has replaced it.
  const filtered = new WeakMap<ImageObject, { source: unknown; base: unknown; rc: unknown }>();

  // A filtered layer's new develop base reaches the renderer, and the bake runs, once filter
  // changes have stopped for a bake's delay: the renderer's own render lies under the layer, so
  // loading and rendering it for every step is work nobody sees. Until then the renderer is not
  // taken to hold the layer, so a bake asked for meanwhile loads the new base itself.
  function loadWhenSettled(o: ImageObject, result: FilterResult | null): void {
    if (loaded === o) loaded = null;
    if (filterLoadTimer !== null) clearTimeout(filterLoadTimer);
    // The pixels are the filter program's shared buffer: used only while no other run has
    // written it and they are still this layer's develop base.
    const kept = result ? { run: result.run, base: o._qsDevelopBase } : null;
    filterLoadFor = o;
    filterLoadTimer = setTimeout(() => {
      filterLoadTimer = null;
      filterLoadFor = null;
      if (!ctx.canvas()?.getObjects().includes(o as never)) return;
      const now = lastFilterResult();
      const still = kept && now && now.run === kept.run && o._qsDevelopBase === kept.base ? now.pixels : null;
      loadIntoRenderer(o, 'none', null, still)
        .then(() => {
          if (pyramid()) return;
          // A bake that changes nothing would still cost the whole layer, in the middle of
          // whatever comes next.
          if (!bakeKeepsPixels()) synchronise();
          ctx.renderer()?.clearMainCanvas();
        })
        .catch((e) => console.warn('WebGL reload after filter failed:', e));
    }, BAKE_DELAY_MS);
  }

  // A change shown at the size shown before the layer's last whole pixels reached the renderer:
  // they would be stale by then, and the bake would bring the new change's whole pixels in at
  // once (on the input path). The new change's own settling loads them again.
  function postponeLoad(o: ImageObject): void {
    if (filterLoadTimer === null || filterLoadFor !== o) return;
    clearTimeout(filterLoadTimer);
    filterLoadTimer = null;
    filterLoadFor = null;
  }

  // Brings the whole pixels of `o` (of every layer without one) up to their filters now.
  function settleFilters(o?: ImageObject | null): void {
    for (const [x, u] of [...unsettled]) {
      if (o && x !== o) continue;
      u.cancel();
      unsettled.delete(x);
      // A layer taken off the canvas since (closed, undone, replaced) is left alone.
      if (ctx.canvas()?.getObjects().includes(x as never)) applyFilters(x, u.params, false, true);
    }
  }

  function forgetUnsettled(o: ImageObject): void {
    unsettled.get(o)?.cancel();
    unsettled.delete(o);
    forgetExposure(o);
  }

  // The layer's source at w x h (made once for a source and size).
  function smallSource(o: ImageObject, w: number, h: number): HTMLCanvasElement | null {
    const src = o._qsOriginalElement;
    if (!src) return null;
    const known = smallSources.get(o);
    if (known && known.src === src && known.canvas.width === w && known.canvas.height === h) return known.canvas;
    const canvas = drawToCanvas(src, w, h, true);
    smallSources.set(o, { src, canvas });
    return canvas;
  }

  // A large layer shown small has its rendition readied while the page is idle (once per layer:
  // a stroke's new source is not scaled down again until a filter asks for it): its first filter
  // value would otherwise compile the program and upload its source.
  const warmed = new WeakSet<ImageObject>();
  function warmWhenIdle(o: ImageObject, tries = 5): void {
    if (warmed.has(o)) return;
    const idle = window.requestIdleCallback ?? ((f: () => void) => setTimeout(f, 300));
    idle(() => {
      const src = o._qsOriginalElement;
      if (!src || !ctx.canvas()?.getObjects().includes(o as never)) return;
      const [w, h] = naturalSize(src);
      const copy = shownSmall(o, w, h);
      // The screen copy comes with the layer's first redraw, which may not have happened yet.
      if (!copy) {
        if (tries > 1 && w * h >= PREVIEW_MIN_PIXELS && o._element === o._renderCanvas && !pyramid()) warmWhenIdle(o, tries - 1);
        return;
      }
      if (warmed.has(o)) return;
      const small = smallSource(o, copy.width, copy.height);
      if (!small) return;
      warmed.add(o);
      warmFilterPreview(o as never, copy.width, copy.height, small);
    }, { timeout: 2000 });
  }

  // The source's pixels at the size shown, read once per source.
  const smallPixels = new WeakMap<HTMLCanvasElement, ImageData>();
  function smallPixelsOf(small: HTMLCanvasElement): ImageData {
    let src = smallPixels.get(small);
    if (!src) {
      src = small.getContext('2d', { willReadFrequently: true })!.getImageData(0, 0, small.width, small.height);
      smallPixels.set(small, src);
    }
    return src;
  }
  // Colour steps alone at the size shown, into one buffer per source: a drag's values each
  // fill it whole, and a fresh one per value keeps the collector busy while the drag runs.
  const pointOut = new WeakMap<HTMLCanvasElement, ImageData>();
  function pointPreview(small: HTMLCanvasElement, p: Partial<LayerParams>): ImageData {
    const src = smallPixelsOf(small);
    let out = pointOut.get(small);
    if (!out || out.width !== src.width || out.height !== src.height) {
      out = new ImageData(src.width, src.height);
      pointOut.set(small, out);
    }
    applyPointFilter(src, p, out);
    return out;
  }

  // A layer shown at under half its pixels takes the change at the size it is shown: the filter
  // program draws that size and only it is read back, into the pane's screen copy (colour steps
  // alone are worked out on the CPU instead; settings the program leaves as they are take the
  // source at that size). False when the layer is not shown that way (the whole layer is
  // filtered then).
  function previewFilters(o: ImageObject, params: Partial<LayerParams> | null | undefined, p: Partial<LayerParams>, masks: RenderMask[], w: number, h: number): boolean {
    const copy = shownSmall(o, w, h, needsProgram({ ...p, masks }) && !pointOnly({ ...p, masks }));
    if (!copy) return false;
    const small = smallSource(o, copy.width, copy.height);
    // Settings the program leaves as they are (a slider back at zero) show the source at the size
    // shown: the whole layer is copied once changes stop, not on the input path.
    const plain = !needsProgram({ ...p, masks });
    if (plain && !small) return false;
    const table = tableOf(p.curves);
    // With exposure the only other develop setting, the target's bake multiplies the filtered
    // pixels.
    const factor = otherNeutral && o === targetImage() ? Math.pow(2, exposureEv) : 1;
    const g = copy.getContext('2d')!;
    if (plain && !table && Math.abs(factor - 1) <= 0.0001) {
      g.clearRect(0, 0, copy.width, copy.height);
      g.drawImage(small!, 0, 0);
    } else {
      const px = plain ? new ImageData(new Uint8ClampedArray(smallPixelsOf(small!).data), copy.width, copy.height) : small && pointOnly({ ...p, masks }) ? pointPreview(small, p) : renderFilterPreview(o as never, { ...p, masks }, copy.width, copy.height, small);
      if (!px) return false;
      if (table) curveMap(table)(px.data);
      expose(px.data, factor);
      g.putImageData(px, 0, 0);
    }
    dropBaseCopies(o);
    keepScreenCopy(o);
    ownScreenCopy(o, () => settlePixels(o));
    o.dirty = true;
    renderNow();
    forgetUnsettled(o);
    postponeLoad(o);
    unsettled.set(o, { params, cancel: settleLater(() => settleFilters(o)) });
    return true;
  }

  // A layer's own filters: the filter program, or without it the canvas library's chain. With
  // `preview` a large layer shown small may take them at the size it is shown first; `keep`: the
  // screen shows them already (a rendition at the size shown stays).
  function applyFilters(o: ImageObject, params: Partial<LayerParams> | null | undefined, preview = false, keep = false): void {
    if (!isImage(o)) return;
    const done = settled.get(o);
    if (done) {
      const p = params ?? {};
      // A layer still waiting for its whole pixels is never taken as up to date.
      if (!unsettled.has(o) && done.key === settingsKey(p) && done.source === o._qsOriginalElement && done.base === o._qsDevelopBase && done.rc === o._renderCanvas && sameList(done.alphas, maskRasters(o, p))) return;
      settled.delete(o);
    }
    filtered.delete(o);
    try {
      const p = params ?? {};
      if (p.effects) applyLayerEffects(o as never, normalizeLayerEffects(p.effects), fabric as unknown as CanvasLibrary);
      if (ctx.belowScope && o === activeObject()) {
        try {
          requestBelow(o, params);
        } catch (e) {
          console.warn('[T-149] below-scope cascade failed:', e);
        }
      }
      const masks = resolveMasks(o, p.masks);
      if (!o._qsOriginalElement) setPristine(o, o.getElement() as PixelSource);
      const pristine = o._qsOriginalElement as PixelSource;
      const [w, h] = naturalSize(pristine);
      let program = false;
      if (preview && previewFilters(o, params, p, masks, w, h)) return;
      forgetUnsettled(o);
      dropBaseCopies(o);
      // Opaque results of the filter program come with their pixels: the develop base is written
      // from them and the renderer uploads them as they are (no read-back of a canvas).
      let upload: FilterResult | null = null;
      const shown = o._element;
      if (needsProgram({ ...p, masks }) && applyFiltersWebGL(o as never, String((o as { id?: unknown }).id ?? ''), { ...p, masks })) {
        o.filters = [];
        const res = lastFilterResult();
        if (res) {
          // A base this path made before is written over (the renderer is loaded from it again
          // below), which spares a fresh canvas per step.
          const old = o._qsDevelopBase;
          const reuse = old instanceof HTMLCanvasElement && filterBases.has(old) && old.width === w && old.height === h;
          const base = reuse ? old : document.createElement('canvas');
          if (!reuse) {
            base.width = w;
            base.height = h;
          }
          base.getContext('2d', { willReadFrequently: true })!.putImageData(res.pixels, 0, 0);
          filterBases.add(base);
          o._qsDevelopBase = base;
          upload = res;
        } else o._qsDevelopBase = renderCanvasOf(o._renderCanvas!, w, h); // in memory: a mask stroke writes its regions into it
        program = true;
      } else {
        o.filters = fallbackFilters(p);
        o._element = pristine;
        o._originalElement = pristine;
        o.applyFilters();
        const filtered = ((o.getElement() as PixelSource) ?? pristine) as PixelSource;
        const rc = renderCanvasOf(filtered, w, h);
        o.filters = [];
        o._renderCanvas = rc;
        o._element = rc;
        o._originalElement = pristine;
        o._qsDevelopBase = filtered === pristine ? pristine : copyOf(filtered, w, h);
      }
      applyOwnCurves(o, tableOf(p.curves));
      if (program) filtered.set(o, { source: o._qsOriginalElement, base: o._qsDevelopBase, rc: o._renderCanvas });
      o._qsBaked = false;
      o.set({ width: w, height: h });
      // A rendition of these settings at the size shown stays on screen (see keepRendition).
      if (!(keep && keepRendition(o))) {
        // The program wrote the render canvas it showed: the screen copies are drawn again in place.
        if (program && o._element === shown) repaintCopies(o, w, h);
        else markChanged(o);
        render();
      }
      const pixels = upload && !tableOf(p.curves) ? upload : null;
      if (pyramid()) loadIntoRenderer(o, 'none', null, pixels?.pixels).catch((e) => console.warn('WebGL reload after filter failed:', e));
      else loadWhenSettled(o, pixels);
    } catch (e) {
      console.warn('Filter application failed:', e);
    }
  }

  // A stroke's changes not yet in the renderer, by working copy: the changed box inside each
  // tile the stroke reached (so the renderer takes what the brush covered, not the box around
  // the whole stroke).
  const strokeDirty = new WeakMap<HTMLCanvasElement, Map<number, Rect>>();
  function addDirty(work: HTMLCanvasElement, r: Rect): void {
    let tiles = strokeDirty.get(work);
    if (!tiles) strokeDirty.set(work, (tiles = new Map()));
    const T = DIRTY_TILE;
    const cols = Math.ceil(work.width / T);
    for (let ty = Math.floor(r.y / T); ty * T < r.y + r.h; ty++) {
      for (let tx = Math.floor(r.x / T); tx * T < r.x + r.w; tx++) {
        const x0 = Math.max(r.x, tx * T);
        const y0 = Math.max(r.y, ty * T);
        const part = { x: x0, y: y0, w: Math.min(r.x + r.w, (tx + 1) * T) - x0, h: Math.min(r.y + r.h, (ty + 1) * T) - y0 };
        const k = ty * cols + tx;
        tiles.set(k, unionRect(tiles.get(k), part));
      }
    }
  }

  // Retouch hooks: a changed render canvas, and the working copy of the source becoming the
  // layer's pristine source with the develop chain applied once on top. With the stroke's
  // working copy the renderer's texture follows it: a due reload copies only the region changed
  // since the last one (the first fills the texture when it holds something else).
  function markRetouchChanged(o: ImageObject, reloadWebGL = true, change?: RetouchChange): void {
    settlePixels(o);
    dropBaseCopies(o);
    forgetFilterSource(o._qsOriginalElement);
    smallSources.delete(o);
    const work = change?.work ?? null;
    if (work) {
      if (change?.region) patchScreenCopy(o, change.region);
      else keepScreenCopy(o);
      o.dirty = true;
    } else markChanged(o);
    render();
    const r = ctx.renderer();
    if (!pyramid()) r?.clearMainCanvas();
    if (work) {
      // Nothing shows the renderer's copy while a stroke paints: it takes the stroke's
      // rectangle once, when the stroke is committed.
      const region = change?.region ? clipRect(change.region, work.width, work.height) : null;
      if (region) addDirty(work, region);
      return;
    }
    if (!reloadWebGL || !r) return;
    const rc = o._renderCanvas;
    if (!rc) return;
    r.loadImage(rc as never, transformOf(o))
      .then(() => {
        if (!pyramid()) ctx.renderer()?.clearMainCanvas();
      })
      .catch((e) => console.warn('Retouch WebGL reload failed:', e));
  }

  // `source`: the layer's source the stroke started from when it was also its develop base.
  function followStroke(o: ImageObject, r: DevelopRendererApi, work: HTMLCanvasElement, source: PixelSource | null | undefined): void {
    const dirty = [...(strokeDirty.get(work)?.values() ?? [])];
    strokeDirty.delete(work);
    // The texture holds the working copy, or the source the working copy was made from.
    let from: unknown = r.holdsImage(work) ? work : loaded === o && source && r.holdsImage(source) ? source : null;
    if (from && !dirty.length && from === work) return;
    if (from && dirty.length) {
      // Every region is read before the first upload: a read after an upload can wait for it.
      const g = work.getContext('2d', { willReadFrequently: true })!;
      const parts = dirty.map((d) => ({ d, px: g.getImageData(d.x, d.y, d.w, d.h) }));
      // Translucent pixels read back from a canvas need not be those a whole upload of it gives
      // the renderer: a stroke through them loads the copy whole.
      let ok = parts.every(({ px }) => opaque(px.data));
      for (const { d, px } of ok ? parts : []) {
        if (!r.patchImage(from, work, px, d.x, d.y)) {
          ok = false;
          break;
        }
        from = work;
      }
      if (ok) return;
    }
    loaded = o;
    r.loadImage(work as never, transformOf(o))
      .then(() => {
        if (!pyramid()) ctx.renderer()?.clearMainCanvas();
      })
      .catch((e) => console.warn('Retouch WebGL reload failed:', e));
  }

  // A committed stroke's hand-over to the renderer, run after the release's frame.
  let pendingFollow: (() => void) | null = null;
  let followTimer: ReturnType<typeof setTimeout> | null = null;
  function flushRetouchFollow(): void {
    if (followTimer !== null) clearTimeout(followTimer);
    followTimer = null;
    const f = pendingFollow;
    pendingFollow = null;
    if (!f) return;
    try {
      f();
    } catch (e) {
      console.warn('[T-131] commitRetouchSource failed:', e);
    }
  }

  // The retouch working copy of a layer, while its pixels are still the layer's source.
  function retouchWork(o: ImageObject): HTMLCanvasElement | null {
    const w = o._qsRetouchWork;
    const rc = o._renderCanvas;
    if (!w || !rc || w.width !== rc.width || w.height !== rc.height) return null;
    const p = o._qsOriginalElement;
    return p && (p === w || p === o._qsRetouchWorkOf) ? w : null;
  }

  // The history's bitmap of the source becomes the source. When that source is the retouch
  // working copy, the copy stays for the next stroke; a canvas some bitmap was made from copies
  // all its pixels at its next change (in Chromium), so that change is made now, while idle.
  function rebindPristine(o: ImageObject, b: ImageBitmap): void {
    const old = o._qsOriginalElement;
    setPristine(o, b);
    const w = o._qsRetouchWork;
    if (!w || old !== w) return;
    o._qsRetouchWorkOf = b;
    setTimeout(() => {
      if (retouchWork(o) === w) rewritePixel(w);
    }, 0);
  }

  function commitPristine(o: ImageObject, pristine: HTMLCanvasElement): void {
    try {
      forgetUnsettled(o);
      // The filter program keeps the last source it drew: a stroke may have changed it in place.
      forgetFilterSource(pristine);
      smallSources.delete(o);
      const prevSource = o._qsOriginalElement;
      const id = String((o as { id?: unknown }).id ?? '');
      const p = ctx.layerParams?.(id) ?? null;
      const filtered = !!p && needsProgram(p);
      // The renderer takes the stroke's rectangle (a filtered layer is loaded again whole below).
      if (filtered) strokeDirty.delete(pristine);
      o._qsRetouchWork = pristine;
      o._qsRetouchWorkOf = null;
      setPristine(o, pristine);
      dropBaseCopies(o);
      if (filtered) {
        applyFilters(o, p);
        return;
      }
      // The renderer takes the stroke's changes once the release's frame is drawn (or before
      // anything else uses it), then the develop chain is baked again.
      const base = o._qsDevelopBase;
      const source = prevSource;
      flushRetouchFollow();
      pendingFollow = () => {
        const r = ctx.renderer();
        if (!r || o._qsOriginalElement !== pristine && o._qsRetouchWorkOf !== o._qsOriginalElement) return;
        if (strokeDirty.has(pristine)) followStroke(o, r, pristine, base === source ? base : null);
        // The stroke kept the texture equal to its working copy: no upload.
        if (loaded === o && r.holdsImage(pristine)) {
          r.setImageTransform(transformOf(o));
          if (!pyramid()) requestBake();
          return;
        }
        loadIntoRenderer(o, pyramid() ? 'none' : 'bake').catch((e) => console.warn('Retouch WebGL reload failed:', e));
      };
      o._qsDevelopBase = pristine;
      followTimer = setTimeout(flushRetouchFollow, FOLLOW_AFTER_MS);
    } catch (e) {
      console.warn('[T-131] commitRetouchSource failed:', e);
    }
  }

  return {
    setPristine,
    rebindPristine,
    retouchWork,
    flushRetouchFollow,
    strokeBegins,
    strokeEnds,
    dropBaseCopies,
    prepareRenderCanvas,
    targetImage,
    loadIntoRenderer,
    requestBake,
    cancelBake,
    synchronise,
    belowNow,
    setExposure,
    applyActiveCurves,
    setCurves,
    resetToOriginal,
    applyFilters: (o: ImageObject, params: Partial<LayerParams> | null | undefined) => applyFilters(o, params, true),
    settlePixels,
    paintMaskRegion,
    paintMaskSettled,
    resolveMasks,
    markRetouchChanged,
    commitPristine,
    noteOtherSettings,
    exposure: () => exposureEv,
  };
}

export type DevelopBridge = ReturnType<typeof createDevelopBridge>;
