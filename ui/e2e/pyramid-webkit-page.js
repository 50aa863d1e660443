// Page steps of the desktop run with two photos (tests/suites/36-desktop-inspector.sh): inside the
// real program's WebKitGTK page a 6000 x 4000 photo opened from the File menu (a tile pyramid) is
// developed from the Adjust tab and exported at full resolution, then a small photo opened after
// it is developed and exported as its own image. The module answers the open and save dialogs;
// the suite checks the written files. `step` and `arg` come from the smoke module.

const api = () => window.__QS_CANVAS_API__;
const tabCount = () => document.querySelectorAll('[data-testid="tab-strip"] [role="tab"]').length;
const image = () => api()?.getObjects().find((o) => o.type === 'image') ?? null;
const near = (a, b, tol) => !!a && b.every((v, i) => Math.abs(a[i] - v) <= tol);

// What the pane's WebGL view shows at a fraction of its size.
function screenPixel(fx, fy) {
  const gl = document.querySelector('.qs-canvas-webgl');
  if (!gl || !gl.width) return null;
  const c = document.createElement('canvas');
  c.width = gl.width;
  c.height = gl.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(gl, 0, 0);
  return Array.from(ctx.getImageData(Math.floor(gl.width * fx), Math.floor(gl.height * fy), 1, 1).data);
}

// The centre of the image layer as the canvas shows it.
function shownPixel() {
  const el = image()?.getElement?.();
  if (!el) return null;
  const c = document.createElement('canvas');
  c.width = el.naturalWidth || el.width;
  c.height = el.naturalHeight || el.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(el, 0, 0);
  return Array.from(ctx.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data.slice(0, 3));
}

// A range input moved by the pointer to `value` and released.
function slide(testId, value) {
  const input = document.querySelector(`[data-testid="${testId}"] input[type="range"]`);
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(value));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  return true;
}

async function openAdjust() {
  document.querySelector('[data-tab-id="adjust"]')?.click();
  return !!(await until(() => document.querySelector('[data-testid="adjust-tab"]'), 5000));
}

// Through the Export button and the dialog's JPG choice; the module answers the save dialog.
async function exportJpeg() {
  document.querySelector('.qs-export-btn').click();
  const dialog = await until(() => document.querySelector('[data-testid="export-dialog"]'), 5000);
  if (!dialog) return 'no export dialog';
  document.querySelector('[data-testid="export-format-jpg"]')?.click();
  await sleep(200);
  document.querySelector('[data-testid="export-submit"]').click();
  await until(() => !document.querySelector('[data-testid="export-dialog"]') || document.querySelector('[data-testid="export-error"]'), 90000);
  const error = document.querySelector('[data-testid="export-error"]');
  if (error) return error.textContent;
  return document.querySelector('[data-testid="export-dialog"]') ? 'the dialog stayed open' : '';
}

// Alerts (the export's report) would block the page.
window.alert = (text) => console.log('[alert]', text);

const steps = {
  async ready() {
    return document.getElementById('qs-app-root') && api() ? 'yes' : 'no';
  },

  async openMenu() {
    document.querySelector('[data-testid="file-menu"]').click();
    await sleep(200);
    const item = [...document.querySelectorAll('[role="menuitem"]')].find((b) => /^Open/.test(b.textContent.trim()));
    if (!item) return 'FAIL open-menu: no entry';
    item.click();
    return 'PASS open-menu';
  },

  async large() {
    const lines = [];
    const opened = await until(() => tabCount() === 1 && api()?.isPyramidMode() && screenPixel(0.5, 0.3)?.[3] === 255, 60000);
    lines.push(check('large-opened-as-pyramid', !!opened, `${tabCount()} tabs, pyramid ${api()?.isPyramidMode()}`));
    if (!opened) return lines.join('\n');
    const adjust = await openAdjust();
    lines.push(check('large-adjust-shown', adjust, document.querySelector('.qs-inspector-body')?.textContent.slice(0, 80)));
    if (!adjust) return lines.join('\n');
    const pyramidHistogram = await until(() => /Pyramid/.test(document.querySelector('[data-testid="histogram"]')?.textContent ?? ''), 5000);
    lines.push(check('large-histogram-pyramid', !!pyramidHistogram, document.querySelector('[data-testid="histogram"]')?.textContent));
    const before = screenPixel(0.5, 0.3);
    slide('adjust-exposure', 1);
    const brighter = await until(() => near(screenPixel(0.5, 0.3), [200, 220, 240], 10), 10000);
    lines.push(check('large-exposure-shown', !!brighter, `${before} then ${screenPixel(0.5, 0.3)}`));
    lines.push(`INFO large view ${screenPixel(0.5, 0.3)}`);
    const failed = await exportJpeg();
    lines.push(check('large-exported', failed === '', failed));
    return lines.join('\n');
  },

  async small() {
    const lines = [];
    const opened = await until(() => tabCount() === 2 && image() && shownPixel(), 30000);
    lines.push(check('small-own-image', !!opened && api().isPyramidMode() === false, `${tabCount()} tabs, pyramid ${api()?.isPyramidMode()}`));
    if (!opened) return lines.join('\n');
    const adjust = await openAdjust();
    lines.push(check('small-adjust-shown', adjust, document.querySelector('.qs-inspector-body')?.textContent.slice(0, 80)));
    if (!adjust) return lines.join('\n');
    slide('adjust-exposure', 0.5);
    const brighter = await until(() => near(shownPixel(), [85, 170, 255], 8), 10000);
    lines.push(check('small-exposure-shown', !!brighter, String(shownPixel())));
    await sleep(1500);
    const histogram = document.querySelector('[data-testid="histogram"]');
    lines.push(check('small-histogram-own', histogram?.getAttribute('data-mode') === 'canvas' && !/Pyramid/.test(histogram.textContent), histogram?.textContent));
    const failed = await exportJpeg();
    lines.push(check('small-exported', failed === '', failed));
    return lines.join('\n');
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
