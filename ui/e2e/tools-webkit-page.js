// Page steps of the desktop tools run (tests/suites/35-desktop-tools.sh): in the real program's
// WebKitGTK page, the layer filter program's own WebGL2 context (or the fallback chain) filters a
// layer, and a brush stroke drawn with pointer events lands on the canvas.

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

function mouse(el, type, x, y) {
  const r = el.getBoundingClientRect();
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: r.left + x, clientY: r.top + y, button: 0, buttons: type === 'mouseup' ? 0 : 1 });
  // fabric tells the main button by `which`, which synthetic events do not set everywhere.
  Object.defineProperty(e, 'which', { get: () => 1 });
  el.dispatchEvent(e);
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
    } finally {
      console.warn = warn;
      m.unmount();
    }
    return lines.join('\n');
  },
};

return await steps[step]();
