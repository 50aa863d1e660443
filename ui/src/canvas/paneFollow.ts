// How the view follows a change of its pane's size: the scene point at the old centre stays at
// the centre, one scale for both axes, and a document that fitted the old pane still fits the new
// one (it shrinks with the pane and grows back, at most to the zoom it had before shrinking).
import type { Viewport } from './zoom';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface ViewState {
  vt: Viewport;
  zoom: number;
  // The zoom the view had before the pane made it smaller (null when it was not made smaller).
  fitZoom: number | null;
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
  let vt: Viewport = [a, b, c, d, e + (to.width - from.width) / 2, f + (to.height - from.height) / 2];
  let zoom = view.zoom;
  let fitZoom = view.fitZoom;
  if (box.width > 0 && box.height > 0 && fits(box, from.width, from.height)) {
    const ratio = Math.min(to.width / from.width, to.height / from.height);
    let k = 1;
    if (ratio < 1) {
      // Shrinks with the pane only when it would not fit any more.
      const moved = { ...box, left: box.left + (to.width - from.width) / 2, top: box.top + (to.height - from.height) / 2 };
      if (!fits(moved, to.width, to.height)) {
        k = ratio;
        fitZoom = fitZoom ?? zoom;
      }
    } else if (ratio > 1 && fitZoom !== null && fitZoom > zoom) {
      k = Math.min(ratio, fitZoom / zoom);
      if (zoom * k >= fitZoom - 1e-6) fitZoom = null;
    }
    if (k !== 1) {
      const cx = to.width / 2;
      const cy = to.height / 2;
      vt = [vt[0] * k, vt[1] * k, vt[2] * k, vt[3] * k, cx - (cx - vt[4]) * k, cy - (cy - vt[5]) * k];
      zoom *= k;
    }
  } else {
    fitZoom = null;
  }
  return { vt, zoom, fitZoom };
}
