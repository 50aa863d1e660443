// How the view follows a change of its pane's size: the scene point at the old centre stays at
// the centre, one scale for both axes, and a document that fitted the old pane still fits the new
// one (it shrinks with the pane and grows back with it, at most to the zoom it had before).
import type { Viewport } from './zoom';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The screen box of the union of scene boxes under the view (null for none).
export function screenBox(boxes: Box[], vt: Viewport): Box | null {
  if (boxes.length === 0) return null;
  const left = Math.min(...boxes.map((b) => b.left));
  const top = Math.min(...boxes.map((b) => b.top));
  const right = Math.max(...boxes.map((b) => b.left + b.width));
  const bottom = Math.max(...boxes.map((b) => b.top + b.height));
  return { left: left * vt[0] + vt[4], top: top * vt[3] + vt[5], width: (right - left) * vt[0], height: (bottom - top) * vt[3] };
}

export interface ViewState {
  vt: Viewport;
  zoom: number;
  // Where the document last fitted before the pane made the view smaller: that zoom and the
  // pane's size then (null when the pane has not made it smaller).
  fit: { zoom: number; width: number; height: number } | null;
}

const EPS = 0.5;

function fits(box: Box, w: number, h: number): boolean {
  return box.left >= -EPS && box.top >= -EPS && box.left + box.width <= w + EPS && box.top + box.height <= h + EPS;
}

// `box` is the document's screen box in the old view (null without a document).
export function followPaneSize(view: ViewState, from: { width: number; height: number }, to: { width: number; height: number }, box: Box | null): ViewState {
  // An empty document keeps its view: new layers are placed by the canvas size.
  if (!box) return view;
  const [a, b, c, d, e, f] = view.vt;
  const dx = (to.width - from.width) / 2;
  const dy = (to.height - from.height) / 2;
  let vt: Viewport = [a, b, c, d, e + dx, f + dy];
  let fit = view.fit;
  let target = view.zoom;
  if (fit) {
    target = fit.zoom * Math.min(1, to.width / fit.width, to.height / fit.height);
  } else if (box.width > 0 && box.height > 0 && fits(box, from.width, from.height)) {
    const moved = { ...box, left: box.left + dx, top: box.top + dy };
    if (!fits(moved, to.width, to.height)) {
      fit = { zoom: view.zoom, width: from.width, height: from.height };
      target = view.zoom * Math.min(1, to.width / from.width, to.height / from.height);
    }
  }
  if (fit && target >= fit.zoom - 1e-9) {
    target = fit.zoom;
    fit = null;
  }
  const k = target / view.zoom;
  if (k !== 1) {
    const cx = to.width / 2;
    const cy = to.height / 2;
    vt = [vt[0] * k, vt[1] * k, vt[2] * k, vt[3] * k, cx - (cx - vt[4]) * k, cy - (cy - vt[5]) * k];
  }
  return { vt, zoom: target, fit };
}
