// What an image layer costs to show: on the pane's own canvas, a layer shown smaller than its
// pixels is drawn from a copy at the size it is shown (made once, patched where a stroke paints,
// made again when the zoom or the pixels change), and a layer shown at 100% or more draws only
// the part inside the view. Any other target (exports, thumbnails) draws the pixels as they are.
import { fabric } from 'fabric';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

interface Copy {
  el: CanvasImageSource;
  elW: number;
  elH: number;
  canvas: HTMLCanvasElement;
  sx: number;
  sy: number;
}

interface Drawn {
  _element?: CanvasImageSource | null;
  width?: number;
  height?: number;
  cropX?: number;
  cropY?: number;
  _filterScalingX?: number;
  _filterScalingY?: number;
  canvas?: { contextContainer?: CanvasRenderingContext2D } | null;
  dirty?: boolean;
  // The copy was patched for the change that set `dirty`.
  _qsCopyCurrent?: boolean;
}

const copies = new WeakMap<object, Copy>();

// Copies drawn by the layer's owner (a rendition at the size shown, not a scaling of the
// element), with what brings the element up to them while it still lags behind.
const owned = new WeakMap<object, { settle: (() => void) | null }>();

// A layer shown at 100% or more is drawn from a copy of the part of it around the view, at its
// own size: drawing straight from a large canvas that has changed makes some engines take the
// whole of it (WebKitGTK copies it all to draw any part), so a stroke would cost the layer at
// every frame. The copy is patched where a stroke paints and made again when the view leaves it.
interface ViewCopy {
  el: CanvasImageSource;
  elW: number;
  elH: number;
  canvas: HTMLCanvasElement;
  x: number;
  y: number;
}
const views = new WeakMap<object, ViewCopy>();
// Pixels of the layer copied around the view on every side, so that small pans keep the copy.
const VIEW_MARGIN = 256;
// Scale changes smaller than this keep the copy.
const SCALE_SLACK = 0.005;

const sizeOf = (el: CanvasImageSource): [number, number] => {
  const e = el as { naturalWidth?: number; naturalHeight?: number; width?: number; height?: number };
  return [e.naturalWidth || Number(e.width) || 0, e.naturalHeight || Number(e.height) || 0];
};

export function dropScreenCopy(o: object): void {
  copies.delete(o);
  views.delete(o);
  owned.delete(o);
  (o as Drawn)._qsCopyCurrent = false;
}

// The copy now holds the owner's own rendition of the layer. `settle` (null once the element
// holds the same settings) runs before the pane draws the layer any other way: a new zoom or
// a view at 100% or more shows the element's own pixels.
export function ownScreenCopy(o: object, settle: (() => void) | null): void {
  if (copies.has(o)) owned.set(o, { settle });
}

// The copy the pane draws the image from, when it is a scaling of the element (no rendition of
// the owner's).
export function scaledScreenCopyOf(o: object): HTMLCanvasElement | null {
  return owned.has(o) ? null : screenCopyOf(o);
}

// The element now holds what the owner's rendition shows: that copy stays on screen (false when
// there is none), a copy of the view at 100 % or more is made again from the element.
export function settleScreenCopy(o: object): boolean {
  const c = copies.get(o);
  const el = (o as Drawn)._element;
  if (!owned.has(o) || !c || !el) return false;
  // A new element of the same size holds those settings too.
  if (c.el !== el && sizeOf(el).join() === `${c.elW},${c.elH}`) c.el = el;
  if (!screenCopyOf(o)) return false;
  views.delete(o);
  owned.set(o, { settle: null });
  (o as Drawn)._qsCopyCurrent = true;
  return true;
}

// Brings the element up to an owned copy now.
function settleOwned(o: object): void {
  const h = owned.get(o);
  if (!h?.settle) return;
  const settle = h.settle;
  h.settle = null;
  settle();
}

// The copy is as current as the pixels (a change that touched nothing shown).
export function keepScreenCopy(o: object): void {
  (o as Drawn)._qsCopyCurrent = true;
}

export function hasScreenCopy(o: object): boolean {
  return copies.has(o);
}

// The copy the pane draws the image from now (made for its current element), if any.
export function screenCopyOf(o: object): HTMLCanvasElement | null {
  const d = o as Drawn;
  const c = copies.get(o);
  if (!c || !d._element || c.el !== d._element || sizeOf(c.el).join() !== `${c.elW},${c.elH}`) return null;
  return c.canvas;
}

// Pixels of an element's region held elsewhere: `canvas` holds the element's pixels from (x, y).
export interface RegionPixels {
  canvas: CanvasImageSource;
  x: number;
  y: number;
  w: number;
  h: number;
}

// Redraws the part of the copy over the element's region `r` (element pixels). With `from` the
// pixels come from there, not from the element: drawing from a canvas that is written again and
// again keeps a snapshot of all of it, which its next write copies whole.
export function patchScreenCopy(o: object, r: Rect, from?: RegionPixels): void {
  const d = o as Drawn;
  const c = copies.get(o);
  d._qsCopyCurrent = true;
  patchView(o, r);
  if (!c) return;
  if (c.el !== d._element || sizeOf(c.el).join() !== `${c.elW},${c.elH}`) {
    dropScreenCopy(o);
    return;
  }
  const kx = c.canvas.width / c.elW;
  const ky = c.canvas.height / c.elH;
  const x0 = Math.max(0, Math.floor(r.x * kx) - 1);
  const y0 = Math.max(0, Math.floor(r.y * ky) - 1);
  const x1 = Math.min(c.canvas.width, Math.ceil((r.x + r.w) * kx) + 1);
  const y1 = Math.min(c.canvas.height, Math.ceil((r.y + r.h) * ky) + 1);
  if (x1 <= x0 || y1 <= y0) return;
  const g = c.canvas.getContext('2d')!;
  if (from) {
    // Only the copy pixels whose source lies within the held pixels.
    const fx0 = Math.max(x0, Math.ceil(from.x * kx));
    const fy0 = Math.max(y0, Math.ceil(from.y * ky));
    const fx1 = Math.min(x1, Math.floor((from.x + from.w) * kx));
    const fy1 = Math.min(y1, Math.floor((from.y + from.h) * ky));
    if (fx1 <= fx0 || fy1 <= fy0) return;
    g.clearRect(fx0, fy0, fx1 - fx0, fy1 - fy0);
    g.drawImage(from.canvas, fx0 / kx - from.x, fy0 / ky - from.y, (fx1 - fx0) / kx, (fy1 - fy0) / ky, fx0, fy0, fx1 - fx0, fy1 - fy0);
    return;
  }
  g.clearRect(x0, y0, x1 - x0, y1 - y0);
  g.drawImage(c.el, x0 / kx, y0 / ky, (x1 - x0) / kx, (y1 - y0) / ky, x0, y0, x1 - x0, y1 - y0);
}

function patchView(o: object, r: Rect): void {
  const v = views.get(o);
  if (!v) return;
  const el = (o as Drawn)._element;
  if (v.el !== el || sizeOf(v.el).join() !== `${v.elW},${v.elH}`) {
    views.delete(o);
    return;
  }
  const x0 = Math.max(v.x, Math.floor(r.x) - 1);
  const y0 = Math.max(v.y, Math.floor(r.y) - 1);
  const x1 = Math.min(v.x + v.canvas.width, Math.ceil(r.x + r.w) + 1);
  const y1 = Math.min(v.y + v.canvas.height, Math.ceil(r.y + r.h) + 1);
  if (x1 <= x0 || y1 <= y0) return;
  const g = v.canvas.getContext('2d', { willReadFrequently: true })!;
  g.clearRect(x0 - v.x, y0 - v.y, x1 - x0, y1 - y0);
  g.drawImage(v.el, x0, y0, x1 - x0, y1 - y0, x0 - v.x, y0 - v.y, x1 - x0, y1 - y0);
}

// The copy of the layer's pixels (x0, y0)-(x1, y1) and around them.
function viewFor(o: object, el: CanvasImageSource, elW: number, elH: number, x0: number, y0: number, x1: number, y1: number): ViewCopy {
  const old = views.get(o);
  if (old && old.el === el && old.elW === elW && old.elH === elH && x0 >= old.x && y0 >= old.y && x1 <= old.x + old.canvas.width && y1 <= old.y + old.canvas.height) return old;
  const x = Math.max(0, x0 - VIEW_MARGIN);
  const y = Math.max(0, y0 - VIEW_MARGIN);
  const w = Math.min(elW, x1 + VIEW_MARGIN) - x;
  const h = Math.min(elH, y1 + VIEW_MARGIN) - y;
  const canvas = old && old.canvas.width === w && old.canvas.height === h ? old.canvas : document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d', { willReadFrequently: true })!;
  g.clearRect(0, 0, w, h);
  g.drawImage(el, x, y, w, h, 0, 0, w, h);
  const v = { el, elW, elH, canvas, x, y };
  views.set(o, v);
  return v;
}

function copyFor(o: object, el: CanvasImageSource, elW: number, elH: number, sx: number, sy: number): HTMLCanvasElement {
  const old = copies.get(o);
  if (old && old.el === el && old.elW === elW && old.elH === elH && Math.abs(old.sx - sx) <= SCALE_SLACK * sx && Math.abs(old.sy - sy) <= SCALE_SLACK * sy) return old.canvas;
  owned.delete(o);
  const canvas = old?.canvas ?? document.createElement('canvas');
  canvas.width = Math.max(1, Math.ceil(elW * sx));
  canvas.height = Math.max(1, Math.ceil(elH * sy));
  const g = canvas.getContext('2d', { willReadFrequently: true })!;
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.drawImage(el, 0, 0, elW, elH, 0, 0, canvas.width, canvas.height);
  copies.set(o, { el, elW, elH, canvas, sx, sy });
  return canvas;
}

type RenderFill = (this: Drawn, ctx: CanvasRenderingContext2D) => void;

// The pane would draw the layer from the copy it holds (the same element, size and scale).
function copyFits(o: Drawn, sx: number, sy: number): boolean {
  const c = copies.get(o);
  const plain = (o.cropX ?? 0) <= 0 && (o.cropY ?? 0) <= 0 && (o._filterScalingX ?? 1) === 1 && (o._filterScalingY ?? 1) === 1;
  if (!c || !plain || c.el !== o._element || o.width !== c.elW || o.height !== c.elH || !(sx > 0 && sx < 1 && sy > 0 && sy < 1)) return false;
  return sizeOf(c.el).join() === `${c.elW},${c.elH}` && Math.abs(c.sx - sx) <= SCALE_SLACK * sx && Math.abs(c.sy - sy) <= SCALE_SLACK * sy;
}

// Draws the image on the pane's canvas by what is on screen; false leaves it to fabric.
function drawForScreen(o: Drawn, ctx: CanvasRenderingContext2D): boolean {
  if (!o._element || ctx !== o.canvas?.contextContainer || typeof ctx.getTransform !== 'function') return false;
  const m = ctx.getTransform();
  const sx = Math.hypot(m.a, m.b);
  const sy = Math.hypot(m.c, m.d);
  // Drawn any other way than from the owner's rendition, the layer shows its element's pixels.
  if (owned.get(o)?.settle && !copyFits(o, sx, sy)) settleOwned(o);
  const el = o._element;
  if (!el) return false;
  if ((o.cropX ?? 0) > 0 || (o.cropY ?? 0) > 0 || (o._filterScalingX ?? 1) !== 1 || (o._filterScalingY ?? 1) !== 1) return false;
  const [elW, elH] = sizeOf(el);
  const w = o.width ?? 0;
  const h = o.height ?? 0;
  if (!(elW > 0 && elH > 0) || w !== elW || h !== elH) return false;
  if (!(sx > 0 && sy > 0)) return false;
  if (sx < 1 && sy < 1) {
    const copy = copyFor(o, el, elW, elH, sx, sy);
    ctx.drawImage(copy, 0, 0, copy.width, copy.height, -w / 2, -h / 2, w, h);
    return true;
  }
  copies.delete(o);
  owned.delete(o);
  // The view's corners in the image's own units (origin at its centre), two pixels of margin.
  const inv = m.inverse();
  const cw = ctx.canvas.width;
  const ch = ctx.canvas.height;
  const xs: number[] = [];
  const ys: number[] = [];
  for (const [X, Y] of [[0, 0], [cw, 0], [0, ch], [cw, ch]]) {
    const p = inv.transformPoint(new DOMPoint(X, Y));
    xs.push(p.x + w / 2);
    ys.push(p.y + h / 2);
  }
  const x0 = Math.max(0, Math.floor(Math.min(...xs)) - 2);
  const y0 = Math.max(0, Math.floor(Math.min(...ys)) - 2);
  const x1 = Math.min(elW, Math.ceil(Math.max(...xs)) + 2);
  const y1 = Math.min(elH, Math.ceil(Math.max(...ys)) + 2);
  if (x1 <= x0 || y1 <= y0) return true;
  if (x0 === 0 && y0 === 0 && x1 === elW && y1 === elH) return false;
  const v = viewFor(o, el, elW, elH, x0, y0, x1, y1);
  ctx.drawImage(v.canvas, x0 - v.x, y0 - v.y, x1 - x0, y1 - y0, x0 - w / 2, y0 - h / 2, x1 - x0, y1 - y0);
  return true;
}

let installed = false;

// Puts the screen drawing in front of fabric's own drawing of images (once for the page).
export function installScreenCopies(): void {
  if (installed) return;
  installed = true;
  const proto = fabric.Image.prototype as unknown as { _renderFill: RenderFill; render: (ctx: CanvasRenderingContext2D) => void };
  const fill = proto._renderFill;
  const render = proto.render;
  proto.render = function (this: Drawn, ctx: CanvasRenderingContext2D) {
    // A change nobody patched the copy for (fabric's own, a new element, a resize).
    if (this.dirty && !this._qsCopyCurrent) {
      settleOwned(this);
      copies.delete(this);
      views.delete(this);
      owned.delete(this);
    }
    this._qsCopyCurrent = false;
    render.call(this, ctx);
  } as never;
  proto._renderFill = function (this: Drawn, ctx: CanvasRenderingContext2D) {
    if (!drawForScreen(this, ctx)) fill.call(this, ctx);
  };
}
