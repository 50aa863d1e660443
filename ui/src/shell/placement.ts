// Keeps a popup of the given size inside the window, `margin` pixels from its edges.
export function placeInside(x: number, y: number, width: number, height: number, winWidth: number, winHeight: number, margin = 8): { x: number; y: number } {
  return {
    x: Math.max(margin, Math.min(x, winWidth - width - margin)),
    y: Math.max(margin, Math.min(y, winHeight - height - margin)),
  };
}
