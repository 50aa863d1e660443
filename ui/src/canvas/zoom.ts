// Zoom of the document view about a screen point.
export type Viewport = [number, number, number, number, number, number];

export const ZOOM_MIN = 10;
export const ZOOM_MAX = 500;
export const ZOOM_STEP = 10;

// The transform after zooming from `current` to `percent` percent about (x, y): that point stays
// where it is.
export function zoomAbout(vt: Viewport, current: number, percent: number, x: number, y: number): Viewport {
  const k = percent / current;
  return [vt[0] * k, vt[1], vt[2], vt[3] * k, x - (x - vt[4]) * k, y - (y - vt[5]) * k];
}

export const zoomInPercent = (current: number): number => Math.min(current + ZOOM_STEP, ZOOM_MAX);
export const zoomOutPercent = (current: number): number => Math.max(current - ZOOM_STEP, ZOOM_MIN);
