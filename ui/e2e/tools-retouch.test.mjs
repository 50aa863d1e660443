// Retouching, painting masks and cropping a real-size photo in headless Chromium against the dev
// host, from the program's own controls: photos opened from the File menu (4000 x 3000 JPEGs, the largest
// common camera size that still opens as an image layer, which the retouch tools need; larger
// ones open as a tile pyramid), the tool rail, Alt-click for a clone source, the crop bar, the
// mask cards and the inspector sliders from the keyboard. The page's state is only read.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor as waitUntil } from './shell-host.mjs';

let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'retouch');
    mkdirSync(dir, { recursive: true });
  },
});

const waitFor = (check, ms = 30000) => waitUntil(check, ms);

// A camera-like JPEG (4000 x 3000 unless said): a smooth two-colour gradient (ImageMagick) with
// an EXIF block (exiftool), made once per name.
function jpeg(name, from, to, size = '4000x3000') {
  const file = path.join(dir, name);
  if (!existsSync(file)) {
    execFileSync('convert', ['-size', size, `gradient:${from}-${to}`, '-quality', '92', file]);
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Orvelo Test', '-Model=Gradient', file]);
  }
  return file;
}

// Runs in the page: reads the active document, never changes it.
function installReaders() {
  const api = () => window.__QS_CANVAS_API__;
  const read = (el, x, y, w, h) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.drawImage(el, x, y, w, h, 0, 0, w, h);
    return Array.from(g.getImageData(0, 0, w, h).data);
  };
  window.__rt = {
    image: () => api()?.getObjects().find((o) => o.type === 'image') ?? null,
    objects: () => api().getObjects().map((o) => ({ type: o.type, left: o.left, top: o.top })),
    place() {
      const o = this.image();
      return { left: o.left, top: o.top, scaleX: o.scaleX, scaleY: o.scaleY, w: o.width, h: o.height, id: o.id };
    },
    // What the image layer shows (its render canvas) and its source, in image pixels.
    shown(x, y, w = 1, h = 1) {
      const o = this.image();
      return read(o._renderCanvas ?? o.getElement(), x, y, w, h);
    },
    source(x, y, w = 1, h = 1) {
      const o = this.image();
      return read(o._qsOriginalElement ?? o.getElement(), x, y, w, h);
    },
    // The page point of image pixel (x, y), and the image pixel under a canvas point.
    screen(x, y) {
      const o = this.image();
      const fc = api().getCanvas();
      const r = fc.upperCanvasEl.getBoundingClientRect();
      const vt = fc.viewportTransform;
      return { x: r.left + (o.left + x * o.scaleX) * vt[0] + vt[4], y: r.top + (o.top + y * o.scaleY) * vt[3] + vt[5] };
    },
    pixelAtCanvas(cx, cy) {
      const o = this.image();
      return [Math.floor((cx - o.left) / o.scaleX), Math.floor((cy - o.top) / o.scaleY)];
    },
    frame() {
      const f = api().getCanvas().getObjects().find((o) => o._qsCropFrame);
      return f ? { left: f.left, top: f.top, width: f.width * f.scaleX, height: f.height * f.scaleY } : null;
    },
    tool: () => window.__qsTest.stores.shell.getState().activeTool,
    history: () => window.__qsTest.stores.params.getState().history.map((e) => e.label),
    activeTypes: () => {
      const a = api().getCanvas().getActiveObject();
      return !a ? [] : a.type === 'activeSelection' ? a.getObjects().map((o) => o.type) : [a.type];
    },
  };
}

async function openFile(page, file, width = 4000) {
  const before = await page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.length);
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
  await waitFor(() =>
    page.evaluate(([n, w]) => window.__qsTest.stores.tabs.getState().tabs.length > n && !!window.__rt.image()?._renderCanvas && window.__rt.image().width === w, [before, width]),
  );
  await page.waitForTimeout(600);
}

async function withPhotos(files, fn, width = 4000) {
  await host.reset();
  const shell = await openShell(browser, host);
  const { page } = shell;
  page.on('dialog', (d) => d.dismiss());
  try {
    await page.evaluate(installReaders);
    for (const f of files) await openFile(page, f, width);
    await fn(shell);
  } finally {
    await shell.context.close();
  }
}

const ev = (page, fn, arg) => page.evaluate(fn, arg);
const at = (page, x, y) => ev(page, ([x, y]) => window.__rt.screen(x, y), [x, y]);
const shown = (page, x, y, w, h) => ev(page, ([x, y, w, h]) => window.__rt.shown(x, y, w, h), [x, y, w, h]);
const source = (page, x, y, w, h) => ev(page, ([x, y, w, h]) => window.__rt.source(x, y, w, h), [x, y, w, h]);
async function drag(page, points, { steps = 6, settle = 150 } = {}) {
  await page.mouse.move(points[0].x, points[0].y);
  await page.mouse.down();
  for (const p of points.slice(1)) await page.mouse.move(p.x, p.y, { steps });
  await page.mouse.up();
  await page.waitForTimeout(settle);
}
async function altClick(page, p) {
  await page.keyboard.down('Alt');
  await page.mouse.click(p.x, p.y);
  await page.keyboard.up('Alt');
  await page.waitForTimeout(100);
}
// Choosing a tool can show or hide the tool options bar, which moves the canvas: points are
// taken after it settles.
async function toolButton(page, id) {
  await page.locator(`[data-testid="tool-rail"] [data-tool="${id}"]`).click();
  await page.waitForTimeout(150);
}
const tabButton = (page, name) => page.locator('[data-testid="tab-strip"] [role="tab"]', { hasText: name });
// The brush size of the tool options to its largest (50) from the keyboard.
async function largestBrush(page) {
  await page.getByTestId('tool-options').getByRole('slider').first().focus();
  await page.keyboard.press('End');
}
const alphas = (px) => px.filter((_, i) => i % 4 === 3);

describe('clone stamp and healing brush', () => {
  test('a clone whose source reaches past the photo edge leaves the photo opaque where the source is missing', async () => {
    await withPhotos([jpeg('edge.jpg', 'rgb(220,120,40)', 'rgb(30,60,200)')], async ({ page, problems }) => {
      await toolButton(page, 'stamp');
      await largestBrush(page);
      const r = await ev(page, () => Math.max(8, 50 / (window.__rt.image().scaleX || 1)));
      // Source 10 px from the top-left corner: a good part of its disc lies off the photo.
      await altClick(page, await at(page, 10, 10));
      const A = [2000, 1500];
      // A target pixel whose source pixel lies off the photo, and one whose source is on it.
      const off = [Math.round(A[0] - 0.6 * r), Math.round(A[1] - 0.6 * r)];
      const on = [Math.round(A[0] + 0.5 * r), Math.round(A[1] + 0.5 * r)];
      const before = { off: await shown(page, ...off), src: await shown(page, 10 + on[0] - A[0], 10 + on[1] - A[1]) };
      await drag(page, [await at(page, ...A), await at(page, A[0] + 1, A[1])], { steps: 2, settle: 800 });
      const after = { shown: await shown(page, A[0] - r, A[1] - r, 2 * r, 2 * r), source: await source(page, A[0] - r, A[1] - r, 2 * r, 2 * r) };
      assert.ok(alphas(after.shown).every((a) => a === 255), 'what the layer shows stays opaque');
      assert.ok(alphas(after.source).every((a) => a === 255), 'the committed source (export, save, undo) stays opaque');
      assert.deepEqual(await shown(page, ...off), before.off, 'where the source is missing the photo is unchanged');
      const cloned = await shown(page, ...on);
      assert.ok(cloned.every((v, i) => Math.abs(v - before.src[i]) <= 2), `the source is copied where it exists: ${cloned} vs ${before.src}`);
      assert.match(await page.getByTestId('retouch-source').innerText(), /Clone source set/);
      assert.deepEqual(problems, []);
    });
  });

  test('a source set in another tab is not used here, nor after that tab is closed; the hint asks for a source again', async () => {
    const red = jpeg('red.jpg', 'rgb(230,20,20)', 'rgb(200,0,0)');
    const green = jpeg('green.jpg', 'rgb(20,160,40)', 'rgb(0,140,20)');
    await withPhotos([red], async ({ page, problems }) => {
      for (const t of ['stamp', 'healing']) {
        await toolButton(page, t);
        await altClick(page, await at(page, 2000, 1500));
      }
      await openFile(page, green);
      const isGreen = (px) => px[1] > 100 && px[0] < 80;
      for (const [t, closeRed] of [['stamp', false], ['healing', true]]) {
        if (closeRed) {
          await tabButton(page, 'red.jpg').hover();
          await tabButton(page, 'red.jpg').locator('.qs-tab-close').click();
          await waitFor(() => ev(page, () => window.__qsTest.stores.tabs.getState().tabs.length === 1));
          await page.waitForTimeout(400);
        }
        await toolButton(page, t);
        // The healing source of the closed tab is gone too: the tool bar asks for one.
        if (t === 'healing') assert.match(await page.getByTestId('retouch-source').innerText(), /No clone source set/);
        await drag(page, [await at(page, 1000, 800), await at(page, 1100, 800), await at(page, 1200, 850)], { settle: 800 });
        for (const [x, y] of [[1000, 800], [1100, 800], [1200, 850], [1150, 820]]) {
          const px = await shown(page, x, y);
          assert.ok(isGreen(px), `${t}: (${x}, ${y}) shows ${px}, not the other tab's red`);
        }
      }
      assert.deepEqual(problems, []);
    });
  });
});

describe('crop keeps the local masks on the picture', () => {
  test('a radial mask and a painted stroke show the same pixels after Apply as inside the frame before', async () => {
    await withPhotos([jpeg('masks.jpg', 'rgb(90,90,90)', 'rgb(110,110,110)')], async ({ page, problems }) => {
      // The brush at its largest (50: a paint radius of 25 image pixels), set on the brush tool.
      await toolButton(page, 'brush');
      await largestBrush(page);
      await toolButton(page, 'select');
      await page.waitForTimeout(300);
      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      const paint = page.getByTestId('mask-card').first();
      await paint.getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('Home');
      await page.getByRole('button', { name: 'Add Radial Mask' }).click();
      await page.getByTestId('mask-card').nth(1).getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('End');
      // A stroke along row 1450 from x 0 to 1000, across the radial mask's rim (x 200..470).
      await paint.getByRole('button', { name: 'Paint', exact: true }).click();
      await waitFor(() => ev(page, () => window.__rt.tool() === 'mask-paint'));
      await page.waitForTimeout(150);
      await drag(page, [await at(page, 0, 1450), await at(page, 1000, 1450)], { settle: 800 });
      await paint.getByRole('button', { name: 'Stop' }).click();
      await toolButton(page, 'crop');
      const f = await ev(page, () => window.__rt.frame());
      assert.ok(f, 'the crop frame is up');
      const scr = (cx, cy) =>
        ev(page, ([cx, cy]) => {
          const fc = window.__QS_CANVAS_API__.getCanvas();
          const r = fc.upperCanvasEl.getBoundingClientRect();
          const vt = fc.viewportTransform;
          return { x: r.left + cx * vt[0] + vt[4], y: r.top + cy * vt[3] + vt[5] };
        }, [cx, cy]);
      // The frame dragged by its middle to centre on image pixel (1000, 1450): its left edge near
      // the photo's, the stroke and the mask's rim inside.
      const place = await ev(page, () => window.__rt.place());
      const to = { x: place.left + 1000 * place.scaleX, y: place.top + 1450 * place.scaleY };
      await drag(page, [await scr(f.left + f.width / 2, f.top + f.height / 2), await scr(to.x, to.y)], { settle: 300 });
      const box = await ev(page, () => window.__rt.frame());
      assert.ok(box.left > place.left && box.top > place.top, `the frame lies on the photo: ${JSON.stringify([box, place])}`);
      // A grid of canvas points inside the frame, and points on the stroke's row.
      const points = [];
      for (let i = 1; i <= 9; i++) for (let j = 1; j <= 9; j++) points.push([box.left + (box.width * i) / 10, box.top + (box.height * j) / 10]);
      const strokeY = place.top + 1450 * place.scaleY;
      for (let i = 1; i <= 5; i++) points.push([box.left + (box.width * i) / 10, strokeY]);
      // At each point: what the layer shows and the paint mask's raster (the first mask).
      const read = () =>
        ev(page, (pts) => {
          const o = window.__rt.image();
          const m = window.__qsTest.stores.params.getState().perLayer[o.id].masks[0];
          const e = window.__QS_CANVAS_API__.getPaintMaskRuntime(o.id, m.id);
          return pts.map(([cx, cy]) => {
            const [x, y] = window.__rt.pixelAtCanvas(cx, cy);
            return { px: window.__rt.shown(x, y), alpha: e.width === o.width ? e.data[y * e.width + x] : -1 };
          });
        }, points);
      // Read once the layer has settled: its filters run again after each change, and on a
      // 12 MP layer the software renderer takes a second or more.
      const settled = async () => {
        await page.waitForTimeout(1500);
        let last = await read();
        await waitFor(async () => {
          await page.waitForTimeout(1200);
          const now = await read();
          const same = JSON.stringify(now) === JSON.stringify(last);
          last = now;
          return same;
        });
        return last;
      };
      const before = await settled();
      assert.ok(before.slice(81).every((p) => p.alpha === 255), `the stroke is inside the frame: ${JSON.stringify(before.slice(81))}`);
      const plain = before.map((p, k) => (p.alpha === 0 ? k : -1)).filter((k) => k >= 0);
      assert.ok(new Set(plain.map((k) => before[k].px[0])).size > 4, `the frame covers the radial mask's rim: ${JSON.stringify(before.map((p) => p.px[0]))}`);
      await page.getByTestId('tool-options').getByRole('button', { name: 'Apply' }).click();
      await waitFor(() => ev(page, () => !window.__rt.frame() && window.__rt.image()?.width < 4000 && !!window.__rt.image()._renderCanvas));
      const after = await settled();
      // The paint raster is cut with the photo: the same alpha at every point.
      const moved = points.filter((_, k) => before[k].alpha !== after[k].alpha);
      assert.equal(moved.length, 0, `mask alphas that changed on Apply (${moved.length} of ${points.length}): ${JSON.stringify(before.map((p, k) => [p.alpha, after[k].alpha]).filter(([a, b]) => a !== b).slice(0, 6))}`);
      // The radial mask stays on the picture: off the stroke the layer shows what the frame did.
      const bad = plain.filter((k) => before[k].px.some((v, c) => Math.abs(v - after[k].px[c]) > 2));
      assert.equal(bad.length, 0, `pixels that changed on Apply (${bad.length} of ${plain.length}): ${JSON.stringify(bad.slice(0, 6).map((k) => [points[k], before[k].px, after[k].px]))}`);
      assert.deepEqual(problems, []);
    });
  });
});

// Runs in the page: counts every upload, read-back or copy of as many pixels as the image layer
// has (WebGL uploads and read-backs, 2D reads, writes and draws) until `stop()`.
function countWholeLayerWork() {
  const o = window.__rt.image();
  const area = o.width * o.height;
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
  window.__work = { log, stop: () => undo.forEach((u) => u()) };
}

// Runs in the page: what the layer shows now, kept under `name`; with `against`, also the box of
// pixels that differ from that copy and how many do.
function keepShown([name, against]) {
  const o = window.__rt.image();
  const el = o._renderCanvas;
  const c = document.createElement('canvas');
  c.width = el.width;
  c.height = el.height;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(el, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  window.__kept ??= {};
  window.__kept[name] = d;
  if (!against) return null;
  const b = window.__kept[against];
  let n = 0;
  let box = null;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i] === b[i] && d[i + 1] === b[i + 1] && d[i + 2] === b[i + 2] && d[i + 3] === b[i + 3]) continue;
    n++;
    const x = (i / 4) % c.width;
    const y = Math.floor(i / 4 / c.width);
    box = box ? { x0: Math.min(box.x0, x), y0: Math.min(box.y0, y), x1: Math.max(box.x1, x), y1: Math.max(box.y1, y) } : { x0: x, y0: y, x1: x, y1: y };
  }
  return { n, box };
}

// A paint mask with the card's exposure at +3 EV, its Paint button pressed.
async function paintMaskReady(page) {
  await page.locator('[data-tab-id="adjust"]').click();
  await page.getByRole('button', { name: 'Local Adjustments' }).click();
  await page.getByRole('button', { name: 'Add Paint Mask' }).click();
  const card = page.getByTestId('mask-card');
  await card.getByRole('slider', { name: /Exposure/ }).focus();
  await page.keyboard.press('End');
  await card.getByRole('button', { name: 'Paint', exact: true }).click();
  await waitFor(() => ev(page, () => window.__rt.tool() === 'mask-paint'));
  // The +3 EV ran the layer's filters over the whole photo: let that settle.
  await page.waitForTimeout(1500);
  return card;
}

describe('paint masks on a real-size photo', () => {
  test('the mask brush takes the options bar size in screen pixels', async () => {
    await withPhotos([jpeg('mask-size.jpg', 'rgb(90,90,90)', 'rgb(110,110,110)')], async ({ page, problems }) => {
      await paintMaskReady(page);
      const size = page.getByTestId('tool-options').getByRole('slider');
      await size.focus();
      await page.keyboard.press('Home');
      for (let i = 1; i < 20; i++) await page.keyboard.press('ArrowRight');
      assert.equal(await size.inputValue(), '20');
      const scale = await ev(page, () => window.__rt.image().scaleX);
      assert.ok(scale < 0.5, `the photo is shown fitted: scale ${scale}`);
      await ev(page, keepShown, ['before']);
      await page.waitForTimeout(150);
      await drag(page, [await at(page, 1000, 1500), await at(page, 2000, 1500)], { settle: 1200 });
      const { box } = await ev(page, keepShown, ['after', 'before']);
      // A radius of 20 screen pixels: 20 / scale image pixels either side of the row.
      const r = 20 / scale;
      assert.ok(box && Math.abs(box.y1 - box.y0 + 1 - 2 * r) <= 4, `a band ${box && box.y1 - box.y0 + 1} pixels high, not ${2 * r}`);
      // A pointer position is a whole screen pixel: 1 / scale image pixels.
      const q = 1 / scale + 3;
      assert.ok(Math.abs(box.x0 - (1000 - r)) <= q && Math.abs(box.x1 - (2000 + r)) <= q, `from ${box.x0} to ${box.x1}`);
      assert.deepEqual(problems, []);
    });
  });

  test('a stroke changes only the painted pixels without whole-layer work, and equals the whole layer filtered with that mask', async () => {
    // Dark enough that +3 EV (8 times) brightens without reaching white.
    await withPhotos([jpeg('mask-work.jpg', 'rgb(8,10,12)', 'rgb(28,24,20)')], async ({ page, problems }) => {
      const card = await paintMaskReady(page);
      const scale = await ev(page, () => window.__rt.image().scaleX);
      const r = 5 / scale;
      await ev(page, keepShown, ['before']);
      // The autosave after the +3 EV step (5 s on) encodes the mask as a picture: it comes first.
      await page.waitForTimeout(4000);
      await ev(page, countWholeLayerWork);
      await drag(page, [await at(page, 800, 1200), await at(page, 1600, 1300), await at(page, 2400, 1200)], { steps: 12, settle: 1500 });
      const work = await ev(page, () => {
        window.__work.stop();
        return window.__work.log;
      });
      assert.deepEqual(work, [], 'no whole-layer upload, read-back or copy while painting nor after the release');
      const { n, box } = await ev(page, keepShown, ['painted', 'before']);
      assert.ok(n > 1000, `the stroke changed the layer (${n} pixels)`);
      const q = r + 1 / scale + 2;
      assert.ok(box.x0 >= 800 - q && box.x1 <= 2400 + q && box.y0 >= 1200 - q && box.y1 <= 1300 + q, `changed only under the stroke: ${JSON.stringify(box)}, radius ${r}`);
      const mask = await ev(page, () => {
        const o = window.__rt.image();
        return window.__qsTest.stores.params.getState().perLayer[o.id].masks[0];
      });
      assert.equal(mask.paintedRev, 1, 'the stroke is one revision of the mask');
      // The whole layer filtered again with the same mask: a step of the card's exposure away and back.
      await card.getByRole('button', { name: 'Stop' }).click();
      await card.getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('ArrowLeft');
      await page.waitForTimeout(800);
      assert.ok((await ev(page, keepShown, ['stepped', 'painted'])).n > 0, 'the step re-filtered the layer');
      await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(1500);
      const again = await ev(page, keepShown, ['whole', 'painted']);
      assert.equal(again.n, 0, `pixels where the whole-layer filter differs from the painted regions: ${JSON.stringify(again)}`);
      assert.deepEqual(problems, []);
    });
  });
});

describe('text tool on a photo', () => {
  test('a press with a small drag adds a text and selects only it; Select (V) then moves only the text', async () => {
    await withPhotos([jpeg('text.jpg', 'rgb(200,200,180)', 'rgb(80,80,60)')], async ({ page, problems }) => {
      const photo = (await ev(page, () => window.__rt.objects()))[0];
      await toolButton(page, 'text');
      const p = await at(page, 1500, 1200);
      await drag(page, [p, { x: p.x + 6, y: p.y + 4 }], { steps: 3, settle: 300 });
      assert.deepEqual(await ev(page, () => window.__rt.objects().map((o) => o.type)), ['image', 'i-text']);
      assert.deepEqual(await ev(page, () => window.__rt.activeTypes()), ['i-text'], 'only the new text is selected');
      await page.keyboard.press('Escape');
      await page.locator('body').click({ position: { x: 2, y: 300 } });
      await page.keyboard.press('v');
      assert.equal(await ev(page, () => window.__rt.tool()), 'select');
      const text = (await ev(page, () => window.__rt.objects()))[1];
      await drag(page, [{ x: p.x + 10, y: p.y + 10 }, { x: p.x + 60, y: p.y + 40 }]);
      const [img, moved] = await ev(page, () => window.__rt.objects());
      assert.deepEqual([img.left, img.top], [photo.left, photo.top], 'the photo stays');
      assert.ok(moved.left > text.left + 10 && moved.top > text.top + 5, `the text moved: ${JSON.stringify([text, moved])}`);
      assert.deepEqual(problems, []);
    });
  });
});

describe('a photo with transparency', () => {
  // A 4000 x 3000 PNG whose top half is a half-transparent grey 100 (ImageMagick). Its layer's
  // source becomes a bitmap once the first step is in the history; Brightness steps after that
  // must still lift the grey, not darken it.
  test('Brightness steps from the keyboard lift a half-transparent grey and keep its alpha', async () => {
    const file = path.join(dir, 'half-clear.png');
    if (!existsSync(file)) execFileSync('convert', ['-size', '4000x1500', 'xc:rgba(100,100,100,0.5)', '-size', '4000x1500', 'xc:rgb(40,80,160)', '-append', file]);
    await withPhotos([file], async ({ page, problems }) => {
      const before = await shown(page, 2000, 700);
      assert.ok(before.every((v, k) => Math.abs(v - [100, 100, 100, 128][k]) <= 1), `the half-transparent grey as opened: ${before}`);
      await page.locator('[data-tab-id="adjust"]').click();
      const brightness = page.getByRole('slider', { name: 'Brightness' }).first();
      await brightness.focus();
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(1500);
      await brightness.blur();
      await brightness.focus();
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(1500);
      assert.equal(await ev(page, () => window.__qsTest.stores.params.getState().perLayer[window.__rt.image().id]?.brightness), 0.1);
      const top = await shown(page, 2000, 700);
      assert.ok(Math.abs(top[0] - 125.5) <= 2 && top[0] === top[2] && Math.abs(top[3] - before[3]) <= 1, `the half-transparent grey with brightness +0.1: ${top}`);
      const bottom = await shown(page, 2000, 2200);
      const blue = await source(page, 2000, 2200);
      assert.ok([0, 1, 2].every((k) => Math.abs(bottom[k] - (blue[k] + 25.5)) <= 2) && bottom[3] === 255, `the opaque blue ${blue} with brightness +0.1: ${bottom}`);
      assert.deepEqual(problems, []);
    });
  });
});

describe('small strokes and steps', () => {
  // A 1600 x 1200 photo: each step re-renders the layer, which on the software renderer takes
  // seconds at 4000 x 3000; the history does not depend on the size.
  test('fifty arrow-key steps on one slider make one history entry and keep "Initial"', async () => {
    await withPhotos([jpeg('steps.jpg', 'rgb(120,120,120)', 'rgb(140,140,140)', '1600x1200')], async ({ page, problems }) => {
      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByRole('slider', { name: 'Brightness' }).first().focus();
      for (let i = 0; i < 50; i++) await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(300);
      const labels = await ev(page, () => window.__rt.history());
      assert.equal(labels[0], 'Initial');
      assert.equal(labels.length, 2, JSON.stringify(labels.slice(0, 4)));
      assert.match(labels[1], /^brightness=0\.5/);
      await page.locator('[data-tab-id="history"]').click();
      assert.match(await page.getByTestId('history-entry').first().innerText(), /Initial/);
      assert.deepEqual(problems, []);
    }, 1600);
  });

  test('a fast eraser drag and a fast mask stroke cover the path between pointer events', async () => {
    await withPhotos([jpeg('fast.jpg', 'rgb(60,60,60)', 'rgb(70,70,70)')], async ({ page, problems }) => {
      const scale = await ev(page, () => window.__QS_CANVAS_API__.getCanvas().viewportTransform[0] * window.__rt.image().scaleX);
      await toolButton(page, 'eraser');
      // Two pointer events 300 image pixels apart with a 10 px brush.
      await drag(page, [await at(page, 500, 500), await at(page, 800, 500)], { steps: 1, settle: 800 });
      for (const x of [500, 575, 650, 725, 800]) assert.deepEqual(await shown(page, x, 500), [255, 255, 255, 255], `erased at ${x} (view scale ${scale})`);

      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      const card = page.getByTestId('mask-card');
      await card.getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('End');
      await card.getByRole('button', { name: 'Paint', exact: true }).click();
      await waitFor(() => ev(page, () => window.__rt.tool() === 'mask-paint'));
      await page.waitForTimeout(150);
      await drag(page, [await at(page, 500, 1500), await at(page, 1400, 1500)], { steps: 1, settle: 900 });
      // The layer's filters run once more at the release; on a 12 MP layer that takes a while.
      const row = () => Promise.all([500, 725, 950, 1175, 1400].map((x) => shown(page, x, 1500)));
      await waitFor(async () => (await row()).every((px) => px[0] > 150), 15000).catch(() => null);
      const px = await row();
      assert.ok(px.every((p) => p[0] > 150), `painted along the path: ${JSON.stringify(px)}`);
      assert.deepEqual(problems, []);
    });
  });
});

describe('a local mask slider on a 24 MP layer', () => {
  const counter = readFileSync(new URL('./whole-layer-transfers.js', import.meta.url), 'utf8');

  test('Exposure steps from the keyboard show on screen with no whole-layer read-back; the layer then settles to its full filters', async () => {
    const big = jpeg('big.jpg', 'rgb(70,70,70)', 'rgb(150,150,150)', '6000x4000');
    await withPhotos([jpeg('base.jpg', 'rgb(40,40,40)', 'rgb(60,60,60)', '1000x750')], async ({ page, problems }) => {
      await ev(page, `${counter}; countWholeLayerTransfers(6000 * 4000);`);
      await page.locator('[data-tab-id="layers"]').click();
      await host.queueAnswer('plugin:dialog|open', big);
      await page.getByRole('button', { name: 'Import image' }).first().click();
      const layer = () => ev(page, () => window.__QS_CANVAS_API__.getObjects().find((o) => o.type === 'image' && o.width === 6000 && o._renderCanvas));
      await waitFor(() => layer().then((o) => !!o), 60000);
      const bigActive = () => ev(page, () => window.__qsTest.stores.layers.getState().activeLayerId === window.__QS_CANVAS_API__.getObjects().find((o) => o.width === 6000)?.id);
      if (!(await bigActive())) await page.getByTestId('layer-row').first().click();
      await waitFor(bigActive);
      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Radial Mask' }).click();
      const slider = page.getByTestId('mask-card').first().getByRole('slider', { name: /Exposure/ });
      // One step first: the layer's filters start and settle on the whole layer.
      await slider.focus();
      await page.keyboard.press('ArrowRight');
      // Until nothing moves any more (the whole layer filtered, then baked).
      const counts = () => ev(page, () => JSON.stringify(window.__transfers));
      let was = await counts();
      await waitFor(async () => {
        await page.waitForTimeout(1500);
        const now = await counts();
        const same = now === was;
        was = now;
        return same;
      });
      // The pane's own pixel over the mask's centre (the big layer is on top), and the layer's
      // render canvas and source there.
      const centre = () =>
        ev(page, () => {
          const o = window.__QS_CANVAS_API__.getObjects().find((x) => x.width === 6000);
          const fc = window.__QS_CANVAS_API__.getCanvas();
          const vt = fc.viewportTransform;
          const k = fc.lowerCanvasEl.width / fc.getWidth();
          const sx = (o.left + 3000 * o.scaleX) * vt[0] + vt[4];
          const sy = (o.top + 2000 * o.scaleY) * vt[3] + vt[5];
          const screen = Array.from(fc.lowerCanvasEl.getContext('2d').getImageData(Math.round(sx * k), Math.round(sy * k), 1, 1).data);
          const read = (el) => {
            const c = document.createElement('canvas');
            c.width = 1;
            c.height = 1;
            const g = c.getContext('2d');
            g.drawImage(el, 3000, 2000, 1, 1, 0, 0, 1, 1);
            return Array.from(g.getImageData(0, 0, 1, 1).data);
          };
          return { screen, layer: read(o._renderCanvas), source: read(o._qsOriginalElement ?? o.getElement()) };
        });
      const exposure = () => ev(page, () => window.__qsTest.stores.params.getState().perLayer[window.__QS_CANVAS_API__.getObjects().find((x) => x.width === 6000).id].masks[0].adjustments.exposure);
      // Five steps as a held key gives them (the whole layer follows 300 ms after the last).
      const before = await ev(page, () => ({ ...window.__transfers }));
      const screenBefore = (await centre()).screen[0];
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(80);
      const after = await ev(page, () => ({ ...window.__transfers }));
      const screenAfter = (await centre()).screen[0];
      const steps = { reads: after.reads - before.reads, uploads: after.uploads - before.uploads, draws: after.draws - before.draws };
      assert.deepEqual([steps.reads, steps.uploads], [0, 0], `whole-layer read-backs and uploads in five steps: ${JSON.stringify(steps)}`);
      assert.ok(steps.draws >= 5, `each step draws on the GPU: ${JSON.stringify(steps)}`);
      assert.ok(screenAfter > screenBefore + 10, `the screen follows the steps: ${screenBefore} -> ${screenAfter}`);
      // Once the steps stop the whole layer takes the last value: at the mask's centre (weight
      // 1) the source times 2^exposure.
      const ev6 = await exposure();
      await waitFor(async () => {
        const c = await centre();
        return Math.abs(c.layer[0] - Math.min(255, c.source[0] * 2 ** ev6)) <= 1.5;
      }, 20000).catch(() => null);
      const c = await centre();
      assert.ok(Math.abs(c.layer[0] - Math.min(255, c.source[0] * 2 ** ev6)) <= 1.5, `settled ${JSON.stringify(c)} at ${ev6} EV`);
      assert.ok(Math.abs(c.screen[0] - c.layer[0]) <= 2, `the screen shows the settled layer: ${JSON.stringify(c)}`);
      assert.deepEqual(problems, []);
    }, 1000);
  });
});

describe('what a stroke costs on a 12 MP photo', () => {
  // Runs in the page: counts the pixels that 2D canvases read, write and copy (and bitmaps made)
  // inside the pointer handlers of a press and of a release, by phase.
  function countPixels() {
    const P = CanvasRenderingContext2D.prototype;
    const count = { phase: null, down: 0, up: 0, downCalls: [], upCalls: [] };
    window.__px = count;
    const add = (what, n) => {
      if (!count.phase || !(n > 0)) return;
      count[count.phase] += n;
      if (n > 100000) count[`${count.phase}Calls`].push(`${what} ${n}`);
    };
    const size = (s) => [s.naturalWidth || s.width || 0, s.naturalHeight || s.height || 0];
    const { getImageData, putImageData, drawImage } = P;
    P.getImageData = function (x, y, w, h, ...r) {
      add('getImageData', Math.abs(w * h));
      return getImageData.call(this, x, y, w, h, ...r);
    };
    P.putImageData = function (img, ...r) {
      add('putImageData', r.length >= 6 ? Math.abs(r[4] * r[5]) : img.width * img.height);
      return putImageData.call(this, img, ...r);
    };
    P.drawImage = function (src, ...a) {
      const [w, h] = size(src);
      add('drawImage', a.length === 2 ? w * h : a.length === 4 ? Math.abs(a[2] * a[3]) : Math.abs(a[6] * a[7]));
      return drawImage.call(this, src, ...a);
    };
    const bitmap = window.createImageBitmap;
    window.createImageBitmap = function (src, ...a) {
      const [w, h] = size(src);
      add('createImageBitmap', a.length >= 4 ? Math.abs(a[2] * a[3]) : w * h);
      return bitmap.call(window, src, ...a);
    };
    for (const [type, phase] of [['mousedown', 'down'], ['mouseup', 'up']]) {
      addEventListener(type, () => (count.phase = phase), true);
      addEventListener(type, () => (count.phase = null));
    }
  }

  test('a press and a release read, write and copy what the stroke covers, not the photo; the strokes still land', async () => {
    await withPhotos([jpeg('cost.jpg', 'rgb(60,90,120)', 'rgb(120,90,60)')], async ({ page, problems }) => {
      await toolButton(page, 'eraser');
      await ev(page, countPixels);
      const entries = () => ev(page, () => window.__QS_CANVAS_API__.getHistoryIndex());
      const start = await entries();
      const strokes = [[[600, 600], [900, 640]], [[1200, 1500], [1500, 1520]], [[2600, 2200], [2900, 2260]]];
      const costs = [];
      for (const [a, b] of strokes) {
        await ev(page, () => Object.assign(window.__px, { down: 0, up: 0, downCalls: [], upCalls: [] }));
        await drag(page, [await at(page, ...a), await at(page, ...b)], { steps: 8, settle: 1200 });
        costs.push(await ev(page, () => ({ down: window.__px.down, up: window.__px.up, downCalls: window.__px.downCalls, upCalls: window.__px.upCalls })));
      }
      const layer = 4000 * 3000;
      // The first stroke on a layer copies it once to paint in; every stroke after paints in the
      // copy the last one committed. Releases never copy the layer.
      costs.forEach((c, i) => assert.ok(c.up < layer / 20, `release ${i + 1} handled ${c.up} pixels: ${c.upCalls.join(', ')}`));
      costs.slice(1).forEach((c, i) => assert.ok(c.down < layer / 20, `press ${i + 2} handled ${c.down} pixels: ${c.downCalls.join(', ')}`));
      await waitFor(async () => (await entries()) === start + strokes.length);
      for (const [a, b] of strokes) {
        const mid = [Math.round((a[0] + b[0]) / 2), Math.round((a[1] + b[1]) / 2)];
        assert.deepEqual(await shown(page, ...mid), [255, 255, 255, 255], `erased at ${mid}`);
        assert.deepEqual(await source(page, ...mid), [255, 255, 255, 255], `the source is erased at ${mid}`);
      }
      assert.deepEqual(problems, []);
    });
  });
});
