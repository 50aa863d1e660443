// The retouch tools: eraser, clone stamp, liquify, healing brush, fill and gradient tint, and
// the eyedropper. A stroke paints into the layer's render canvas (what the canvas shows) and the
// same change into a working copy of the layer's pristine source; at release the working copy
// becomes the source and the develop chain is applied once on top of it.
import type { fabric } from 'fabric';
import { brushRadius, healPatch, imageLocalPoint, liquifyRegion, liquifyStep, pathDabs, warpStrength, type Point } from './brush';
import { PressCopy, sameBytes, StrokePixels } from './strokePixels';
import { memoryCanvas } from '../develop/pixelSurface';

export interface RetouchImage {
  left?: number;
  top?: number;
  scaleX?: number;
  scaleY?: number;
  width?: number;
  height?: number;
  visible?: boolean;
  id?: unknown;
  _renderCanvas?: HTMLCanvasElement | null;
  _qsOriginalElement?: CanvasImageSource | null;
  getElement(): unknown;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The box around a disc, a pixel of antialiasing to spare.
const discBox = (x: number, y: number, r: number): Rect => ({ x: x - r - 1, y: y - r - 1, w: 2 * r + 2, h: 2 * r + 2 });

export interface StoredSource {
  imageId: unknown;
  image: RetouchImage;
  point: Point;
  // The document the source was set in: a source is never taken from another one.
  doc?: string | null;
}

export interface RetouchContext {
  canvas: fabric.Canvas;
  brushSizeRef: { current: number | undefined };
  warpStrengthRef: { current: number | undefined };
  brushColorRef: { current: string | undefined };
  cloneStampSourceRef: { current: StoredSource | null };
  healSourceRef: { current: StoredSource | null };
  findRetouchImageAt(point: Point): RetouchImage | null;
  findImageById(id: unknown): RetouchImage | null;
  // Names the document on the canvas; a stored source of another document is dropped.
  documentKey(): string | null;
  // `region` (image pixels) is what a dab changed and `work` the stroke's working copy of the
  // source (with `workPixels` reading it when the stroke keeps its pixels); without them the
  // whole layer counts as changed.
  markRetouchChanged(o: RetouchImage, opts?: { reloadWebGL?: boolean; region?: Rect | null; work?: HTMLCanvasElement; workPixels?: (x: number, y: number, w: number, h: number) => ImageData }): void;
  // The working copy becomes the layer's pristine source; the develop chain is applied on top.
  commitRetouchSource(o: RetouchImage, pristine: HTMLCanvasElement): void;
  // A canvas holding the layer's pristine pixels that a stroke may paint in (the working copy
  // the last stroke committed), or null when a copy has to be made.
  workingCopy?(o: RetouchImage): HTMLCanvasElement | null;
  // A press: work left over from the last stroke that must come before this one runs now.
  strokeStarts?(): void;
  // The release (or the tool's removal) after a press: work held back while painting may run.
  strokeEnds?(): void;
  notifyRetouchCommitted(): void;
  isPageObject(o: unknown): boolean;
  getUserObjects(): unknown[];
  saveSnapshot(): void;
  onObjectsChange(): void;
}

export const RETOUCH_CURSORS: Record<string, string | null> = {
  eraser: 'crosshair',
  stamp: 'copy',
  warp: 'crosshair',
  healing: 'crosshair',
  fill: null,
  gradient: null,
  eyedropper: null,
  magic: null,
};

export const RELOAD_THROTTLE_MS = 80;

// The tools that paint strokes: object selection is off while they are chosen.
export const STROKE_TOOLS = new Set(['eraser', 'stamp', 'warp', 'healing']);

type Handler = (e: fabric.IEvent<MouseEvent>) => void;

function ctx2d(c: HTMLCanvasElement): CanvasRenderingContext2D {
  return c.getContext('2d', { willReadFrequently: true })!;
}

// A copy made at once (the canvas would otherwise draw it at its first read, inside a dab).
function copyCanvas(src: CanvasImageSource, w: number, h: number): HTMLCanvasElement {
  const c = memoryCanvas(src, w, h);
  ctx2d(c).getImageData(0, 0, 1, 1);
  return c;
}

// The render canvas and a working copy of the pristine source, changed together.
interface Surfaces {
  rc: HTMLCanvasElement;
  work: HTMLCanvasElement;
}

// The working copy is the one the last stroke committed when the layer still has it as its
// source; only a layer that no stroke has painted yet is copied whole.
function surfacesOf(r: RetouchContext, o: RetouchImage): Surfaces | null {
  const rc = o._renderCanvas;
  if (!rc) return null;
  const own = r.workingCopy?.(o);
  if (own) return { rc, work: own };
  const src = (o._qsOriginalElement ?? rc) as CanvasImageSource;
  return { rc, work: copyCanvas(src, rc.width, rc.height) };
}

function install(r: RetouchContext, cursor: string | null, list: [string, Handler][], stroke: boolean): () => void {
  const c = r.canvas;
  const prev = { selection: c.selection, skipTargetFind: c.skipTargetFind };
  if (stroke) {
    c.isDrawingMode = false;
    c.selection = false;
    c.skipTargetFind = true;
    c.discardActiveObject();
    if (cursor) c.defaultCursor = cursor;
  }
  // A stroke tool's release ends the stroke whatever the handler did.
  const ending = (h: Handler): Handler => (e) => {
    try {
      h(e);
    } finally {
      r.strokeEnds?.();
    }
  };
  const handlers = list.map(([n, h]): [string, Handler] => [n, stroke && n === 'mouse:up' ? ending(h) : h]);
  for (const [n, h] of handlers) c.on(n, h as never);
  return () => {
    for (const [n, h] of handlers) c.off(n, h as never);
    if (stroke) {
      r.strokeEnds?.();
      c.selection = prev.selection ?? true;
      c.skipTargetFind = false;
      c.defaultCursor = 'default';
    }
  };
}

// A stroke's reload throttle: the first and last dab, and one every 80 ms between, counted from
// the end of the last reload, so a slow reload does not make every dab after it reload. `mark`
// marks the layer changed, with a reload when one is due.
function throttle() {
  let last = -Infinity;
  return (force: boolean, mark: (reloadWebGL: boolean) => void) => {
    const reload = force || performance.now() - last > RELOAD_THROTTLE_MS;
    mark(reload);
    if (reload) last = performance.now();
  };
}

function scenePoint(r: RetouchContext, e: fabric.IEvent<MouseEvent>): Point {
  const p = r.canvas.getPointer(e.e);
  return { x: p.x, y: p.y };
}

function eraser(r: RetouchContext): () => void {
  let target: RetouchImage | null = null;
  let s: Surfaces | null = null;
  let painted = false;
  let prev: Point | null = null;
  let due = throttle();
  // Discs along the path from the last dab to this point, at the brush's spacing.
  const dabAt = (p: Point, last = false) => {
    if (!target || !s) return;
    const q = imageLocalPoint(target, p);
    const rad = brushRadius(r.brushSizeRef.current, target.scaleX);
    const centres = prev ? pathDabs(prev, q, rad) : [q];
    for (const c of [s.rc, s.work]) {
      const g = ctx2d(c);
      g.save();
      g.globalCompositeOperation = 'source-over';
      g.fillStyle = '#ffffff';
      g.beginPath();
      for (const d of centres) {
        g.moveTo(d.x + rad, d.y);
        g.arc(d.x, d.y, rad, 0, Math.PI * 2);
      }
      g.fill();
      g.restore();
    }
    const from = prev ?? q;
    prev = q;
    painted = true;
    const o = target;
    const work = s.work;
    const x0 = Math.min(from.x, q.x);
    const y0 = Math.min(from.y, q.y);
    const region = { x: x0 - rad - 1, y: y0 - rad - 1, w: Math.abs(q.x - from.x) + 2 * rad + 2, h: Math.abs(q.y - from.y) + 2 * rad + 2 };
    due(last, (reloadWebGL) => r.markRetouchChanged(o, { reloadWebGL, region, work }));
  };
  return install(r, 'crosshair', [
    ['mouse:down', (e) => {
      r.strokeStarts?.();
      const p = scenePoint(r, e);
      target = r.findRetouchImageAt(p);
      s = target ? surfacesOf(r, target) : null;
      if (!s) target = null;
      painted = false;
      prev = null;
      due = throttle();
      if (target) dabAt(p, true);
    }],
    ['mouse:move', (e) => target && dabAt(scenePoint(r, e))],
    ['mouse:up', (e) => {
      if (!target || !s) return;
      dabAt(scenePoint(r, e), true);
      const o = target;
      const work = s.work;
      target = null;
      s = null;
      prev = null;
      if (painted) {
        r.commitRetouchSource(o, work);
        r.notifyRetouchCommitted();
      }
    }],
  ], true);
}

// Clone stamp and healing brush share how they pick their source.
interface SourceStroke {
  // Reads the working copy's pixels when the tool keeps them for the stroke.
  workPixels?: (x: number, y: number, w: number, h: number) => ImageData;
  target: RetouchImage;
  s: Surfaces;
  A: Point;
  offset: Point;
  r: number;
  // The source's render canvas and pristine pixels as they are (read as they were at the press:
  // when the source is the target, what a dab is about to paint over is kept first).
  srcRc: HTMLCanvasElement;
  srcWork: HTMLCanvasElement | CanvasImageSource;
  srcW: number;
  srcH: number;
  same: boolean;
}

function beginSourced(r: RetouchContext, ref: { current: StoredSource | null }, e: fabric.IEvent<MouseEvent>): SourceStroke | null {
  const p = scenePoint(r, e);
  const hit = r.findRetouchImageAt(p);
  if (!hit) return null;
  const doc = r.documentKey();
  if (e.e.altKey || e.e.shiftKey) {
    ref.current = { imageId: hit.id, image: hit, point: imageLocalPoint(hit, p), doc };
    return null;
  }
  const s = surfacesOf(r, hit);
  if (!s) return null;
  if (ref.current && ref.current.doc !== doc) ref.current = null;
  const stored = ref.current;
  let src: RetouchImage = hit;
  if (stored?.image?._renderCanvas) src = stored.image;
  else if (stored) src = r.findImageById(stored.imageId) ?? hit;
  const rad = brushRadius(r.brushSizeRef.current, hit.scaleX, 8);
  const A = imageLocalPoint(hit, p);
  let M: Point;
  const srcRcNow = src._renderCanvas ?? s.rc;
  if (stored && (stored.image === src || stored.imageId === src.id)) M = stored.point;
  else {
    const o = Math.max(4 * rad, 48);
    const clamp = (v: number, size: number) => Math.min(Math.max(v, rad), Math.max(rad, size - rad));
    M = { x: clamp(A.x - o, srcRcNow.width), y: clamp(A.y - o, srcRcNow.height) };
    ref.current = { imageId: src.id, image: src, point: M, doc };
  }
  const same = src === hit;
  const srcW = srcRcNow.width;
  const srcH = srcRcNow.height;
  let srcWork: HTMLCanvasElement | CanvasImageSource = s.work;
  if (!same) {
    const pristine = (r.workingCopy?.(src) ?? src._qsOriginalElement ?? srcRcNow) as CanvasImageSource & { width?: number; height?: number; naturalWidth?: number; naturalHeight?: number };
    const pw = pristine.naturalWidth || Number(pristine.width) || 0;
    const ph = pristine.naturalHeight || Number(pristine.height) || 0;
    // A source of another size is drawn to the render canvas' size, as the stroke reads it.
    srcWork = pw === srcW && ph === srcH ? pristine : copyCanvas(pristine, srcW, srcH);
  }
  return { target: hit, s, A, offset: { x: Math.round(M.x - A.x), y: Math.round(M.y - A.y) }, r: rad, srcRc: srcRcNow, srcWork, srcW, srcH, same };
}

// A clone stamp or healing stroke: the press picks the target and the source (or, with Alt or
// Shift, only stores the source); `begin` gives the stroke's dab, run on every move and at the
// release (and at the press when `dabOnPress`); a stroke whose dabs changed pixels is committed.
function sourcedTool(
  r: RetouchContext,
  cursor: string,
  ref: { current: StoredSource | null },
  begin: (st: SourceStroke) => (B: Point) => Rect | null,
  dabOnPress: boolean,
): () => void {
  let st: SourceStroke | null = null;
  let dab: ((B: Point) => Rect | null) | null = null;
  let changed = false;
  let due = throttle();
  const at = (p: Point, last = false) => {
    if (!st || !dab) return;
    const region = dab(imageLocalPoint(st.target, p));
    if (!region) return;
    changed = true;
    const cur = st;
    due(last, (reloadWebGL) => r.markRetouchChanged(cur.target, { reloadWebGL, region, work: cur.s.work, workPixels: cur.workPixels }));
  };
  return install(r, cursor, [
    ['mouse:down', (e) => {
      r.strokeStarts?.();
      changed = false;
      due = throttle();
      st = beginSourced(r, ref, e);
      dab = st ? begin(st) : null;
      if (st && dabOnPress) at(scenePoint(r, e), true);
    }],
    ['mouse:move', (e) => st && at(scenePoint(r, e))],
    ['mouse:up', (e) => {
      if (!st) return;
      at(scenePoint(r, e), true);
      const done = st;
      st = null;
      dab = null;
      if (changed) {
        r.commitRetouchSource(done.target, done.s.work);
        r.notifyRetouchCommitted();
      }
    }],
  ], true);
}

// Copies the circle around the source point onto the target. Drawn over the target, so only
// source pixels that exist land and no pixel loses alpha (an opaque source pixel replaces the
// target's exactly; beyond the source's edge the target stays).
function cloneStamp(r: RetouchContext): () => void {
  return sourcedTool(r, 'copy', r.cloneStampSourceRef, (st) => {
    // The source as it was at the press, copied by tile where the stroke reads or paints.
    const pairs: [HTMLCanvasElement, PressCopy][] = [
      [st.s.rc, new PressCopy(st.srcRc, st.srcW, st.srcH)],
      [st.s.work, new PressCopy(st.srcWork, st.srcW, st.srcH)],
    ];
    return (B) => {
      const bx = Math.round(B.x);
      const by = Math.round(B.y);
      const sx = bx + st.offset.x;
      const sy = by + st.offset.y;
      const rad = st.r;
      if (sx + rad < 0 || sy + rad < 0 || sx - rad >= st.srcW || sy - rad >= st.srcH) return null;
      const to = discBox(bx, by, rad);
      const from = discBox(sx, sy, rad);
      for (const [dst, copy] of pairs) {
        if (st.same) copy.keep(to.x, to.y, to.w, to.h);
        const g = ctx2d(dst);
        g.save();
        g.beginPath();
        g.arc(bx, by, rad, 0, Math.PI * 2);
        g.clip();
        g.globalCompositeOperation = 'source-over';
        copy.draw(g, from.x, from.y, from.w, from.h, -st.offset.x, -st.offset.y);
        g.restore();
      }
      return to;
    };
  }, true);
}

// Heals one square patch around each point: the source's detail with the target's tone. The
// stroke keeps the pixels it reads (source and target) instead of reading each patch again.
function healing(r: RetouchContext): () => void {
  return sourcedTool(r, 'crosshair', r.healSourceRef, (st) => {
    let prev: Point | null = null;
    // The source's pixels are read where they are; on the target itself a patch's pixels are
    // kept before the patch is written, so the source reads as it was at the press.
    const srcWork = st.srcWork instanceof HTMLCanvasElement ? st.srcWork : copyCanvas(st.srcWork, st.srcW, st.srcH);
    const pairs: [StrokePixels, StrokePixels][] = [
      [new StrokePixels(st.s.rc), new StrokePixels(st.srcRc)],
      [new StrokePixels(st.s.work), new StrokePixels(srcWork)],
    ];
    st.workPixels = (x, y, w, h) => pairs[1][0].read(x, y, w, h);
    return (B) => {
      if (Math.hypot(B.x - st.A.x, B.y - st.A.y) < 0.01 || (prev && Math.hypot(B.x - prev.x, B.y - prev.y) < 0.01)) return null;
      prev = B;
      const side = Math.max(1, Math.ceil(2 * st.r));
      const rc = st.s.rc;
      const tx0 = Math.max(0, Math.floor(B.x - st.r));
      const ty0 = Math.max(0, Math.floor(B.y - st.r));
      const tx1 = Math.min(rc.width, Math.ceil(B.x - st.r + side));
      const ty1 = Math.min(rc.height, Math.ceil(B.y - st.r + side));
      const sx0 = Math.max(0, tx0 + st.offset.x);
      const sy0 = Math.max(0, ty0 + st.offset.y);
      const sx1 = Math.min(st.srcW, tx1 + st.offset.x);
      const sy1 = Math.min(st.srcH, ty1 + st.offset.y);
      const w = Math.min(tx1 - tx0, sx1 - sx0);
      const h = Math.min(ty1 - ty0, sy1 - sy0);
      if (w < 1 || h < 1) return null;
      // The working copy often holds the same pixels as the render canvas: healed once then.
      let last: { S: Uint8ClampedArray; T: Uint8ClampedArray; out: Uint8ClampedArray | null } | null = null;
      for (const [dst, from] of pairs) {
        const S = from.read(sx0, sy0, w, h);
        const T = dst.read(tx0, ty0, w, h);
        const out: Uint8ClampedArray | null = last && sameBytes(last.S, S.data) && sameBytes(last.T, T.data) ? last.out : healPatch(S.data, T.data, w, h, 8, 1);
        last = { S: S.data, T: T.data.slice(), out };
        if (!out) continue;
        if (st.same) from.keep(tx0, ty0, w, h);
        T.data.set(out);
        dst.write(T, tx0, ty0);
      }
      return { x: tx0, y: ty0, w, h };
    };
  }, false);
}

// Liquify keeps the pixels it reads for the stroke, each dab reading and writing its region only.
function liquify(r: RetouchContext): () => void {
  let target: RetouchImage | null = null;
  let s: Surfaces | null = null;
  let kept: StrokePixels[] = [];
  let P: Point | null = null;
  let changed = false;
  let due = throttle();
  return install(r, 'crosshair', [
    ['mouse:down', (e) => {
      r.strokeStarts?.();
      const p = scenePoint(r, e);
      target = r.findRetouchImageAt(p);
      s = target ? surfacesOf(r, target) : null;
      if (!s) target = null;
      kept = s ? [new StrokePixels(s.rc), new StrokePixels(s.work)] : [];
      P = target ? imageLocalPoint(target, p) : null;
      changed = false;
      due = throttle();
    }],
    ['mouse:move', (e) => {
      if (!target || !s || !P) return;
      const C = imageLocalPoint(target, scenePoint(r, e));
      const rad = brushRadius(r.brushSizeRef.current, target.scaleX, 4, 40);
      const v = liquifyStep(P, C, rad, warpStrength(r.warpStrengthRef.current));
      if (v) {
        const x0 = Math.max(0, Math.floor(Math.min(P.x, C.x) - rad));
        const y0 = Math.max(0, Math.floor(Math.min(P.y, C.y) - rad));
        const x1 = Math.min(s.rc.width, Math.ceil(Math.max(P.x, C.x) + rad));
        const y1 = Math.min(s.rc.height, Math.ceil(Math.max(P.y, C.y) + rad));
        if (x1 > x0 && y1 > y0) {
          for (const px of kept) {
            const img = px.read(x0, y0, x1 - x0, y1 - y0);
            liquifyRegion(img.data, x1 - x0, y1 - y0, { x: P.x - x0, y: P.y - y0 }, v, rad);
            px.write(img, x0, y0);
          }
          changed = true;
          const o = target;
          const work = s.work;
          due(false, (reloadWebGL) => r.markRetouchChanged(o, { reloadWebGL, region: { x: x0, y: y0, w: x1 - x0, h: y1 - y0 }, work, workPixels: (x, y, w, h) => kept[1].read(x, y, w, h) }));
        }
      }
      P = C;
    }],
    ['mouse:up', () => {
      if (!target || !s) return;
      const o = target;
      const work = s.work;
      const workPixels = kept[1];
      target = null;
      s = null;
      P = null;
      kept = [];
      if (changed) {
        r.markRetouchChanged(o, { reloadWebGL: true, region: null, work, workPixels: (x, y, w, h) => workPixels.read(x, y, w, h) });
        r.commitRetouchSource(o, work);
        r.notifyRetouchCommitted();
      }
    }],
  ], true);
}

interface PageRect {
  left?: number;
  top?: number;
  width?: number;
  height?: number;
  scaleX?: number;
  scaleY?: number;
  fill?: unknown;
  set(k: string, v: unknown): unknown;
}

function pageAt(r: RetouchContext, p: Point): PageRect | null {
  const page = (r.canvas.getObjects() as unknown as PageRect[]).find((o) => r.isPageObject(o));
  if (!page) return null;
  const l = page.left ?? 0;
  const t = page.top ?? 0;
  const w = (page.width ?? 0) * (page.scaleX ?? 1);
  const h = (page.height ?? 0) * (page.scaleY ?? 1);
  return p.x >= l && p.x <= l + w && p.y >= t && p.y <= t + h ? page : null;
}

function tint(r: RetouchContext, mode: 'fill' | 'gradient'): () => void {
  return install(r, null, [
    ['mouse:down', (e) => {
      try {
        r.strokeStarts?.();
        const p = scenePoint(r, e);
        const hit = r.findRetouchImageAt(p);
        const s = hit ? surfacesOf(r, hit) : null;
        if (hit && s) {
          for (const c of [s.rc, s.work]) {
            const g = ctx2d(c);
            g.save();
            g.globalCompositeOperation = mode === 'fill' ? 'source-atop' : 'multiply';
            g.globalAlpha = mode === 'fill' ? 0.5 : 0.3;
            g.fillStyle = r.brushColorRef.current || '#000000';
            g.fillRect(0, 0, c.width, c.height);
            g.restore();
          }
          r.markRetouchChanged(hit, { reloadWebGL: true });
          r.commitRetouchSource(hit, s.work);
          r.notifyRetouchCommitted();
          return;
        }
        const page = pageAt(r, p);
        if (page) {
          page.set('fill', r.brushColorRef.current || '#ffffff');
          r.canvas.requestRenderAll();
          r.saveSnapshot();
          r.onObjectsChange();
        }
      } catch (err) {
        console.warn('Fill/gradient failed:', err);
      } finally {
        r.strokeEnds?.();
      }
    }],
  ], false);
}

const hex2 = (v: number) => v.toString(16).padStart(2, '0');
export const colorText = (r: number, g: number, b: number) => `#${hex2(r)}${hex2(g)}${hex2(b)}`;

function eyedropper(r: RetouchContext): () => void {
  return install(r, null, [
    ['mouse:down', (e) => {
      try {
        const p = scenePoint(r, e);
        const hit = r.findRetouchImageAt(p);
        let found: string | null = null;
        if (hit) {
          const el = (hit._renderCanvas ?? hit.getElement()) as (CanvasImageSource & { width: number; height: number }) | null;
          const x = Math.floor((p.x - (hit.left ?? 0)) / (hit.scaleX || 1));
          const y = Math.floor((p.y - (hit.top ?? 0)) / (hit.scaleY || 1));
          if (el && x >= 0 && y >= 0 && x < el.width && y < el.height) {
            const c = el instanceof HTMLCanvasElement ? el : copyCanvas(el, el.width, el.height);
            const d = ctx2d(c).getImageData(x, y, 1, 1).data;
            found = colorText(d[0], d[1], d[2]);
          }
        } else {
          const page = pageAt(r, p);
          if (page) found = typeof page.fill === 'string' && page.fill ? page.fill : '#ffffff';
        }
        if (found) {
          window.dispatchEvent(new CustomEvent('qs:colorPicked', { detail: found }));
          r.onObjectsChange();
        }
      } catch (err) {
        console.warn('Eyedropper failed:', err);
      }
    }],
  ], false);
}

export const RETOUCH_TOOLS = ['eraser', 'stamp', 'warp', 'healing', 'magic', 'eyedropper', 'fill', 'gradient'] as const;

export function installRetouchTool(tool: string, r: RetouchContext): (() => void) | null {
  switch (tool) {
    case 'eraser':
      return eraser(r);
    case 'stamp':
      return cloneStamp(r);
    case 'warp':
      return liquify(r);
    case 'healing':
      return healing(r);
    case 'fill':
    case 'gradient':
      return tint(r, tool);
    case 'eyedropper':
    case 'magic':
      return eyedropper(r);
    default:
      return null;
  }
}
