// The document's serialised forms: the data-URL form (projects, tab snapshots) and the compact
// form of the history (images as references into a bitmap list), the pixel signature, and the
// checks a document passes before fabric loads it.
import { fabric } from 'fabric';
import { isImageBitmap } from './bitmapRefs';
import { memoryCanvas } from '../develop/pixelSurface';
import type { Capture, BitmapList, CompactDocument } from './canvasHistory';

export const EXTRA_PROPS = ['id', 'customName', 'globalCompositeOperation', '_qsIsCanvasBackground', '_qsDocumentWidth', '_qsDocumentHeight'];

// Object kinds a document may hold (the arrow is a group of a line and a triangle).
export const KNOWN_TYPES = new Set(['image', 'i-text', 'text', 'textbox', 'rect', 'ellipse', 'circle', 'triangle', 'line', 'polyline', 'polygon', 'path', 'group']);
const KNOWN_FILTERS = new Set(['Brightness', 'Contrast', 'Saturation', 'Blur', 'Grayscale', 'Sepia', 'Invert']);

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;
export type PixelSource = HTMLImageElement | HTMLCanvasElement | ImageBitmap | OffscreenCanvas;

// fabric's own src of an image is a PNG of its whole element (or nothing for an ImageBitmap); the
// forms here set src themselves, so fabric's is not computed while they serialise.
let suppressSrc = 0;
const proto = fabric.Image.prototype as unknown as { getSrc(filtered?: boolean): string; __qsGetSrc?: (f?: boolean) => string };
if (!proto.__qsGetSrc) {
  proto.__qsGetSrc = proto.getSrc;
  proto.getSrc = function (this: unknown, filtered?: boolean) {
    return suppressSrc > 0 ? '' : proto.__qsGetSrc!.call(this, filtered);
  };
}

export const isPageObject = (o: unknown): boolean => !!o && (o as Json)._qsIsCanvasBackground === true;
export const isPlaceholder = (o: unknown): boolean => !!o && (o as Json)._qsPlaceholder === true;

export function naturalSize(s: PixelSource | null | undefined): [number, number] {
  if (!s) return [0, 0];
  if (typeof HTMLImageElement !== 'undefined' && s instanceof HTMLImageElement) return [s.naturalWidth || s.width, s.naturalHeight || s.height];
  return [(s as { width: number }).width, (s as { height: number }).height];
}

export function pristineOf(o: FabricObject): PixelSource | null {
  const img = o as unknown as { _qsOriginalElement?: PixelSource | null; getElement?: () => PixelSource | null };
  return img._qsOriginalElement ?? img.getElement?.() ?? null;
}

export function drawToCanvas(s: PixelSource, w: number, h: number, willReadFrequently = false): HTMLCanvasElement {
  if (willReadFrequently) return memoryCanvas(s as CanvasImageSource, w, h);
  const c = document.createElement('canvas');
  c.width = Math.max(1, w);
  c.height = Math.max(1, h);
  c.getContext('2d', { willReadFrequently })!.drawImage(s as CanvasImageSource, 0, 0, w, h);
  return c;
}

export function pngDataUrl(s: PixelSource): string {
  const [w, h] = naturalSize(s);
  return drawToCanvas(s, w, h).toDataURL('image/png');
}

// fabric's JSON of the canvas with the six extra properties and without fabric's own image src.
export function documentJSON(canvas: fabric.Canvas): Json {
  return rawJSON(canvas);
}
function rawJSON(canvas: fabric.Canvas): Json {
  suppressSrc++;
  try {
    return (canvas as unknown as { toJSON(p: string[]): Json }).toJSON(EXTRA_PROPS);
  } finally {
    suppressSrc--;
  }
}

const exported = (canvas: fabric.Canvas): FabricObject[] => (canvas.getObjects() as FabricObject[]).filter((o) => !o.excludeFromExport);
const childrenOf = (o: FabricObject): FabricObject[] => ((o as unknown as { _objects?: FabricObject[] })._objects ?? []);

// Data-URL form: images carry PNG data URLs of their pristine pixels (members of groups too).
export function dataUrlForm(canvas: fabric.Canvas, includeDocument: boolean): Json {
  const json = rawJSON(canvas);
  const objs = exported(canvas);
  const fill = (j: Json, o: FabricObject) => {
    if (j.type === 'image') {
      const src = pristineOf(o);
      j.src = src ? pngDataUrl(src) : '';
    } else if (j.type === 'group' && Array.isArray(j.objects)) {
      const kids = childrenOf(o);
      (j.objects as Json[]).forEach((k, i) => kids[i] && fill(k, kids[i]));
    }
  };
  const list = (json.objects as Json[]) ?? [];
  list.forEach((j, i) => fill(j, objs[i]));
  json.objects = includeDocument ? list : list.filter((j) => j._qsIsCanvasBackground !== true);
  return json;
}

// Samples every g-th pixel of every g-th row (g = min side / 8, within 1..64). A canvas with a
// 2D context is read where it is (a one-to-one copy reads the same); anything else is copied.
export function pixelSignature(s: PixelSource, w: number, h: number): string | null {
  try {
    if (!(w > 0) || !(h > 0)) return null;
    const g = Math.min(Math.max(Math.floor(Math.min(w, h) / 8), 1), 64);
    const own = s instanceof HTMLCanvasElement && s.width === w && s.height === h ? s.getContext('2d', { willReadFrequently: true }) : null;
    const ctx = own ?? drawToCanvas(s, w, h, true).getContext('2d', { willReadFrequently: true })!;
    const parts: number[] = [];
    for (let y = 0; y < h; y += g) {
      const row = ctx.getImageData(0, y, w, 1).data;
      for (let x = 0; x < w; x += g) parts.push(row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
    }
    return parts.join(',');
  } catch {
    return null;
  }
}

// Compact form for the history. `setPristine` binds an image to the bitmap made of its source.
export async function captureCompact(canvas: fabric.Canvas, setPristine: (o: FabricObject, b: ImageBitmap) => void): Promise<Capture> {
  const json = rawJSON(canvas);
  const objs = exported(canvas);
  const bitmaps: BitmapList = [];
  const pending: { o: FabricObject; idx: number; src: PixelSource }[] = [];
  const visit = (j: Json, o: FabricObject, top: boolean) => {
    if (j.type === 'image') {
      const src = pristineOf(o);
      const [w, h] = naturalSize(src);
      const idx = bitmaps.length;
      if (isImageBitmap(src)) bitmaps.push(src);
      else {
        bitmaps.push(null);
        if (src) pending.push({ o, idx, src });
      }
      j.src = { __bmpIdx: idx, __w: w, __h: h, __sig: top && src ? pixelSignature(src, w, h) : null };
    } else if (j.type === 'group' && Array.isArray(j.objects)) {
      const kids = childrenOf(o);
      (j.objects as Json[]).forEach((k, i) => kids[i] && visit(k, kids[i], false));
    }
  };
  ((json.objects as Json[]) ?? []).forEach((j, i) => visit(j, objs[i], true));
  const fresh: ImageBitmap[] = [];
  await Promise.all(
    pending.map(async (p) => {
      try {
        const b = await createImageBitmap(p.src as ImageBitmapSource);
        bitmaps[p.idx] = b;
        fresh.push(b);
      } catch {
        bitmaps[p.idx] = null;
      }
    }),
  );
  return {
    doc: json as CompactDocument,
    bitmaps,
    fresh,
    keep: () => {
      for (const p of pending) {
        const b = bitmaps[p.idx];
        if (b) setPristine(p.o, b);
      }
    },
  };
}

function eachImage(j: Json, fn: (img: Json) => void): void {
  if (j.type === 'image') fn(j);
  if (Array.isArray(j.objects)) for (const k of j.objects as Json[]) eachImage(k, fn);
  if (j.clipPath && typeof j.clipPath === 'object') eachImage(j.clipPath as Json, fn);
}

const blobOf = (c: HTMLCanvasElement): Promise<Blob | null> => new Promise((r) => c.toBlob((b) => r(b), 'image/png'));

// A loadable deep copy of a compact snapshot: bitmap references become object URLs of PNGs.
export async function materialize(doc: CompactDocument, bitmaps: BitmapList): Promise<{ json: Json; urls: string[] }> {
  const json = JSON.parse(JSON.stringify(doc)) as Json;
  const urls: string[] = [];
  const jobs: Promise<void>[] = [];
  for (const top of (json.objects as Json[]) ?? [])
    eachImage(top, (img) => {
      const ref = img.src as { __bmpIdx?: number; __w?: number; __h?: number } | null;
      if (!ref || typeof ref !== 'object' || typeof ref.__bmpIdx !== 'number') return;
      const b = bitmaps[ref.__bmpIdx];
      img.src = '';
      if (!b) return;
      jobs.push(
        (async () => {
          try {
            const blob = await blobOf(drawToCanvas(b, ref.__w || b.width, ref.__h || b.height));
            if (!blob) return;
            const url = URL.createObjectURL(blob);
            urls.push(url);
            img.src = url;
          } catch {
            img.src = '';
          }
        })(),
      );
    });
  await Promise.all(jobs);
  return { json, urls };
}

const allowedSrc = (s: unknown): s is string => typeof s === 'string' && (s.startsWith('data:') || s.startsWith('blob:'));

// What fabric may load: known kinds only, images from data: and blob: URLs only (others keep
// their place as empty layers), no patterns or filters that would load other images, and no
// canvas background or overlay images.
export function sanitizeDocument(input: unknown): Json | null {
  let doc: Json;
  try {
    doc = (typeof input === 'string' ? JSON.parse(input) : JSON.parse(JSON.stringify(input))) as Json;
  } catch {
    return null;
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return null;
  delete doc.backgroundImage;
  delete doc.overlayImage;
  delete doc.clipPath;
  for (const k of ['background', 'overlay']) if (doc[k] && typeof doc[k] === 'object') delete doc[k];
  const clean = (o: Json): Json | null => {
    if (!o || typeof o !== 'object' || typeof o.type !== 'string' || !KNOWN_TYPES.has(o.type)) {
      console.warn('[loadSerializedData] unknown object left out:', o && typeof o === 'object' ? (o as Json).type : o);
      return null;
    }
    for (const k of ['fill', 'stroke']) if (o[k] && typeof o[k] === 'object' && (o[k] as Json).type === 'pattern' && !allowedSrc((o[k] as Json).source)) o[k] = null;
    if (o.clipPath) {
      const cp = typeof o.clipPath === 'object' ? clean(o.clipPath as Json) : null;
      if (cp) o.clipPath = cp;
      else delete o.clipPath;
    }
    if (o.type === 'image') {
      if (!allowedSrc(o.src)) {
        if (o.src) console.warn('[loadSerializedData] image source refused (only data: and blob:):', String(o.src).slice(0, 80));
        o.src = '';
      }
      delete o.crossOrigin;
      if (Array.isArray(o.filters)) o.filters = (o.filters as Json[]).filter((f) => f && KNOWN_FILTERS.has(String(f.type)));
      delete o.resizeFilter;
    }
    if (o.type === 'group') o.objects = Array.isArray(o.objects) ? (o.objects as Json[]).map(clean).filter((k): k is Json => !!k) : [];
    return o;
  };
  doc.objects = Array.isArray(doc.objects) ? (doc.objects as Json[]).map(clean).filter((k): k is Json => !!k) : [];
  return doc;
}

function loads(src: string): Promise<boolean> {
  return new Promise((resolve) => {
    if (!src) return resolve(false);
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0);
    img.onerror = () => resolve(false);
    img.src = src;
  });
}

function emptyPng(w: number, h: number): string {
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w) || 1);
  c.height = Math.max(1, Math.round(h) || 1);
  return c.toDataURL('image/png');
}

// fabric leaves out an image whose source fails to load; such an image is kept as an empty
// (transparent) layer of its size so the document keeps its layers and ids.
export async function keepUnloadableImages(doc: Json): Promise<void> {
  const jobs: Promise<void>[] = [];
  for (const top of (doc.objects as Json[]) ?? [])
    eachImage(top, (img) => {
      jobs.push(
        loads(String(img.src ?? '')).then((ok) => {
          if (ok) return;
          console.warn('[loadSerializedData] image failed to load, kept as an empty layer:', img.id ?? '(no id)');
          img.src = emptyPng(Number(img.width), Number(img.height));
        }),
      );
    });
  await Promise.all(jobs);
}
