// The interactive tools the canvas document handles itself: free drawing, shapes, lines and
// arrows, text, hand, zoom, lasso, pen and the crop frame. Each installs its handlers on the
// fabric canvas and gives back the function that removes them.
import { fabric } from 'fabric';
import { t } from '../i18n';
import { normaliseTextOptions } from './textOptions';
import type { TextOptions } from './canvasApi';
import type { Viewport } from './zoom';
import { simplifyPath } from './lassoPath';

type FabricObject = fabric.Object & Record<string, unknown>;
type Handler = (e: fabric.IEvent<MouseEvent>) => void;

export interface DrawingToolHost {
  canvas: fabric.Canvas;
  brushColor(): string | undefined;
  brushSize(): number | undefined;
  textOptions(): Partial<TextOptions> | undefined;
  newId(prefix: 'layer'): string;
  // Records the document now (cancelling a pending debounced snapshot).
  snapshot(): void;
  // Drops a debounced snapshot an object addition scheduled (a shape still being dragged).
  cancelScheduledSnapshot(): void;
  // Runs a debounced snapshot that is still waiting, so earlier changes get their own entry.
  flushScheduledSnapshot(): void;
  reportObjects(): void;
  zoomPercent(): number;
  setZoom(percent: number, x: number, y: number): number;
  setViewport(vt: Viewport, zoom: number): void;
  setCrop(frame: fabric.Rect | null): void;
  onCropActiveChange(active: boolean): void;
}

export const SHAPE_FILL = 'rgba(94, 140, 255, 0.2)';
export const LASSO_FILL = 'rgba(94, 140, 255, 0.15)';
export const CROP_STROKE = '#5e8cff';
const TEXT_TYPES = new Set(['i-text', 'text', 'textbox']);

export const isCropFrame = (o: unknown): boolean => !!o && (o as Record<string, unknown>)._qsCropFrame === true;

export { simplifyPath };

// Lasso paths keep every point; very long ones are thinned by distance, never cut.
export const LASSO_SIMPLIFY_AT = 4000;

// A polyline takes new points and recomputes its box.
function setPoints(line: fabric.Polyline, pts: { x: number; y: number }[]): void {
  line.points = pts.map((p) => new fabric.Point(p.x, p.y));
  (line as unknown as { _setPositionDimensions(o: object): void })._setPositionDimensions({});
  line.dirty = true;
  line.setCoords();
}

function on(canvas: fabric.Canvas, list: [string, Handler][]): () => void {
  for (const [name, h] of list) canvas.on(name, h as never);
  return () => {
    for (const [name, h] of list) canvas.off(name, h as never);
  };
}

const color = (host: DrawingToolHost, fallback = '#5e8cff') => host.brushColor() || fallback;
const scenePoint = (host: DrawingToolHost, e: fabric.IEvent<MouseEvent>) => host.canvas.getPointer(e.e);

// The text tool finds only texts: a photo under the pointer is never picked up or moved.
function onlyTextTargets(c: fabric.Canvas): () => void {
  const own = c as unknown as { findTarget: (e: Event, skipGroup?: boolean) => fabric.Object | undefined };
  const find = own.findTarget;
  own.findTarget = function (e: Event, skipGroup?: boolean) {
    const t = find.call(this, e, skipGroup);
    return t && TEXT_TYPES.has(t.type ?? '') ? t : undefined;
  };
  return () => {
    delete (own as Partial<typeof own>).findTarget;
  };
}

// While a tool that draws new objects is active, the existing ones are not targets: a press on a
// photo starts the new object there and nothing under it moves.
function withoutTargets(c: fabric.Canvas): () => void {
  const skip = c.skipTargetFind;
  c.skipTargetFind = true;
  return () => {
    c.skipTargetFind = skip;
  };
}

function finish(host: DrawingToolHost, o: fabric.Object): void {
  o.setCoords();
  host.canvas.setActiveObject(o);
  host.canvas.requestRenderAll();
  host.snapshot();
  host.reportObjects();
}

function add(host: DrawingToolHost, o: fabric.Object): void {
  host.flushScheduledSnapshot();
  (o as FabricObject).id = host.newId('layer');
  host.canvas.add(o);
  host.cancelScheduledSnapshot();
}

function brushTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  const brush = new fabric.PencilBrush(c);
  brush.width = host.brushSize() || 5;
  brush.color = color(host);
  c.freeDrawingBrush = brush;
  c.isDrawingMode = true;
  return () => {
    c.isDrawingMode = false;
  };
}

type ShapeKind = 'rect' | 'ellipse' | 'line' | 'arrow';

function shapeTool(host: DrawingToolHost, kind: ShapeKind): () => void {
  const c = host.canvas;
  let start: { x: number; y: number } | null = null;
  let shape: fabric.Object | null = null;
  const selection = c.selection;
  c.selection = false;
  const stroke = () => color(host);
  const makeArrow = (ax: number, ay: number) => {
    const line = new fabric.Line([0, 0, ax, ay], { stroke: stroke(), strokeWidth: 2 });
    const head = new fabric.Triangle({ width: 10, height: 12, fill: stroke(), left: ax, top: ay, originX: 'center', originY: 'center', angle: (Math.atan2(ay, ax) * 180) / Math.PI + 90 });
    return new fabric.Group([line, head], { selectable: true, fill: SHAPE_FILL, stroke: stroke(), strokeWidth: 2, originX: 'left', originY: 'top' } as fabric.IGroupOptions);
  };

  const targets = withoutTargets(c);
  const down: Handler = (e) => {
    const p = scenePoint(host, e);
    start = { x: p.x, y: p.y };
    const common = { left: p.x, top: p.y, fill: SHAPE_FILL, stroke: stroke(), strokeWidth: 2, selectable: true };
    if (kind === 'rect') shape = new fabric.Rect({ ...common, width: 1, height: 1 });
    else if (kind === 'ellipse') shape = new fabric.Ellipse({ ...common, rx: 1, ry: 1, originX: 'left', originY: 'top' });
    else if (kind === 'line') shape = new fabric.Line([p.x, p.y, p.x, p.y], { ...common, fill: undefined });
    else shape = makeArrow(0, 0).set({ left: p.x, top: p.y });
    c.discardActiveObject();
    add(host, shape);
  };

  const move: Handler = (e) => {
    if (!start || !shape) return;
    const p = scenePoint(host, e);
    const dx = p.x - start.x;
    const dy = p.y - start.y;
    const left = Math.min(start.x, p.x);
    const top = Math.min(start.y, p.y);
    if (kind === 'rect') shape.set({ left, top, width: Math.abs(dx), height: Math.abs(dy) });
    else if (kind === 'ellipse') shape.set({ left, top, rx: Math.abs(dx) / 2, ry: Math.abs(dy) / 2 } as never);
    else if (kind === 'line') (shape as fabric.Line).set({ x2: p.x, y2: p.y });
    else {
      // The arrow is rebuilt: a line from its origin and a head on its end, mirrored by the drag.
      const i = c.getObjects().indexOf(shape);
      const next = makeArrow(Math.abs(dx), Math.abs(dy));
      next.set({ left: start.x, top: start.y, scaleX: Math.sign(dx) || 1, scaleY: Math.sign(dy) || 1 });
      (next as unknown as FabricObject).id = (shape as FabricObject).id;
      (shape as FabricObject)._qsReplacing = true;
      c.remove(shape);
      c.insertAt(next, i < 0 ? c.getObjects().length : i, false);
      host.cancelScheduledSnapshot();
      shape = next;
    }
    shape.setCoords();
    c.requestRenderAll();
  };

  const up: Handler = () => {
    const s = shape;
    start = null;
    shape = null;
    if (s) finish(host, s);
  };

  const off = on(c, [['mouse:down', down], ['mouse:move', move], ['mouse:up', up]]);
  return () => {
    off();
    targets();
    c.selection = selection;
  };
}

function textTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  const down: Handler = (e) => {
    // A press on a text is the text's own (selecting, editing); anywhere else starts a new one.
    if (e.target && TEXT_TYPES.has(e.target.type ?? '')) return;
    const p = scenePoint(host, e);
    c.discardActiveObject();
    const o = new fabric.IText(t('canvas.textDefault'), { left: p.x, top: p.y, ...normaliseTextOptions(host.textOptions()), fill: color(host, '#111827') } as fabric.ITextOptions);
    add(host, o);
    finish(host, o);
  };
  // The selected text follows the colour and text options while this tool is active.
  const sel = c.getActiveObject();
  if (sel && TEXT_TYPES.has(sel.type ?? '')) {
    sel.set({ ...normaliseTextOptions(host.textOptions()), fill: color(host, '#111827') } as never);
    c.requestRenderAll();
  }
  // As with the shapes, dragging never rubber-bands other objects into the selection.
  const selection = c.selection;
  c.selection = false;
  const targets = onlyTextTargets(c);
  const off = on(c, [['mouse:down', down]]);
  return () => {
    off();
    targets();
    c.selection = selection;
  };
}

function handTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  let last: { x: number; y: number } | null = null;
  const selection = c.selection;
  c.selection = false;
  c.defaultCursor = 'grab';
  const down: Handler = (e) => {
    last = { x: e.e.clientX, y: e.e.clientY };
    c.defaultCursor = 'grabbing';
    c.setCursor('grabbing');
    c.discardActiveObject();
    c.requestRenderAll();
  };
  const move: Handler = (e) => {
    if (!last) return;
    const vt = [...((c.viewportTransform ?? [1, 0, 0, 1, 0, 0]) as Viewport)] as Viewport;
    vt[4] += e.e.clientX - last.x;
    vt[5] += e.e.clientY - last.y;
    last = { x: e.e.clientX, y: e.e.clientY };
    host.setViewport(vt, host.zoomPercent());
  };
  const up: Handler = () => {
    last = null;
    c.defaultCursor = 'grab';
    c.setCursor('grab');
  };
  // Objects keep still under the hand.
  const objects = c.getObjects();
  const evented = objects.map((o) => o.evented);
  objects.forEach((o) => (o.evented = false));
  const off = on(c, [['mouse:down', down], ['mouse:move', move], ['mouse:up', up]]);
  return () => {
    off();
    objects.forEach((o, i) => (o.evented = evented[i]));
    c.defaultCursor = 'default';
    c.setCursor('default');
    c.selection = selection;
  };
}

function zoomTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  const down: Handler = (e) => {
    const p = c.getPointer(e.e, true);
    const cur = host.zoomPercent();
    const out = e.e.altKey || e.e.shiftKey;
    const next = out ? Math.max(10, cur - 10) : Math.min(500, cur + 10);
    host.setZoom(next, p.x, p.y);
    host.reportObjects();
  };
  return on(c, [['mouse:down', down]]);
}

function lassoTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  let points: { x: number; y: number }[] | null = null;
  let line: fabric.Polyline | null = null;
  const selection = c.selection;
  c.selection = false;
  const make = (pts: { x: number; y: number }[]) =>
    new fabric.Polyline(pts, { fill: LASSO_FILL, stroke: color(host), strokeWidth: 1.5, strokeDashArray: [3, 3], selectable: true, objectCaching: false });
  const targets = withoutTargets(c);
  const down: Handler = (e) => {
    const p = scenePoint(host, e);
    points = [{ x: p.x, y: p.y }];
    line = make(points);
    add(host, line);
  };
  const move: Handler = (e) => {
    if (!points || !line) return;
    const p = scenePoint(host, e);
    points.push({ x: p.x, y: p.y });
    if (points.length > LASSO_SIMPLIFY_AT) points = simplifyPath(points, 2);
    setPoints(line, points);
    c.requestRenderAll();
  };
  const up: Handler = () => {
    const l = line;
    points = null;
    line = null;
    if (l) finish(host, l);
  };
  const off = on(c, [['mouse:down', down], ['mouse:move', move], ['mouse:up', up]]);
  return () => {
    off();
    targets();
    c.selection = selection;
  };
}

function penTool(host: DrawingToolHost): () => void {
  const c = host.canvas;
  let points: { x: number; y: number }[] = [];
  let line: fabric.Polyline | null = null;
  const selection = c.selection;
  c.selection = false;
  const show = (pts: { x: number; y: number }[]) => {
    if (line) setPoints(line, pts);
    else {
      line = new fabric.Polyline(pts, { fill: '', stroke: color(host), strokeWidth: 1.5, selectable: false, objectCaching: false });
      add(host, line);
    }
    c.requestRenderAll();
  };
  const down: Handler = (e) => {
    if (e.e.detail > 1) return;
    const p = scenePoint(host, e);
    points.push({ x: p.x, y: p.y });
    show(points);
  };
  const move: Handler = (e) => {
    if (!line || points.length === 0) return;
    const p = scenePoint(host, e);
    show([...points, { x: p.x, y: p.y }]);
  };
  const dbl: Handler = () => {
    if (!line) return;
    // The double click's own first press added its point a second time.
    const [p, q] = points.slice(-2);
    if (p && q && Math.hypot(p.x - q.x, p.y - q.y) < 3) points.pop();
    show(points);
    const l = line;
    l.set({ selectable: true });
    line = null;
    points = [];
    finish(host, l);
  };
  const targets = withoutTargets(c);
  const off = on(c, [['mouse:down', down], ['mouse:move', move], ['mouse:dblclick', dbl]]);
  return () => {
    off();
    targets();
    // An unfinished path is kept as drawn.
    if (line) {
      show(points);
      line.set({ selectable: true });
      finish(host, line);
    }
    c.selection = selection;
  };
}

function cropTool(host: DrawingToolHost, keep: { frame: fabric.Rect | null }): () => void {
  const c = host.canvas;
  const frame = new fabric.Rect({
    left: 200,
    top: 150,
    width: 400,
    height: 300,
    fill: 'transparent',
    stroke: CROP_STROKE,
    strokeWidth: 1,
    strokeDashArray: [5, 5],
    strokeUniform: true,
    selectable: true,
    hasControls: true,
    excludeFromExport: true,
  });
  (frame as FabricObject)._qsCropFrame = true;
  keep.frame = frame;
  c.add(frame);
  c.setActiveObject(frame);
  c.requestRenderAll();
  host.setCrop(frame);
  host.onCropActiveChange(true);
  const follow: Handler = (e) => {
    if (e.target === frame) host.setCrop(frame);
  };
  const off = on(c, [['object:moving', follow], ['object:scaling', follow], ['object:modified', follow]]);
  return () => {
    off();
    if (keep.frame === frame) {
      c.remove(frame);
      keep.frame = null;
      host.setCrop(null);
      host.onCropActiveChange(false);
      c.requestRenderAll();
    }
  };
}

export const DRAWING_TOOLS = ['brush', 'crop', 'text', 'rect', 'ellipse', 'line', 'arrow', 'hand', 'zoom', 'lasso', 'pen'] as const;

// Installs the tool; `crop` receives the frame holder the canvas' applyCrop reads.
export function installDrawingTool(tool: string, host: DrawingToolHost, crop: { frame: fabric.Rect | null }): (() => void) | null {
  switch (tool) {
    case 'brush':
      return brushTool(host);
    case 'rect':
    case 'ellipse':
    case 'line':
    case 'arrow':
      return shapeTool(host, tool);
    case 'text':
      return textTool(host);
    case 'hand':
      return handTool(host);
    case 'zoom':
      return zoomTool(host);
    case 'lasso':
      return lassoTool(host);
    case 'pen':
      return penTool(host);
    case 'crop':
      return cropTool(host, crop);
    default:
      return null;
  }
}
