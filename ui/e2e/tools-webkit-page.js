// Page steps of the desktop tools run (tests/suites/35-desktop-tools.sh): in the real program's
// WebKitGTK page, the layer filter program's own WebGL2 context (or the fallback chain) filters a
// layer (steps with masks giving the bytes of a fresh run), a brush stroke drawn with pointer events lands on the canvas, an eraser stroke on a
// layer larger than it is shown shows at once, zoomed out and zoomed in, a clone whose source
// reaches past the layer's corner keeps it opaque, a fast eraser stroke leaves no gaps, and the
// press and release of a later stroke handle what it covers, not the layer.

function solid(w, h, rgb) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  g.fillStyle = `rgb(${rgb.join(',')})`;
  g.fillRect(0, 0, w, h);
  return c;
}

function pixelOf(el, x, y) {
  const c = document.createElement('canvas');
  c.width = el.width;
  c.height = el.height;
  const g = c.getContext('2d');
  g.drawImage(el, 0, 0);
  return Array.from(g.getImageData(x, y, 1, 1).data);
}

function mouse(el, type, x, y, altKey = false) {
  const r = el.getBoundingClientRect();
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: r.left + x, clientY: r.top + y, button: 0, buttons: type === 'mouseup' ? 0 : 1, altKey });
  // fabric tells the main button by `which`, which synthetic events do not set everywhere.
  Object.defineProperty(e, 'which', { get: () => 1 });
  el.dispatchEvent(e);
}

// Pixels that 2D canvases read, write and copy and bitmaps take while a press and a release of a
// stroke through `points` are handled (their microtasks included).
async function countedStroke(el, points) {
  const P = CanvasRenderingContext2D.prototype;
  const saved = { getImageData: P.getImageData, putImageData: P.putImageData, drawImage: P.drawImage, bitmap: window.createImageBitmap };
  const n = { down: 0, up: 0 };
  let phase = null;
  const add = (v) => phase && v > 0 && (n[phase] += v);
  const size = (s) => (s.naturalWidth || s.width || 0) * (s.naturalHeight || s.height || 0);
  P.getImageData = function (x, y, w, h, ...r) {
    add(Math.abs(w * h));
    return saved.getImageData.call(this, x, y, w, h, ...r);
  };
  P.putImageData = function (img, ...r) {
    add(r.length >= 6 ? Math.abs(r[4] * r[5]) : img.width * img.height);
    return saved.putImageData.call(this, img, ...r);
  };
  P.drawImage = function (src, ...a) {
    add(a.length === 2 ? size(src) : a.length === 4 ? Math.abs(a[2] * a[3]) : Math.abs(a[6] * a[7]));
    return saved.drawImage.call(this, src, ...a);
  };
  window.createImageBitmap = function (src, ...a) {
    add(a.length >= 4 ? Math.abs(a[2] * a[3]) : size(src));
    return saved.bitmap.call(window, src, ...a);
  };
  const during = async (p, fn) => {
    phase = p;
    fn();
    for (let i = 0; i < 5; i++) await null;
    phase = null;
  };
  try {
    await during('down', () => mouse(el, 'mousedown', ...points[0]));
    for (const q of points.slice(1)) mouse(el, 'mousemove', ...q);
    await during('up', () => mouse(el, 'mouseup', ...points[points.length - 1]));
    await sleep(400);
  } finally {
    Object.assign(P, { getImageData: saved.getImageData, putImageData: saved.putImageData, drawImage: saved.drawImage });
    window.createImageBitmap = saved.bitmap;
  }
  return n;
}

// Steps of a blurred layer with masks reuse what stays from one step to the next (the blurred
// source, the masks' weights): the bytes are those of a run that starts afresh.
async function filterStepsMatchFresh(api, T) {
  const w = 320;
  const h = 200;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const px = g.createImageData(w, h);
  for (let i = 0; i < w * h; i++) px.data.set([(i % w) * 7 % 256, Math.floor(i / w) * 5 % 256, (i % w + Math.floor(i / w)) % 256, 255], i * 4);
  g.putImageData(px, 0, 0);
  const o = await api.addImage(c, { preserveSize: true });
  await sleep(300);
  api.registerAiMaskRuntime(o.id, 'ai1', new Uint8Array(w * h).map((_, i) => (i % w < w / 2 ? 255 : 0)), w, h);
  const adj = { exposure: 0.7, temperature: 30, tint: -10, contrast: 0.2, saturation: 0.1 };
  const masks = [
    { id: 'ai1', type: 'ai', enabled: true, invert: false, feather: 0.15, source: 'background', adjustments: adj },
    { id: 'l1', type: 'linear', enabled: true, invert: false, feather: 0.3, startX: 0.1, startY: 0.5, endX: 0.9, endY: 0.5, adjustments: adj },
    { id: 'r1', type: 'radial', enabled: true, invert: true, feather: 0.3, centerX: 0.4, centerY: 0.5, radiusX: 0.3, radiusY: 0.2, adjustments: adj },
  ];
  const params = (b) => ({ brightness: b, contrast: 0.1, saturation: 0.1, blur: 0.1, grayscale: false, sepia: false, invert: false, masks });
  const read = () => new Uint8Array(o._renderCanvas.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, w, h).data);
  for (let i = 1; i <= 4; i++) api.applyFilters(o, params(i * 0.01));
  const kept = read();
  T.webglFilter.reset(false);
  api.applyFilters(o, params(0.04));
  const fresh = read();
  let differ = 0;
  for (let i = 0; i < kept.length; i++) if (kept[i] !== fresh[i]) differ++;
  api.getCanvas().remove(o);
  return check('filter-steps-match-fresh', differ === 0, `${differ} bytes differ from a fresh run`);
}

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const T = window.__qsCanvasTest;
    const lines = [];
    const warnings = [];
    const warn = console.warn;
    console.warn = (...a) => {
      warnings.push(a.map(String).join(' '));
      warn.apply(console, a);
    };
    const m = await T.mountCanvas('tools', { width: 400, height: 300 });
    try {
      const api = m.api;
      const img = await api.addImage(solid(64, 64, [100, 100, 100]), { preserveSize: true });
      await sleep(400);
      const program = T.webglFilter.available();
      const fallbackLogged = warnings.some((w) => w.includes('[B4 WebGLFilter] WebGL2 not supported, falling back to Fabric'));
      lines.push(check('filter-context', program || fallbackLogged, 'neither a filter context nor the fallback line'));
      lines.push(`INFO filter program ${program ? 'WebGL2' : 'fallback'}`);
      api.applyFilters(img, { brightness: 0.2, contrast: 0, saturation: 0, blur: 0, grayscale: false, sepia: false, invert: false, masks: [] });
      await sleep(500);
      const v = pixelOf(img._renderCanvas, 32, 32);
      lines.push(check('filter-brightness', Math.abs(v[0] - 151) <= 2, JSON.stringify(v)));
      if (program) lines.push(await filterStepsMatchFresh(api, T));

      await m.setProps({ tool: 'brush', brushColor: '#ff0000', brushSize: 10 });
      const fc = api.getCanvas();
      const upper = fc.upperCanvasEl;
      mouse(upper, 'mousedown', 40, 250);
      for (let x = 40; x <= 200; x += 10) mouse(upper, 'mousemove', x, 250);
      mouse(upper, 'mouseup', 200, 250);
      await sleep(300);
      const paths = api.getObjects().filter((o) => o.type === 'path');
      lines.push(check('brush-path', paths.length === 1, `${paths.length} paths`));
      fc.renderAll();
      const px = fc.lowerCanvasEl.getContext('2d').getImageData(Math.round(120 * fc.getRetinaScaling()), Math.round(250 * fc.getRetinaScaling()), 1, 1).data;
      lines.push(check('brush-on-canvas', px[0] > 200 && px[1] < 60 && px[3] > 200, JSON.stringify(Array.from(px))));

      // A 1500 x 1000 layer at its own size, the view at 20%: left half green, right half blue.
      for (const o of api.getObjects().slice()) fc.remove(o);
      const big = document.createElement('canvas');
      big.width = 1500;
      big.height = 1000;
      const bg = big.getContext('2d');
      bg.fillStyle = 'rgb(20,120,40)';
      bg.fillRect(0, 0, 750, 1000);
      bg.fillStyle = 'rgb(150,200,250)';
      bg.fillRect(750, 0, 750, 1000);
      const layer = await api.addImage(big, { preserveSize: true });
      await sleep(400);
      api.setZoom(20, 200, 150);
      await m.setProps({ tool: 'eraser', brushSize: 60 });
      await sleep(100);
      const k = fc.getRetinaScaling();
      const vt = () => fc.viewportTransform;
      const at = (x, y) => [(layer.left + x) * vt()[0] + vt()[4], (layer.top + y) * vt()[3] + vt()[5]];
      const shownAt = ([x, y]) => Array.from(fc.lowerCanvasEl.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data);
      const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 4);
      mouse(upper, 'mousedown', ...at(200, 400));
      for (let x = 220; x <= 400; x += 20) mouse(upper, 'mousemove', ...at(x, 400));
      fc.renderAll();
      const during = shownAt(at(300, 400));
      mouse(upper, 'mouseup', ...at(400, 400));
      await sleep(300);
      fc.renderAll();
      const away = shownAt(at(300, 700));
      lines.push(check('large-layer-stroke-shown', near(during, [255, 255, 255, 255]) && near(away, [20, 120, 40, 255]), JSON.stringify({ during, away })));
      api.setZoom(150, ...at(300, 400));
      await sleep(100);
      fc.renderAll();
      const stroke = shownAt(at(300, 400));
      const below = shownAt(at(300, 480));
      lines.push(check('large-layer-zoomed-in', near(stroke, [255, 255, 255, 255]) && near(below, [20, 120, 40, 255]), JSON.stringify({ stroke, below })));

      // A clone whose source disc reaches past the layer's corner keeps the layer opaque.
      api.setZoom(20, 200, 150);
      await m.setProps({ tool: 'stamp', brushSize: 20 });
      await sleep(100);
      mouse(upper, 'mousedown', ...at(10, 10), true);
      mouse(upper, 'mouseup', ...at(10, 10), true);
      mouse(upper, 'mousedown', ...at(600, 500));
      mouse(upper, 'mousemove', ...at(602, 500));
      mouse(upper, 'mouseup', ...at(602, 500));
      await sleep(400);
      const offSource = pixelOf(layer._renderCanvas, 588, 488);
      const kept = pixelOf(layer._qsOriginalElement, 588, 488);
      lines.push(check('clone-edge-opaque', offSource[3] === 255 && kept[3] === 255 && near(offSource, [20, 120, 40, 255]), JSON.stringify({ offSource, kept })));

      // Two pointer events far apart: the eraser covers the path between them.
      await m.setProps({ tool: 'eraser', brushSize: 20 });
      await sleep(100);
      mouse(upper, 'mousedown', ...at(100, 850));
      mouse(upper, 'mousemove', ...at(600, 850));
      mouse(upper, 'mouseup', ...at(600, 850));
      await sleep(400);
      const between = [200, 350, 500].map((x) => pixelOf(layer._renderCanvas, x, 850));
      lines.push(check('eraser-path-covered', between.every((p) => near(p, [255, 255, 255, 255])), JSON.stringify(between)));

      // Another stroke on the layer: its press and its release read, write and copy what the
      // stroke covers (the pixels 2D canvases and bitmaps handle), not the layer.
      await sleep(400);
      const handled = await countedStroke(upper, [at(300, 150), at(500, 170), at(700, 190)]);
      const small = (n) => n < (1500 * 1000) / 10;
      const erased = pixelOf(layer._qsOriginalElement, 500, 170);
      lines.push(check('stroke-press-release-local', small(handled.down) && small(handled.up) && near(erased, [255, 255, 255, 255]), JSON.stringify({ ...handled, erased })));
    } finally {
      console.warn = warn;
      m.unmount();
    }
    return lines.join('\n');
  },
};

return await steps[step]();
