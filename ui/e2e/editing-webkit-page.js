// Page steps of the desktop editing run (tests/suites/43-desktop-editing.sh): in the real
// program's WebKitGTK page a photo opened from the File menu is edited from the program's own
// controls (a paint mask painted from its card with the options bar's brush size and no
// whole-layer work, a rectangle drawn on the photo, the first history entry), and after the
// window was made smaller the view still shows the photo whole and round.
// The page's state is only read. `step` and `arg` come from the smoke module.

const api = () => window.__QS_CANVAS_API__;
const image = () => api()?.getObjects().find((o) => o.type === 'image') ?? null;
const tool = () => document.querySelector('[data-testid="tool-rail"] [aria-pressed="true"]')?.getAttribute('data-tool') ?? null;
const button = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text) ?? null;

// A copy of what the image layer shows, in image pixels.
function shownCopy() {
  const el = image()._renderCanvas ?? image().getElement();
  const c = document.createElement('canvas');
  c.width = el.width;
  c.height = el.height;
  c.getContext('2d').drawImage(el, 0, 0);
  return c;
}

function shown(x, y) {
  return Array.from(shownCopy().getContext('2d').getImageData(x, y, 1, 1).data);
}

// A checksum of everything the image layer shows.
function shownSum() {
  const c = shownCopy();
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i++) h = (h * 31 + d[i]) | 0;
  return `${c.width}x${c.height}:${h}`;
}

// The pointer on the document canvas at image pixel (x, y), as the window system sends it.
function pointAt(x, y) {
  const o = image();
  const fc = api().getCanvas();
  const vt = fc.viewportTransform;
  return { x: (o.left + x * o.scaleX) * vt[0] + vt[4], y: (o.top + y * o.scaleY) * vt[3] + vt[5] };
}
function mouse(type, p) {
  const el = api().getCanvas().upperCanvasEl;
  const r = el.getBoundingClientRect();
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: r.left + p.x, clientY: r.top + p.y, button: 0, buttons: type === 'mouseup' ? 0 : 1 });
  Object.defineProperty(e, 'which', { get: () => 1 });
  el.dispatchEvent(e);
}
async function drag(from, to) {
  mouse('mousedown', from);
  for (let i = 1; i <= 8; i++) mouse('mousemove', { x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 });
  mouse('mouseup', to);
  await sleep(100);
}

// A range input moved by the pointer to `value` and released.
function slide(input, value) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(value));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
}

// Counts every upload, read-back or copy of as many pixels as the image layer has until `stop()`.
function countWholeLayerWork() {
  const area = image().width * image().height;
  const log = [];
  const undo = [];
  const size = (s) => [s?.naturalWidth || s?.width || 0, s?.naturalHeight || s?.height || 0];
  const wrap = (proto, name, dims) => {
    const f = proto[name];
    proto[name] = function (...a) {
      const [w, h] = dims(a);
      if (w * h >= area) log.push(`${name} ${w}x${h}`);
      return f.apply(this, a);
    };
    undo.push(() => (proto[name] = f));
  };
  const gl = WebGL2RenderingContext.prototype;
  wrap(gl, 'texImage2D', (a) => (a.length === 6 ? size(a[5]) : [a[3], a[4]]));
  wrap(gl, 'texSubImage2D', (a) => (a.length === 7 ? size(a[6]) : [a[4], a[5]]));
  wrap(gl, 'readPixels', (a) => [a[2], a[3]]);
  const g2 = CanvasRenderingContext2D.prototype;
  wrap(g2, 'getImageData', (a) => [a[2], a[3]]);
  wrap(g2, 'putImageData', (a) => (a.length >= 7 ? [a[5], a[6]] : [a[0].width, a[0].height]));
  wrap(g2, 'drawImage', (a) => (a.length === 9 ? [a[3], a[4]] : size(a[0])));
  return { log, stop: () => undo.forEach((u) => u()) };
}

function discChecks(prefix) {
  const b = redDiscBox();
  const detail = JSON.stringify(b);
  return [
    check(`${prefix}-canvas-fills-pane`, b.cssW === b.w && b.cssH === b.h && Math.abs(b.w - b.paneW) <= 1 && Math.abs(b.h - b.paneH) <= 1, detail),
    check(`${prefix}-one-scale`, b.vt[0] === b.vt[3], detail),
    check(`${prefix}-disc-whole`, b.x0 > 0 && b.y0 > 0 && b.x1 < b.w - 1 && b.y1 < b.h - 1, detail),
    check(`${prefix}-disc-round`, Math.abs(b.x1 - b.x0 - (b.y1 - b.y0)) <= 2, detail),
  ];
}

const steps = {
  async ready() {
    return document.getElementById('qs-app-root') && api() ? 'yes' : 'no';
  },

  async openMenu() {
    document.querySelector('[data-testid="file-menu"]').click();
    await sleep(200);
    const item = [...document.querySelectorAll('.qs-file-popup [role="menuitem"]')].find((b) => /^Open/.test(b.textContent.trim()));
    if (!item) return 'FAIL open-menu: no Open entry';
    item.click();
    return 'PASS open-menu';
  },

  async script() {
    const lines = [];
    const opened = await until(() => image()?._renderCanvas && document.querySelectorAll('[data-testid="layer-row"], [data-tab-id]').length > 0, 30000);
    lines.push(check('photo-opened', !!opened, 'no image layer'));
    if (!opened) return lines.join('\n');
    await sleep(1000);
    const openedSum = shownSum();
    lines.push(...discChecks('opened'));

    // A paint mask from its card: Paint, a drag, Stop, Undo.
    document.querySelector('[data-tab-id="adjust"]').click();
    await sleep(300);
    [...document.querySelectorAll('.qs-section-head')].find((b) => b.querySelector('.qs-section-title')?.textContent === 'Local Adjustments')?.click();
    await sleep(200);
    button(document, 'Add Paint Mask')?.click();
    const card = await until(() => document.querySelector('[data-testid="mask-card"]'), 5000);
    lines.push(check('mask-card', !!card, 'no mask card'));
    if (!card) return lines.join('\n');
    const exposure = [...card.querySelectorAll('input[type="range"]')].find((i) => /Exposure/.test(i.getAttribute('aria-label') ?? ''));
    slide(exposure, 3);
    await sleep(300);
    button(card, 'Paint').click();
    await sleep(200);
    const status = () => document.querySelector('[data-testid="status-bar"]')?.textContent ?? '';
    lines.push(check('paint-tool', /Paint mask/.test(status()) && !!button(card, 'Stop'), status()));
    // The mask brush takes the options bar's size, in screen pixels.
    const size = document.querySelector('[data-testid="tool-options"] input[type="range"]');
    lines.push(check('paint-size-control', !!size, document.querySelector('[data-testid="tool-options"]')?.outerHTML));
    if (size) slide(size, 12);
    await sleep(200);
    const before = shown(100, 100);
    const column = () => {
      const c = shownCopy();
      return Array.from(c.getContext('2d').getImageData(120, 0, 1, c.height).data).filter((_, i) => i % 4 === 0);
    };
    const columnBefore = column();
    const work = countWholeLayerWork();
    await drag(pointAt(60, 100), pointAt(200, 100));
    await sleep(600);
    work.stop();
    lines.push(check('paint-no-whole-layer-work', work.log.length === 0, work.log.slice(0, 6).join(', ')));
    const changed = column().map((v, y) => (v !== columnBefore[y] ? y : -1)).filter((y) => y >= 0);
    const band = changed.length ? changed[changed.length - 1] - changed[0] + 1 : 0;
    lines.push(check('paint-band-follows-size', Math.abs(band - 24 / image().scaleX) <= 3, `band ${band}, scale ${image().scaleX}`));
    const under = shown(120, 100);
    lines.push(check('paint-under-stroke', under[0] > before[0] + 60, `${JSON.stringify(under)} from ${JSON.stringify(before)}`));
    lines.push(check('paint-outside-stroke', JSON.stringify(shown(120, 30)) === JSON.stringify(before), JSON.stringify(shown(120, 30))));
    button(card, 'Stop').click();
    await sleep(200);
    lines.push(check('paint-stop', tool() === 'select', `tool ${tool()}`));
    document.querySelector('[data-testid="topbar"] button[title^="Undo"], button[title^="Undo"]').click();
    await sleep(800);
    lines.push(check('paint-undone', JSON.stringify(shown(120, 100)) === JSON.stringify(before), JSON.stringify(shown(120, 100))));

    // A rectangle dragged on the photo: the photo stays where it is.
    const place = [image().left, image().top];
    document.querySelector('[data-testid="tool-rail"] [data-tool="rect"]').click();
    await sleep(200);
    const a = pointAt(300, 80);
    await drag(a, { x: a.x + 80, y: a.y + 50 });
    await sleep(300);
    const objs = api().getObjects();
    const rect = objs.find((o) => o.type === 'rect');
    const zoom = api().getCanvas().viewportTransform[0];
    lines.push(check('shape-on-photo', !!rect && Math.abs(rect.width * zoom - 80) <= 1 && Math.abs(rect.height * zoom - 50) <= 1, JSON.stringify(objs.map((o) => [o.type, o.width, o.height]))));
    lines.push(check('photo-stays', image().left === place[0] && image().top === place[1], `${[image().left, image().top]} from ${place}`));
    document.querySelector('[data-testid="tool-rail"] [data-tool="select"]').click();
    await sleep(600);
    const editedSum = shownSum();

    // The first history entry is the photo as opened; redo brings the edits back.
    document.querySelector('[data-tab-id="history"]').click();
    const first = await until(() => document.querySelector('[data-testid="history-entry"]'), 3000);
    lines.push(check('history-first-initial', !!first && /^1\s*Initial/.test(first.textContent), first?.textContent));
    first?.click();
    const back = await until(() => api().getObjects().length === 1 && image()?._renderCanvas, 8000);
    await sleep(800);
    lines.push(check('history-initial-photo', !!back && shownSum() === openedSum, `${api().getObjects().length} objects`));
    const redo = document.querySelector('button[title^="Redo"]');
    for (let i = 0; i < 20 && !redo.disabled; i++) {
      redo.click();
      await sleep(300);
    }
    await sleep(800);
    lines.push(check('history-redo-exact', api().getObjects().some((o) => o.type === 'rect') && shownSum() === editedSum, shownSum()));
    return lines.join('\n');
  },

  async resized() {
    return discChecks('resized').join('\n');
  },

  async exit() {
    await sleep(500);
    const direct = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Exit Without Saving');
    if (direct) {
      direct.click();
      return 'INFO exit guard answered';
    }
    await window.webkit.messageHandlers.orvelo.postMessage({ cmd: 'plugin:window|destroy', args: JSON.stringify({ label: 'main' }) });
    return 'INFO no exit guard: window destroyed';
  },
};

return await steps[step]();
