// The canvas tools, layer filters, masks and retouch tools in headless Chromium against the dev
// host, driven through the tool rail, the tool options and the pointer on the canvas.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import path from 'node:path';
import { launchBrowser, openShell, startShellHost } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';

const counter = readFileSync(new URL('./whole-layer-transfers.js', import.meta.url), 'utf8');

let host;
let browser;
let page;
let problems;

before(async () => {
  browser = await launchBrowser();
  host = await startShellHost({ models: path.join(repoRoot, 'models') });
  ({ page, problems } = await openShell(browser, host, { init: (p) => p.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1')) }));
  await page.evaluate(installHelpers);
});
after(async () => {
  await browser?.close();
  await host?.stop();
});
beforeEach(async () => {
  await page.evaluate(() => window.__t.fresh());
});

// Runs in the page: a tab in pane 0 and small helpers around its canvas.
function installHelpers() {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const stores = window.__qsTest.stores;
  window.__t = {
    sleep,
    api: () => window.__QS_CANVAS_API__,
    fc: () => window.__QS_CANVAS_API__.getCanvas(),
    async waitFor(fn, ms = 4000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        if (await fn()) return true;
        await sleep(25);
      }
      return false;
    },
    async fresh() {
      stores.shell.getState().setActiveTool('select');
      stores.shell.setState({ paintMaskTarget: null, brushSize: 10, brushColor: '#5e8cff' });
      stores.params.getState().resetGlobalParams?.();
      stores.params.setState({ perLayer: {} });
      await sleep(30);
      const api = this.api();
      if (!stores.tabs.getState().tabs.length) {
        stores.tabs.setState({ tabs: [{ tabId: 'tab_t', imageId: '__pane_0', filePath: null, name: 't', kind: 'image', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null }], activeTabId: 'tab_t' });
        stores.params.getState().setActiveTab('tab_t');
        api.setDocumentOwner('tab_t');
      }
      // An empty document of the tab, as opening one gives: a new history and stack id.
      await new Promise((resolve) => api.loadSerializedData({ version: '5.3.0', objects: [] }, resolve));
      api.resetZoom();
      api.setWebGLExposure(0);
      api.setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });
      await sleep(50);
    },
    // A canvas filled by fn(x, y) -> [r, g, b, a].
    pattern(w, h, fn) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      const img = g.createImageData(w, h);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) img.data.set(fn(x, y), (y * w + x) * 4);
      g.putImageData(img, 0, 0);
      return c;
    },
    async hex(bytes) {
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return Array.from(d.slice(0, 12), (b) => b.toString(16).padStart(2, '0')).join('');
    },
    async addImage(w, h, fn, place) {
      const o = await this.api().addImage(this.pattern(w, h, fn), { preserveSize: true });
      if (place) {
        o.set(place);
        o.setCoords();
        this.fc().requestRenderAll();
      }
      await sleep(400);
      return o;
    },
    read(el, x, y, w = 1, h = 1) {
      const c = document.createElement('canvas');
      c.width = el.width;
      c.height = el.height;
      const g = c.getContext('2d');
      g.drawImage(el, 0, 0);
      return Array.from(g.getImageData(x, y, w, h).data);
    },
    shown(o, x, y) {
      return this.read(o._renderCanvas, x, y);
    },
    pristine(o, x, y) {
      return this.read(o._qsOriginalElement, x, y);
    },
    images() {
      return this.fc().getObjects().filter((o) => o.type === 'image');
    },
    // Screen point of an image-local point (the upper canvas' page offset plus the placement).
    screen(o, x, y) {
      const r = this.fc().upperCanvasEl.getBoundingClientRect();
      const vt = this.fc().viewportTransform;
      const sx = (o.left + x * o.scaleX) * vt[0] + vt[4];
      const sy = (o.top + y * o.scaleY) * vt[3] + vt[5];
      return { x: r.left + sx, y: r.top + sy };
    },
  };
}

const ev = (fn, arg) => page.evaluate(fn, arg);
// Selecting a tool can show or hide the tool options bar, which moves the canvas: points are
// taken after the tool is chosen.
const tool = async (id) => {
  await page.locator(`[data-testid="tool-rail"] [data-tool="${id}"]`).click();
  await page.waitForTimeout(80);
};
const canvasBox = () => ev(() => window.__t.fc().upperCanvasEl.getBoundingClientRect().toJSON());
async function drag(points, { steps = 4, modifiers = [] } = {}) {
  for (const m of modifiers) await page.keyboard.down(m);
  await page.mouse.move(points[0].x, points[0].y);
  await page.mouse.down();
  for (const p of points.slice(1)) await page.mouse.move(p.x, p.y, { steps });
  await page.mouse.up();
  for (const m of modifiers) await page.keyboard.up(m);
  await page.waitForTimeout(60);
}
const click = async (p, modifiers = []) => drag([p], { modifiers });
// Screen point of image-local (x, y) of the image number i.
const at = (i, x, y) => ev(([i, x, y]) => window.__t.screen(window.__t.images()[i], x, y), [i, x, y]);
const shown = (i, x, y) => ev(([i, x, y]) => window.__t.shown(window.__t.images()[i], x, y), [i, x, y]);
const pristine = (i, x, y) => ev(([i, x, y]) => window.__t.pristine(window.__t.images()[i], x, y), [i, x, y]);
const near = (a, b, tol = 2) => a.every((v, k) => Math.abs(v - b[k]) <= tol);
const assertNear = (a, b, tol, msg) => assert.ok(near(a, b, tol), `${msg}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`);

// A 120 x 80 image at (100, 100): left half red-ish gradient, right half blue, opaque.
const FIXTURE = `(x, y) => x < 60 ? [200, 40 + y, 40, 255] : [30, 60, 220 - x, 255]`;
const addFixture = (place = { left: 100, top: 100 }) =>
  ev(([src, place]) => window.__t.addImage(120, 80, eval(src), place).then(() => true), [FIXTURE, place]);

describe('drawing tools on the canvas', () => {
  test('brush draws a path; shapes, lines and arrows follow the drag; text lands at the press', async () => {
    await ev(() => window.__qsTest.stores.shell.getState().setBrushColor('#ff0000'));
    await tool('brush');
    assert.equal(await ev(() => window.__t.fc().isDrawingMode), true);
    await drag([{ x: 500, y: 500 }, { x: 560, y: 520 }, { x: 600, y: 560 }]);
    await tool('rect');
    assert.equal(await ev(() => window.__t.fc().isDrawingMode), false);
    const r = await canvasBox();
    await drag([{ x: r.left + 400, y: r.top + 300 }, { x: r.left + 480, y: r.top + 350 }]);
    await tool('ellipse');
    await drag([{ x: r.left + 500, y: r.top + 300 }, { x: r.left + 560, y: r.top + 340 }]);
    await tool('line');
    await drag([{ x: r.left + 600, y: r.top + 300 }, { x: r.left + 650, y: r.top + 320 }]);
    await tool('arrow');
    await drag([{ x: r.left + 700, y: r.top + 300 }, { x: r.left + 650, y: r.top + 260 }]);
    await tool('text');
    await click({ x: r.left + 300, y: r.top + 450 });
    const objs = await ev(() =>
      window.__t.api().getObjects().map((o) => ({ type: o.type, left: Math.round(o.left), top: Math.round(o.top), w: Math.round(o.width), h: Math.round(o.height), stroke: o.stroke, flipX: o.flipX, flipY: o.flipY, fill: o.fill, id: o.id })),
    );
    assert.deepEqual(objs.map((o) => o.type), ['path', 'rect', 'ellipse', 'line', 'group', 'i-text']);
    assert.ok(objs.every((o) => typeof o.id === 'string' && o.id.startsWith('layer_')));
    assert.equal(objs[0].stroke, '#ff0000');
    assert.deepEqual([objs[1].left, objs[1].top, objs[1].w, objs[1].h], [400, 300, 80, 50]);
    assert.deepEqual([objs[2].left, objs[2].top, objs[2].w, objs[2].h], [500, 300, 60, 40]);
    assert.equal(objs[1].fill, 'rgba(94, 140, 255, 0.2)');
    assert.deepEqual([objs[4].flipX, objs[4].flipY], [true, true], 'the arrow is mirrored by the drag');
    assert.ok(Math.abs(objs[5].left - 300) <= 1 && Math.abs(objs[5].top - 450) <= 1 && objs[5].fill === '#ff0000', JSON.stringify(objs[5]));
    // one history entry per finished object
    assert.equal(await ev(() => window.__t.api().getHistoryIndex()), 6);
  });

  test('lasso keeps every point; pen adds a point per click and ends on a double click', async () => {
    await tool('lasso');
    let r = await canvasBox();
    const pts = Array.from({ length: 500 }, (_, i) => ({ x: r.left + 200 + (i % 250), y: r.top + 200 + Math.floor(i / 250) * 40 + (i % 7) }));
    await drag(pts, { steps: 1 });
    const lasso = await ev(() => window.__t.api().getObjects().at(-1).points.length);
    assert.ok(lasso >= 500, `lasso has ${lasso} points`);
    await tool('pen');
    r = await canvasBox();
    for (const [x, y] of [[100, 100], [200, 120], [220, 220]]) await click({ x: r.left + x, y: r.top + y });
    await page.mouse.dblclick(r.left + 220, r.top + 220);
    await page.waitForTimeout(80);
    const pen = await ev(() => {
      const o = window.__t.api().getObjects().at(-1);
      return { type: o.type, n: o.points.length, selectable: o.selectable, active: window.__t.fc().getActiveObject() === o };
    });
    assert.deepEqual(pen, { type: 'polyline', n: 3, selectable: true, active: true });
  });

  test('hand pans the view; zoom clicks step by 10 and stop at 10 with Shift', async () => {
    await tool('hand');
    const r = await canvasBox();
    await drag([{ x: r.left + 300, y: r.top + 300 }, { x: r.left + 340, y: r.top + 270 }]);
    assert.deepEqual(await ev(() => window.__t.fc().viewportTransform.slice(4)), [40, -30]);
    await tool('zoom');
    await click({ x: r.left + 100, y: r.top + 100 });
    assert.equal(await ev(() => window.__t.api().getZoomPercent()), 110);
    await ev(() => window.__t.api().setZoom(10));
    await click({ x: r.left + 100, y: r.top + 100 }, ['Shift']);
    assert.equal(await ev(() => window.__t.api().getZoomPercent()), 10);
    await tool('select');
    assert.equal(await ev(() => window.__t.fc().defaultCursor), 'default');
  });
});

describe('crop', () => {
  test('cuts only the target image from its own pixels at full size; text, shape, the other image and the page stay', async () => {
    await ev(() => window.__t.api().addBlankCanvasBackground({ width: 900, height: 600 }));
    await addFixture({ left: 100, top: 100 });
    await ev(() => window.__t.addImage(50, 50, () => [0, 255, 0, 255], { left: 600, top: 400 }));
    await ev(() => {
      window.__t.api().addText('hello');
      window.__t.api().addRect();
    });
    // the first image drawn at half size: the cut must still be full resolution
    await ev(() => {
      const o = window.__t.images()[0];
      o.set({ scaleX: 0.5, scaleY: 0.5 });
      o.setCoords();
      window.__t.fc().setActiveObject(o);
      window.__qsTest.stores.layers.getState().setActiveLayerId(o.id);
    });
    const before = await ev(() => ({ id: window.__t.images()[0].id, kinds: window.__t.api().getObjects().map((o) => o.type) }));
    await tool('crop');
    assert.equal(await ev(() => window.__qsTest.stores.shell.getState().cropActive), true);
    await ev(() => {
      const f = window.__t.fc().getObjects().find((o) => o._qsCropFrame);
      f.set({ left: 110, top: 105, width: 20, height: 10, scaleX: 1, scaleY: 1 });
      f.setCoords();
      window.__t.fc().fire('object:modified', { target: f });
    });
    await page.getByRole('button', { name: 'Apply', exact: true }).click();
    await ev(() => window.__t.waitFor(() => window.__t.images()[0]?._renderCanvas?.width === 40));
    const after = await ev(() => {
      const objs = window.__t.api().getObjects();
      const img = objs.find((o) => o.type === 'image');
      return {
        kinds: objs.map((o) => o.type),
        page: window.__t.fc().getObjects().filter((o) => o._qsIsCanvasBackground).length,
        frame: window.__t.fc().getObjects().some((o) => o._qsCropFrame),
        id: img.id,
        size: [img._qsOriginalElement.width, img._qsOriginalElement.height],
        place: [img.left, img.top, img.scaleX],
        corner: window.__t.pristine(img, 0, 0),
        right: window.__t.pristine(img, 39, 19),
        cropActive: window.__qsTest.stores.shell.getState().cropActive,
      };
    });
    assert.deepEqual(after.kinds, before.kinds);
    assert.equal(after.page, 1);
    assert.equal(after.frame, false);
    assert.equal(after.id, before.id);
    // frame (110, 105) to (130, 115) over an image at (100, 100) drawn at 0.5: pixels 20..60 x 10..30
    assert.deepEqual(after.size, [40, 20]);
    assert.deepEqual(after.place, [110, 105, 0.5]);
    assert.deepEqual(after.corner, [200, 50, 40, 255]);
    assert.deepEqual(after.right, [200, 69, 40, 255]);
  });
});

describe('retouch tools', () => {
  test('eraser whitens under the stroke only, in the shown and the pristine pixels', async () => {
    await addFixture();
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 6 }));
    await tool('eraser');
    await drag([await at(0, 20, 40), await at(0, 40, 40)]);
    assert.deepEqual(await shown(0, 30, 40), [255, 255, 255, 255]);
    assert.deepEqual(await pristine(0, 30, 40), [255, 255, 255, 255]);
    assert.deepEqual(await shown(0, 30, 10), [200, 50, 40, 255]);
    assert.deepEqual(await shown(0, 100, 40), [30, 60, 120, 255]);
    assert.equal(await ev(() => window.__t.api().getHistoryIndex()), 2);
  });

  test('while an eraser stroke moves nothing is read back from the GPU; the histogram counts the result after', async () => {
    await addFixture();
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 20 }));
    await tool('eraser');
    await ev(() => {
      const proto = WebGL2RenderingContext.prototype;
      const read = proto.readPixels;
      window.__reads = { inMove: 0, after: 0, moving: false };
      proto.readPixels = function (...a) {
        window.__reads[window.__reads.moving ? 'inMove' : 'after']++;
        return read.apply(this, a);
      };
      addEventListener('mousemove', () => (window.__reads.moving = true), true);
      addEventListener('mousemove', () => (window.__reads.moving = false));
    });
    const white = () => ev(() => window.__t.api().getHistogramData().r[255]);
    const before = await white();
    const points = [];
    for (let x = 10; x <= 110; x += 10) points.push(await at(0, x, 40));
    await drag(points, { steps: 3 });
    await page.waitForTimeout(400);
    const reads = await ev(() => window.__reads);
    assert.equal(reads.inMove, 0, 'no read-back inside a pointer move');
    assert.ok(reads.after > 0, 'the histogram was counted');
    assert.ok((await white()) > before, 'the histogram counts the erased pixels');
  });

  test('clone stamp copies from the Alt-clicked source; pixels outside the stamp stay', async () => {
    await addFixture();
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 8 }));
    await tool('stamp');
    await click(await at(0, 100, 40), ['Alt']);
    await drag([await at(0, 20, 40), await at(0, 24, 40)]);
    // target 20..24 takes source 100..104 (blue side)
    assert.deepEqual(await shown(0, 22, 40), await ev(() => [30, 60, 220 - 102, 255]));
    assert.deepEqual(await pristine(0, 22, 40), [30, 60, 118, 255]);
    assert.deepEqual(await shown(0, 22, 20), [200, 60, 40, 255]);
  });

  test('healing keeps the target tone; liquify moves pixels near the drag only', async () => {
    await addFixture();
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 8 }));
    await tool('healing');
    await click(await at(0, 100, 40), ['Shift']);
    const before = await shown(0, 30, 40);
    await drag([await at(0, 30, 40), await at(0, 34, 40), await at(0, 38, 41)]);
    const healed = await shown(0, 34, 40);
    assert.ok(Math.abs(healed[0] - before[0]) < 40, `healed red ${healed[0]} keeps near ${before[0]}`);
    assert.deepEqual(await shown(0, 34, 10), [200, 50, 40, 255]);

    await tool('warp');
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 20, warpStrength: 100 }));
    await tool('select');
    await tool('warp');
    const edge = await shown(0, 62, 70);
    await drag([await at(0, 50, 70), await at(0, 66, 70)], { steps: 8 });
    assert.notDeepEqual(await shown(0, 62, 70), edge, 'the colour edge moved right');
    assert.deepEqual(await shown(0, 62, 5), [30, 60, 158, 255]);
  });

  test('fill tints at 50% where the layer has pixels, gradient multiplies at 30%, eyedropper reports the colour', async () => {
    await ev(() => window.__t.addImage(40, 40, (x) => (x < 20 ? [255, 8, 0, 255] : [0, 0, 0, 0]), { left: 100, top: 100 }));
    await ev(() => window.__qsTest.stores.shell.getState().setBrushColor('#0000ff'));
    await tool('eyedropper');
    await ev(() => window.addEventListener('qs:colorPicked', (e) => (window.__picked = e.detail), { once: true }));
    await click(await at(0, 5, 5));
    assert.equal(await ev(() => window.__picked), '#ff0800');
    assert.equal(await ev(() => window.__qsTest.stores.shell.getState().brushColor), '#ff0800');
    await ev(() => window.__qsTest.stores.shell.getState().setBrushColor('#0000ff'));
    await tool('fill');
    await click(await at(0, 5, 5));
    assertNear(await shown(0, 5, 5), [128, 4, 128, 255], 2, 'fill');
    assert.deepEqual((await shown(0, 30, 5))[3], 0, 'transparent stays transparent');
    await tool('gradient');
    await ev(() => window.__qsTest.stores.shell.getState().setBrushColor('#000000'));
    await click(await at(0, 5, 5));
    assertNear(await shown(0, 5, 5), [90, 3, 90, 255], 2, 'gradient');
  });

  test('after levels and an eraser stroke, save and load give the same pixels; away from the stroke the source is untouched', async () => {
    await addFixture();
    await ev(() => window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 50, outWhite: 255 }));
    await page.waitForTimeout(450);
    assert.ok((await shown(0, 100, 10))[0] > 60, 'levels are baked into what is shown');
    await tool('eraser');
    await drag([await at(0, 20, 40), await at(0, 30, 40)]);
    await page.waitForTimeout(450);
    assert.deepEqual(await pristine(0, 100, 10), [30, 60, 120, 255], 'the source never takes the levels');
    const saved = await ev(() => {
      const doc = window.__t.api().getSerializedData();
      const px = window.__t.read(window.__t.images()[0]._qsOriginalElement, 0, 0, 120, 80);
      return new Promise((resolve) => window.__t.api().loadSerializedData(doc, () => resolve(px)));
    });
    await ev(() => window.__t.waitFor(() => window.__t.images()[0]?._renderCanvas));
    const loaded = await ev(() => window.__t.read(window.__t.images()[0]._qsOriginalElement, 0, 0, 120, 80));
    assert.deepEqual(loaded, saved);
    assert.deepEqual(await pristine(0, 25, 40), [255, 255, 255, 255]);
  });

  test('duplicate and the ICC path read and write the pristine source', async () => {
    await addFixture();
    await ev(() => window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 50, outWhite: 255 }));
    await page.waitForTimeout(450);
    const px = await ev(() => {
      const p = window.__t.api().getActiveImagePixels();
      return Array.from(p.rgba.slice((10 * 120 + 100) * 4, (10 * 120 + 100) * 4 + 4));
    });
    assert.deepEqual(px, [30, 60, 120, 255]);
    await ev(() => window.__qsTest.stores.layers.getState().handleLayerAction('duplicate'));
    await ev(() => window.__t.waitFor(() => window.__t.images().length === 2));
    assert.deepEqual(await pristine(1, 100, 10), [30, 60, 120, 255]);
    await ev(() => {
      const p = window.__t.api().getActiveImagePixels();
      window.__t.api().updateActiveImagePixels(p.rgba, p.width, p.height);
    });
    await page.waitForTimeout(450);
    assert.deepEqual(await pristine(1, 100, 10), [30, 60, 120, 255], 'writing the pixels back does not bake the levels');
  });
});

// Digests of strokes' results on a textured layer, recorded from the stroke path that reloaded
// the whole layer into the develop renderer at every throttled dab and read each dab's region
// back from the canvas: a stroke that does less work must still give these bytes. The eraser
// (dabs along the path), the clone stamp (drawn over the target) and the translucent healing
// (the higher alpha kept) were recorded again from that path when their dabs changed; clone, heal
// and liquify again once the tool options bar kept its height (the canvas no longer moves when
// their bar appears, so their dabs land on other sub-pixels). The eraser, the clone stamp and the
// translucent cases again, with the same dabs, once a layer made from an accelerated canvas got
// its canvases in memory: Chromium had kept them on the GPU, which rounds a disc's edge and an
// unpremultiplied read otherwise (the desktop program's canvases were always in memory).
const STROKE_DIGESTS = {
  eraser: { after: ['240x160:ded34cb9ff1193a1de8047b1', '240x160:ded34cb9ff1193a1de8047b1'], entry: ['24d705447bcd612b7a3b5d04', 'ded34cb9ff1193a1de8047b1'] },
  stamp: { after: ['240x160:18d21a0c55fafc237052fc6d', '240x160:ce6cc911dac28be2fa33104e'], entry: ['61ee129b8b6dc58eebb388af', 'ce6cc911dac28be2fa33104e'] },
  healing: { after: ['240x160:213bd87a75ede230ff303097', '240x160:213bd87a75ede230ff303097'], entry: ['99f44bfe07b77b93a629762d', '213bd87a75ede230ff303097'] },
  warp: { after: ['240x160:63df828f7e88e9ac0dfa1181', '240x160:7b55a811d9cf492c230d4045'], entry: ['1aa8719d9e74722d65eeb4ff', '7b55a811d9cf492c230d4045'] },
  'healing, translucent': { after: ['240x160:d40ff856757048cbc8df2782', '240x160:d40ff856757048cbc8df2782'], entry: ['b59ce6ad67cf025af8797a77', 'd40ff856757048cbc8df2782'] },
  'warp, translucent': { after: ['240x160:daac7d1f7e5c98da0ba16a63', '240x160:daac7d1f7e5c98da0ba16a63'], entry: ['f3750071711a0d29dcb5dc66', 'daac7d1f7e5c98da0ba16a63'] },
};

describe('strokes keep their bytes', () => {
  // Textured and opaque, 240 x 160 at its own size.
  const TEXTURE = `(x, y) => [(x * 7 + y * 3) % 256, (x * x + y * 5) % 256, ((x >> 2) ^ (y >> 1)) * 9 % 256, 255]`;
  const TRANSLUCENT = `(x, y) => [(x * 7 + y * 3) % 256, (x * x + y * 5) % 256, ((x >> 2) ^ (y >> 1)) * 9 % 256, 60 + ((x * 3 + y) % 190)]`;
  const digest = (what) =>
    ev(async (what) => {
      const o = window.__t.images()[0];
      const el = what === 'shown' ? o._renderCanvas : o._qsOriginalElement;
      const px = new Uint8Array(window.__t.read(el, 0, 0, el.width, el.height));
      return `${el.width}x${el.height}:` + (await window.__t.hex(px));
    }, what);
  // The newest history entry: its image record (size and pixel signature) and its bitmap.
  const entryDigest = () =>
    ev(async () => {
      const params = window.__qsTest.stores.params.getState();
      const st = params.getLayerStateAt(params.index);
      const doc = st.stack[st.index];
      const img = doc.objects.find((j) => j.type === 'image');
      const bmp = st.bitmaps[st.index][img.src.__bmpIdx];
      const px = new Uint8Array(window.__t.read(bmp, 0, 0, bmp.width, bmp.height));
      return [await window.__t.hex(new TextEncoder().encode(JSON.stringify(img.src))), await window.__t.hex(px)];
    });
  const cases = [
    { tool: 'eraser', size: 14, levels: false },
    { tool: 'stamp', size: 16, levels: true, source: ['Alt', 180, 40] },
    { tool: 'healing', size: 16, levels: false, source: ['Shift', 190, 120] },
    { tool: 'warp', size: 30, levels: true, warp: 100 },
    { name: 'healing, translucent', tool: 'healing', size: 16, levels: false, source: ['Shift', 190, 120], texture: TRANSLUCENT },
    { name: 'warp, translucent', tool: 'warp', size: 30, levels: false, warp: 100, texture: TRANSLUCENT },
  ];
  for (const c of cases) {
    const name = c.name ?? c.tool;
    test(`${name}: shown pixels, committed source and the history entry are those of the full-reload path`, async () => {
      await ev(([src]) => window.__t.addImage(240, 160, eval(src), { left: 60, top: 60 }).then(() => true), [c.texture ?? TEXTURE]);
      if (c.levels) {
        await ev(() => window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 40, outWhite: 255 }));
        await page.waitForTimeout(450);
      }
      await ev((c) => window.__qsTest.stores.shell.setState({ brushSize: c.size, ...(c.warp ? { warpStrength: c.warp } : {}) }), c);
      await tool(c.tool);
      if (c.source) await click(await at(0, c.source[1], c.source[2]), [c.source[0]]);
      const path = [[30, 80], [70, 70], [110, 95], [150, 85], [200, 100]];
      const points = [];
      for (const [x, y] of path) points.push(await at(0, x, y));
      await drag(points, { steps: 6 });
      // The shown pixels take the stroke's final bytes once the stroke's follow-up and the bake
      // have run: timers that a busy machine meets late.
      const want = STROKE_DIGESTS[name].after;
      let shown = null;
      for (const end = Date.now() + 5000; ; ) {
        await page.waitForTimeout(shown ? 250 : 500);
        shown = [await digest('shown'), await digest('source')];
        if (isDeepStrictEqual(shown, want) || Date.now() > end) break;
      }
      const after = shown;
      const entry = await entryDigest();
      assert.deepEqual({ after, entry }, STROKE_DIGESTS[name]);
      if (c.levels) await ev(() => window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 }));
    });
  }
});

describe('what the pane shows of a large layer', () => {
  // The pixel the pane's canvas shows at a screen point.
  const onScreen = (p) =>
    ev((p) => {
      const fc = window.__t.fc();
      const r = fc.upperCanvasEl.getBoundingClientRect();
      const k = fc.getRetinaScaling();
      return Array.from(fc.lowerCanvasEl.getContext('2d').getImageData(Math.round((p.x - r.left) * k), Math.round((p.y - r.top) * k), 1, 1).data);
    }, p);
  const settle = () => page.waitForTimeout(120);

  test('zoomed out and in: an eraser stroke shows under the pointer at once, the rest of the layer as it is', async () => {
    // 1500 x 1000, larger than the pane: left half dark green, right half light blue.
    await ev(() => window.__t.addImage(1500, 1000, (x) => (x < 750 ? [20, 120, 40, 255] : [150, 200, 250, 255]), { left: 0, top: 0 }).then(() => true));
    const r = await canvasBox();
    await tool('zoom');
    for (let i = 0; i < 5; i++) await click({ x: r.left + 100, y: r.top + 100 }, ['Shift']);
    assert.equal(await ev(() => window.__t.api().getZoomPercent()), 50);
    await settle();
    assertNear(await onScreen(await at(0, 300, 500)), [20, 120, 40, 255], 3, 'left half at 50%');
    assertNear(await onScreen(await at(0, 1200, 500)), [150, 200, 250, 255], 3, 'right half at 50%');

    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 60 }));
    await tool('eraser');
    await page.mouse.move(...Object.values(await at(0, 200, 400)));
    await page.mouse.down();
    await page.mouse.move(...Object.values(await at(0, 400, 400)), { steps: 5 });
    await settle();
    // Still pressed: what the pane shows already has the dabs.
    assertNear(await onScreen(await at(0, 300, 400)), [255, 255, 255, 255], 3, 'the stroke shows while drawing');
    await page.mouse.up();
    await settle();
    assertNear(await onScreen(await at(0, 300, 400)), [255, 255, 255, 255], 3, 'the stroke after release');
    assertNear(await onScreen(await at(0, 300, 700)), [20, 120, 40, 255], 3, 'away from the stroke');

    await tool('zoom');
    for (let i = 0; i < 8; i++) await click(await at(0, 300, 400));
    assert.equal(await ev(() => window.__t.api().getZoomPercent()), 130);
    await settle();
    assertNear(await onScreen(await at(0, 300, 400)), [255, 255, 255, 255], 3, 'the stroke at 130%');
    assertNear(await onScreen(await at(0, 300, 470)), [20, 120, 40, 255], 3, 'below the stroke at 130%');
    assert.deepEqual(await shown(0, 300, 400), [255, 255, 255, 255]);
  });
});

describe('develop bake', () => {
  // Each step worked out by hand from the develop chain (exposure, then levels
  // out = outBlack + t x (outWhite - outBlack) / 255) on the layer's own 40, never on a bake.
  test('exposure +1, levels out-black 50, exposure +1.5, exposure 0 show 80, 114, 141, 82', async () => {
    await ev(() => window.__t.addImage(64, 64, () => [40, 40, 40, 255], { left: 100, top: 100 }));
    const levels = { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 50, outWhite: 255 };
    const steps = [
      // 40 x 2
      ['exposure +1', (a) => window.__t.api().setWebGLExposure(1), null, 80],
      // 50 + 80 x 205 / 255 = 114.3
      ['levels out-black 50', (l) => window.__t.api().setLevels(l), levels, 114],
      // 50 + 40 x 2^1.5 x 205 / 255 = 140.95 (113 if the exposure base outlived the levels, 178 if levels met a bake)
      ['exposure +1.5', () => window.__t.api().setWebGLExposure(1.5), null, 141],
      // 50 + 40 x 205 / 255 = 82.2
      ['exposure 0', () => window.__t.api().setWebGLExposure(0), null, 82],
    ];
    for (const [name, fn, arg, want] of steps) {
      await ev(fn, arg);
      await page.waitForTimeout(450);
      const v = (await shown(0, 30, 30))[0];
      assert.ok(Math.abs(v - want) <= 1, `${name}: ${v} vs ${want}`);
    }
  });
});

describe('a bake during a stroke', () => {
  test('a bake that comes due while a stroke paints waits for the release: the stroke stays shown, then the layer is baked', async () => {
    await ev(() => window.__t.addImage(200, 100, () => [90, 90, 90, 255], { left: 100, top: 100 }));
    await ev(() => window.__qsTest.stores.shell.setState({ brushSize: 10 }));
    await tool('eraser');
    const [p0, p1] = [await at(0, 120, 50), await at(0, 140, 50)];
    await page.mouse.move(p0.x, p0.y);
    await page.mouse.down();
    await page.mouse.move(p1.x, p1.y, { steps: 4 });
    // A develop change asks for a bake while the button is still down.
    await ev(() => {
      window.__t.images()[0]._qsBaked = false;
      window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 40, outWhite: 255 });
    });
    await page.waitForTimeout(700);
    assert.equal(await ev(() => window.__t.images()[0]._qsBaked), false, 'no bake while painting');
    assert.deepEqual(await shown(0, 130, 50), [255, 255, 255, 255], 'the stroke shows while it paints');
    await page.mouse.up();
    await page.waitForTimeout(900);
    assert.equal(await ev(() => window.__t.images()[0]._qsBaked), true, 'baked after the release');
    assert.deepEqual(await shown(0, 130, 50), [255, 255, 255, 255]);
    // 40 + 90 x 215 / 255 = 115.9
    assertNear(await shown(0, 60, 50), [116, 116, 116, 255], 1, 'the levels are baked');
    assert.deepEqual(await pristine(0, 130, 50), [255, 255, 255, 255]);
    assert.deepEqual(await pristine(0, 60, 50), [90, 90, 90, 255]);
    await ev(() => window.__t.api().setLevels({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 }));
  });
});

describe('history', () => {
  test('ten undos in one burst end at the right entry with the redo branch intact', async () => {
    await tool('rect');
    const r = await ev(() => window.__t.fc().upperCanvasEl.getBoundingClientRect().toJSON());
    for (let i = 0; i < 12; i++) await drag([{ x: r.left + 20 + i * 30, y: r.top + 20 }, { x: r.left + 40 + i * 30, y: r.top + 40 }]);
    const top = await ev(() => window.__t.api().getHistoryIndex());
    assert.equal(top, 12);
    const undo = page.getByRole('button', { name: 'Undo' });
    for (let i = 0; i < 10; i++) await undo.click({ delay: 0 });
    await ev(() => window.__t.waitFor(() => !window.__t.api().getSerializedData() === false, 4000));
    await page.waitForTimeout(400);
    const s = await ev(() => ({ index: window.__t.api().getHistoryIndex(), redo: window.__t.api().canRedo(), rects: window.__t.api().getObjects().length }));
    assert.deepEqual(s, { index: 2, redo: true, rects: 2 });
    await ev(() => {
      for (let i = 0; i < 10; i++) window.__t.api().redo();
    });
    await page.waitForTimeout(600);
    assert.deepEqual(await ev(() => ({ index: window.__t.api().getHistoryIndex(), rects: window.__t.api().getObjects().length })), { index: 12, rects: 12 });
  });

  test('paint stroke A, undo, stroke B, undo, redo shows only B', async () => {
    await ev(() => window.__t.addImage(100, 60, () => [100, 100, 100, 255], { left: 100, top: 100 }));
    const layerId = await ev(() => window.__t.images()[0].id);
    await ev((id) => {
      const mask = { id: 'mask_paint_1', type: 'paint', enabled: true, invert: false, feather: 0.15, paintedAlphaRef: `mask:${id}:mask_paint_1`, paintedRev: 0, adjustments: { exposure: 1, temperature: 0, tint: 0, contrast: 0, saturation: 0 } };
      window.__qsTest.stores.layers.getState().handleFilterChangeCommitted(id, 'masks', [mask]);
      window.__qsTest.stores.shell.setState({ paintMaskTarget: { layerId: id, maskId: 'mask_paint_1', mode: 'add' }, brushSize: 10 });
      window.__qsTest.stores.shell.getState().setActiveTool('mask-paint');
    }, layerId);
    await page.waitForTimeout(80);
    await drag([await at(0, 20, 30), await at(0, 25, 30)]);
    await page.waitForTimeout(450);
    assert.ok((await shown(0, 22, 30))[0] > 150, 'stroke A brightens');
    const undo = page.getByRole('button', { name: 'Undo' });
    const redo = page.getByRole('button', { name: 'Redo' });
    await undo.click();
    await page.waitForTimeout(450);
    assert.ok((await shown(0, 22, 30))[0] < 110, 'A undone');
    await drag([await at(0, 70, 30), await at(0, 75, 30)]);
    await page.waitForTimeout(450);
    await undo.click();
    await page.waitForTimeout(450);
    await redo.click();
    await page.waitForTimeout(600);
    const [a, b] = [(await shown(0, 22, 30))[0], (await shown(0, 72, 30))[0]];
    assert.ok(a < 110, `A stays undone (${a})`);
    assert.ok(b > 150, `B is back (${b})`);
  });
});

describe('filters and masks', () => {
  // A flat 100-grey layer with one mask of exposure +1: shown = 100 + 100 x weight.
  async function maskedGrey(mask) {
    await ev(() => window.__t.addImage(101, 101, () => [100, 100, 100, 255], { left: 100, top: 100 }));
    await ev((mask) => {
      const o = window.__t.images()[0];
      window.__qsTest.stores.layers.getState().handleFilterChange(o.id, 'masks', [{ id: 'm', enabled: true, invert: false, ...mask, adjustments: { exposure: 1, temperature: 0, tint: 0, contrast: 0, saturation: 0 } }]);
    }, mask);
    await page.waitForTimeout(450);
  }
  const lin = { type: 'linear', startX: 0, startY: 0.5, endX: 1, endY: 0.5 };
  const rad = { type: 'radial', centerX: 0.5, centerY: 0.5, radiusX: 0.5, radiusY: 0.5 };
  // weights by hand at pixel centres (u = (x + 0.5) / 101): smoothstep(0, f, t) x (1 - smoothstep(1 - f, 1, t)) and 1 - smoothstep(1 - f, 1, e)
  const cases = [
    ['linear feather 1 at the middle', { ...lin, feather: 1 }, 50, 50, 125],
    ['linear feather 0.2 at the middle', { ...lin, feather: 0.2 }, 50, 50, 200],
    ['linear feather 0.2 at t 0.1', { ...lin, feather: 0.2 }, 10, 50, 150],
    ['linear inverted at t 0.1', { ...lin, feather: 0.2, invert: true }, 10, 50, 150],
    ['linear inverted at the middle', { ...lin, feather: 0.2, invert: true }, 50, 50, 100],
    ['radial feather 0.2 at the centre', { ...rad, feather: 0.2 }, 50, 50, 200],
    // pixel 95 samples u = 95.5 / 101: e = 0.891, weight 1 - smoothstep(0.8, 1, 0.891) = 0.567
    ['radial feather 0.2 at e 0.89', { ...rad, feather: 0.2 }, 95, 50, 157],
    ['radial inverted at the centre', { ...rad, feather: 0.2, invert: true }, 50, 50, 100],
  ];
  for (const [name, mask, x, y, want] of cases) {
    test(name, async () => {
      await maskedGrey(mask);
      const v = (await shown(0, x, y))[0];
      assert.ok(Math.abs(v - want) <= 4, `${name}: ${v} vs ${want}`);
      assert.equal((await pristine(0, x, y))[0], 100);
    });
  }

  // Each adjustment of a mask on a flat [60, 90, 120] layer, at the centre of a radial mask
  // (weight 1), worked by hand: c x 2^exposure; r x (1 + T/100 x 0.01 + N/100 x 0.005),
  // g x (1 - N/100 x 0.01), b x (1 - T/100 x 0.01 + N/100 x 0.005); (c - 0.5) x (1 + contrast)
  // + 0.5; grey + (c - grey) x (1 + saturation).
  const adjusted = [
    ['exposure 1', { exposure: 1 }, [120, 180, 240]],
    ['temperature 100', { temperature: 100 }, [60.6, 90, 118.8]],
    ['tint -100', { tint: -100 }, [59.7, 90.9, 119.4]],
    ['contrast 0.5', { contrast: 0.5 }, [26.25, 71.25, 116.25]],
    ['saturation 1', { saturation: 1 }, [35.55, 95.55, 155.55]],
    ['all five', { exposure: 0.5, temperature: 100, tint: -100, contrast: 0.2, saturation: -0.5 }, [97.67, 123.64, 146.8]],
    ['all five, the other way', { exposure: -1, temperature: -100, tint: 50, contrast: -0.3, saturation: 0.6 }, [53.91, 70.71, 88.6]],
  ];
  for (const [name, adjustments, want] of adjusted) {
    test(`a mask's ${name} on the filter program`, async () => {
      await ev(() => window.__t.addImage(101, 101, () => [60, 90, 120, 255], { left: 100, top: 100 }));
      await ev((adjustments) => {
        const o = window.__t.images()[0];
        const mask = { id: 'm', type: 'radial', enabled: true, invert: false, feather: 0.2, centerX: 0.5, centerY: 0.5, radiusX: 0.5, radiusY: 0.5, adjustments: { exposure: 0, temperature: 0, tint: 0, contrast: 0, saturation: 0, ...adjustments } };
        window.__qsTest.stores.layers.getState().handleFilterChange(o.id, 'masks', [mask]);
      }, adjustments);
      await page.waitForTimeout(450);
      assert.equal(await ev(() => window.__qsCanvasTest.webglFilter.available()), true);
      assertNear((await shown(0, 50, 50)).slice(0, 3), want, 1, name);
    });
  }

  // The switches on the filter program, alone and together, on a flat [60, 90, 120] layer worked
  // by hand in the program's order (sepia, grayscale, invert): grey = 0.299 r + 0.587 g + 0.114 b;
  // sepia r = 0.393 r + 0.769 g + 0.189 b, g = 0.349 r + 0.686 g + 0.168 b, b = 0.272 r + 0.534 g
  // + 0.131 b; invert 255 - c.
  const switched = [
    ['grayscale', { grayscale: true }, [84.45, 84.45, 84.45]],
    ['sepia', { sepia: true }, [115.47, 102.84, 80.1]],
    ['invert', { invert: true }, [195, 165, 135]],
    ['sepia and invert', { sepia: true, invert: true }, [139.53, 152.16, 174.9]],
    ['sepia and grayscale', { sepia: true, grayscale: true }, [104.03, 104.03, 104.03]],
    ['all three', { sepia: true, grayscale: true, invert: true }, [150.97, 150.97, 150.97]],
  ];
  for (const [name, switches, want] of switched) {
    test(`the filter program's ${name}`, async () => {
      await ev(() => window.__t.addImage(101, 101, () => [60, 90, 120, 255], { left: 100, top: 100 }));
      await ev((switches) => {
        const o = window.__t.images()[0];
        for (const [k, v] of Object.entries(switches)) window.__qsTest.stores.layers.getState().handleFilterChange(o.id, k, v);
      }, switches);
      await page.waitForTimeout(450);
      assert.equal(await ev(() => window.__qsCanvasTest.webglFilter.available()), true);
      assertNear((await shown(0, 50, 50)).slice(0, 3), want, 1, name);
    });
  }

  // The program's output keeps the layer's rows in order and the colour of translucent pixels,
  // opaque (its pixels read back) and translucent (drawn through a canvas): a grey top half over a
  // blue bottom half, brightness +0.1. The layer's source is a bitmap (added from a canvas), which
  // reaches the program with its colour multiplied by its alpha.
  for (const [name, alpha] of [['opaque', 255], ['translucent', 128]]) {
    test(`the filter program keeps a ${name} layer the right way up`, async () => {
      await ev((alpha) => window.__t.addImage(40, 40, (x, y) => (y < 20 ? [100, 100, 100, alpha] : [20, 60, 200, 255]), { left: 100, top: 100 }), alpha);
      await ev(() => {
        const o = window.__t.images()[0];
        window.__qsTest.stores.layers.getState().handleFilterChange(o.id, 'brightness', 0.1);
      });
      await page.waitForTimeout(450);
      assert.equal(await ev(() => window.__qsCanvasTest.webglFilter.available()), true);
      const top = await shown(0, 20, 5);
      assert.ok(Math.abs(top[3] - alpha) <= 1 && Math.abs(top[0] - top[2]) <= 2, `${name}: the top is the grey half: ${top}`);
      assert.equal(await ev(() => window.__t.images()[0]._qsOriginalElement instanceof ImageBitmap), true);
      assertNear(top, [125.5, 125.5, 125.5, alpha], 2, `${name}: top`);
      assertNear(await shown(0, 20, 35), [45.5, 85.5, 225.5, 255], 1, `${name}: bottom`);
    });
  }

  test('the filter program and the fallback agree for brightness and blur', async () => {
    await ev(() => window.__t.addImage(64, 32, (x) => (x < 32 ? [20, 20, 20, 255] : [220, 220, 220, 255]), { left: 100, top: 100 }));
    const run = () =>
      ev(async () => {
        const o = window.__t.images()[0];
        window.__t.api().applyFilters(o, { brightness: 0.1, contrast: 0, saturation: 0, blur: 0.1, grayscale: false, sepia: false, invert: false, masks: [] });
        await window.__t.sleep(50);
        return window.__t.read(o._qsDevelopBase ?? o._renderCanvas, 0, 16, 64, 1).filter((_, i) => i % 4 === 0);
      });
    assert.equal(await ev(() => window.__qsCanvasTest.webglFilter.available()), true);
    const gl = await run();
    await ev(() => window.__qsCanvasTest.webglFilter.reset(true));
    const fb = await run();
    await ev(() => window.__qsCanvasTest.webglFilter.reset(false));
    assert.equal(fb.length, 64);
    for (let i = 0; i < 64; i++) assert.ok(Math.abs(gl[i] - fb[i]) <= 3, `column ${i}: ${gl[i]} vs ${fb[i]}`);
    assert.ok(gl[31] > 46 && gl[31] < 240, 'the edge is blurred');
  });

  // A slider step on a masked layer: the program keeps the layer's source and its AI alpha on
  // the GPU, and its result reaches the layer without reading a canvas back; the pixels are those
  // of a run that keeps nothing.
  test('filter steps upload no source again and read no canvas back; the pixels equal a fresh run', async () => {
    await ev(() => window.__t.addImage(320, 200, (x, y) => [(x * 7) % 256, (y * 5) % 256, (x + y) % 256, 255], { left: 20, top: 20 }));
    await page.evaluate(`${counter}; countWholeLayerTransfers(320 * 200);`);
    const out = await ev(async () => {
      const o = window.__t.images()[0];
      const alpha = new Uint8Array(320 * 200).map((_, i) => (i % 320 < 160 ? 255 : 0));
      window.__t.api().registerAiMaskRuntime(o.id, 'ai1', alpha, 320, 200);
      const adj = { exposure: 0.7, temperature: 30, tint: -10, contrast: 0.2, saturation: 0.1 };
      const params = (b) => ({ brightness: b, contrast: 0.1, saturation: 0.1, blur: 0.1, grayscale: false, sepia: false, invert: false, masks: [
        { id: 'ai1', type: 'ai', enabled: true, invert: false, feather: 0.15, source: 'subject', adjustments: adj },
        { id: 'l1', type: 'linear', enabled: true, invert: false, feather: 0.3, startX: 0.1, startY: 0.5, endX: 0.9, endY: 0.5, adjustments: adj },
      ] });
      window.__t.api().applyFilters(o, params(0.01));
      const steps = [];
      for (let i = 2; i <= 5; i++) {
        const before = { ...window.__transfers };
        window.__t.api().applyFilters(o, params(i * 0.01));
        steps.push({ elementUploads: window.__transfers.elementUploads - before.elementUploads, canvasReads: window.__transfers.canvasReads - before.canvasReads });
      }
      const kept = window.__t.read(o._renderCanvas, 0, 0, 320, 200);
      window.__qsCanvasTest.webglFilter.reset(false);
      window.__t.api().applyFilters(o, params(0.05));
      const fresh = window.__t.read(o._renderCanvas, 0, 0, 320, 200);
      let differ = 0;
      for (let i = 0; i < kept.length; i++) if (kept[i] !== fresh[i]) differ++;
      return { steps, differ, sample: kept.slice(0, 8) };
    });
    assert.deepEqual(out.steps, out.steps.map(() => ({ elementUploads: 0, canvasReads: 0 })), JSON.stringify(out.steps));
    assert.equal(out.differ, 0, `bytes that differ from a fresh run: ${out.differ}`);
    assert.deepEqual(problems, []);
  });

  // A masked, blurred layer of 1.6 MP shown at 80 %: slider steps are drawn at the size shown (the
  // layer's own pixels wait for the changes to stop), steps that keep their inputs give the screen
  // the bytes of a step that keeps nothing, and the whole layer then takes the same settings.
  test('masked filter steps on a layer shown smaller than its pixels reach the screen first, and the whole layer once they stop', async () => {
    const [w, h] = [1600, 1000];
    // A smooth field, so that the pane's pixel at 80 % and the layer's own pixel there are alike.
    await ev(([w, h]) => window.__t.addImage(w, h, (x, y) => [Math.round((x / w) * 255), Math.round((y / h) * 255), 128, 255], { left: 0, top: 0 }), [w, h]);
    const out = await ev(async ([w, h]) => {
      const t = window.__t;
      const api = t.api();
      api.setZoom(80, 0, 0);
      t.fc().renderAll();
      const o = t.images()[0];
      api.registerAiMaskRuntime(o.id, 'ai1', new Uint8Array(w * h).map((_, i) => (i % w < w / 2 ? 255 : 0)), w, h);
      const adj = { exposure: 0.7, temperature: 30, tint: -10, contrast: 0.2, saturation: 0.1 };
      const params = (b) => ({ brightness: b, contrast: 0.1, saturation: 0.1, blur: 0.1, grayscale: false, sepia: false, invert: false, masks: [
        { id: 'ai1', type: 'ai', enabled: true, invert: false, feather: 0.15, source: 'subject', adjustments: adj },
        { id: 'r1', type: 'radial', enabled: true, invert: true, feather: 0.3, centerX: 0.4, centerY: 0.5, radiusX: 0.3, radiusY: 0.2, adjustments: adj },
      ] });
      const pane = t.fc().lowerCanvasEl;
      // Where image pixel (x, y) is on the pane.
      const at = (x, y) => {
        const m = o.calcTransformMatrix();
        const v = t.fc().viewportTransform;
        const [ix, iy] = [x - w / 2, y - h / 2];
        const [X, Y] = [m[0] * ix + m[2] * iy + m[4], m[1] * ix + m[3] * iy + m[5]];
        return [Math.round(v[0] * X + v[2] * Y + v[4]), Math.round(v[1] * X + v[3] * Y + v[5])];
      };
      const [vx, vy] = at(100, 100);
      const view = () => t.read(pane, vx, vy, 200, 120);
      const layer = () => t.read(o._renderCanvas, 100, 100, 1, 1);
      api.applyFilters(o, params(0.01));
      await new Promise((r) => setTimeout(r, 1500));
      const before = layer();
      for (let i = 2; i <= 5; i++) api.applyFilters(o, params(i * 0.01));
      const kept = view();
      const layerDuring = layer();
      window.__qsCanvasTest.webglFilter.reset(false);
      api.applyFilters(o, params(0.05));
      const fresh = view();
      let differ = 0;
      for (let i = 0; i < kept.length; i++) if (kept[i] !== fresh[i]) differ++;
      await t.waitFor(() => layer().join() !== before.join(), 4000);
      await new Promise((r) => setTimeout(r, 100));
      return { before, layerDuring, after: layer(), shown: t.read(pane, vx, vy, 1, 1), differ, inView: vx >= 0 && vy >= 0 && vx + 200 <= pane.width && vy + 120 <= pane.height };
    }, [w, h]);
    assert.ok(out.inView, 'the compared region is on the pane');
    assert.deepEqual(out.layerDuring, out.before, 'the layer keeps its pixels while the steps come');
    assert.equal(out.differ, 0, `bytes on screen that differ from a step that keeps nothing: ${out.differ}`);
    assert.notDeepEqual(out.after, out.before, 'the whole layer takes the settings once the steps stop');
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(out.after[c] - out.shown[c]) <= 6, `screen ${out.shown} against layer ${out.after}`);
    assert.deepEqual(problems, []);
  });

  test('an AI subject mask from the committed model', async () => {
    await ev(() => window.__t.addImage(64, 64, (x, y) => ((x - 32) ** 2 + (y - 32) ** 2 < 300 ? [230, 200, 60, 255] : [20, 30, 40, 255]), { left: 100, top: 100 }));
    await ev(() => window.__qsTest.stores.layers.getState().handleLayerAction('subjectMask'));
    await ev(() => window.__t.waitFor(() => (window.__qsTest.stores.params.getState().perLayer[window.__t.images()[0].id]?.masks ?? []).some((m) => m.type === 'ai'), 15000));
    const r = await ev(() => {
      const id = window.__t.images()[0].id;
      const m = window.__qsTest.stores.params.getState().perLayer[id].masks.find((x) => x.type === 'ai');
      const e = window.__t.api().getPaintMaskRuntime(id, m.id);
      return { id: m.id, source: m.source, modelId: m.modelId, len: e?.data.length, w: e?.width, h: e?.height };
    });
    assert.match(r.id, /^mask_ai_/);
    assert.equal(r.source, 'subject');
    assert.equal(r.len, r.w * r.h);
    assert.ok(r.w > 0);
    assert.deepEqual(problems, []);
  });
});
