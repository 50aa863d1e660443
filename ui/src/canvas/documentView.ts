// The view of a canvas document: the viewport and zoom (handed to the renderer too), following
// the pane's size, and the compare frame drawn over the canvas.
import { fabric } from 'fabric';
import type { CanvasDocumentProps } from './canvasApi';
import type { DocumentInstance } from './documentInstance';
import { isCropFrame } from './drawingTools';
import { followPaneSize, screenBox } from './paneFollow';
import { isPlaceholder, materialize } from './serialize';
import { zoomAbout, type Viewport } from './zoom';

type FabricObject = fabric.Object & Record<string, unknown>;
type Json = Record<string, unknown>;

export interface ViewHost {
  inst: DocumentInstance;
  props(): CanvasDocumentProps;
  objects(): FabricObject[];
  centre(): [number, number];
  compareCanvas(): HTMLCanvasElement | null;
}

export function createDocumentView(host: ViewHost) {
  const { inst, props, objects, centre, compareCanvas } = host;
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

  function compareFrame(): void {
    const n = ++inst.compareRequest;
    const cmp = compareCanvas();
    const c = inst.canvas;
    const state = props().compareState;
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
        props().compareTextureReady?.();
      } catch (e) {
        console.warn('[T-121] compare frame failed:', e);
      } finally {
        urls.forEach((u) => URL.revokeObjectURL(u));
        if (n === inst.compareRequest) inst.comparing = false;
      }
    })();
  }

  return { setViewport, followPane, currentZoom, setZoom, compareFrame };
}
