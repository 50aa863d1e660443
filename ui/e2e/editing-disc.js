// The red disc of a photo as pane 0's document canvas shows it, read in the page: its bounds on
// the fabric canvas, the canvas' backing and CSS sizes, its pane's size and the view transform.
// The same in headless Chromium against the dev host (ui/e2e/editing.test.mjs) and in the desktop
// window (tests/suites/43-desktop-editing.sh, before ui/e2e/editing-webkit-page.js).

// eslint-disable-next-line no-unused-vars
function redDiscBox() {
  const fc = window.__QS_CANVAS_API__.getCanvas();
  fc.renderAll();
  const el = fc.lowerCanvasEl;
  const d = el.getContext('2d').getImageData(0, 0, el.width, el.height).data;
  let [x0, y0, x1, y1] = [Infinity, Infinity, -1, -1];
  for (let y = 0; y < el.height; y++)
    for (let x = 0; x < el.width; x++) {
      const i = (y * el.width + x) * 4;
      if (d[i] > 180 && d[i + 1] < 80 && d[i + 2] < 80) {
        x0 = Math.min(x0, x);
        x1 = Math.max(x1, x);
        y0 = Math.min(y0, y);
        y1 = Math.max(y1, y);
      }
    }
  const pane = el.closest('.qs-canvas-container').getBoundingClientRect();
  return { x0, y0, x1, y1, w: el.width, h: el.height, cssW: el.clientWidth, cssH: el.clientHeight, paneW: Math.round(pane.width), paneH: Math.round(pane.height), vt: fc.viewportTransform };
}
