// The object model of a canvas document: the placeholder, layers made from loaded images, new
// images and shapes.
import { fabric } from 'fabric';
import { t } from '../i18n';
import type { CanvasDocumentProps, CanvasObject } from './canvasApi';
import { isImageBitmap, releaseBitmap } from './bitmapRefs';
import { isImage, type DevelopBridge, type ImageObject } from './developBridge';
import type { DocumentInstance } from './documentInstance';
import type { IdPrefix } from './ids';
import { drawToCanvas, isPageObject, naturalSize, type PixelSource } from './serialize';
import { memorySource } from '../develop/pixelSurface';

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;

export const UI_FONT = '-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif';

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
      return await createImageBitmap(memorySource(source as CanvasImageSource) as ImageBitmapSource);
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

export interface ObjectsHost {
  inst: DocumentInstance;
  props(): CanvasDocumentProps;
  bridge: DevelopBridge;
  objects(): FabricObject[];
  newId(prefix: IdPrefix): string;
  centre(): [number, number];
  snapshotNow(): void;
  reportObjects(): void;
}

export function createDocumentObjects(host: ObjectsHost) {
  const { inst, props, bridge, objects, newId, centre, snapshotNow, reportObjects } = host;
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
      props().onActiveLayerChange?.(id);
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

  return { addPlaceholder, removePlaceholder, releaseLiveLayers, relockPageObjects, initLoadedImages, loadJSON, addImage, addShape };
}
