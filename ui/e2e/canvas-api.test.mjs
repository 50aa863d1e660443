// The canvas API of the document component, through the test handle in headless Chromium:
// placement, the page background, history (cap, undo, redo, jumps, archives), zoom, documents
// loaded and saved, and the develop bake.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { chromiumOptions, startHttpDevhost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

let host;
let browser;
let page;
let problems;
before(async () => {
  browser = await chromium.launch(chromiumOptions);
  host = await startHttpDevhost();
  ({ page, problems } = await openHandlePage(browser, host));
  await page.evaluate(installCanvasHelpers);
});
after(async () => {
  await browser?.close();
  await host?.stop();
});
beforeEach(async () => {
  await page.evaluate(() => window.__cv.mount());
});
afterEach(async () => {
  await page.evaluate(() => window.__cv.unmount());
  assert.deepEqual(problems, []);
});

// Runs in the page: window.__cv with a mounted 400 x 300 canvas document and small helpers.
function installCanvasHelpers() {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__cv = {
    sleep,
    async mount() {
      this.m = await window.__qsCanvasTest.mountCanvas('t', { width: 400, height: 300 });
      this.api = this.m.api;
      this.fc = this.api.getCanvas();
    },
    unmount() {
      this.m?.unmount();
    },
    solid(w, h, rgb, kind = 'canvas') {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const x = c.getContext('2d');
      x.fillStyle = `rgb(${rgb.join(',')})`;
      x.fillRect(0, 0, w, h);
      return kind === 'bitmap' ? createImageBitmap(c) : c;
    },
    async waitFor(fn, ms = 3000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        if (await fn()) return true;
        await sleep(20);
      }
      return false;
    },
    // Settles a jump and returns after onSettled.
    jump(i) {
      return new Promise((resolve) => {
        let settled = false;
        const ok = this.api.jumpToHistory(i, () => (settled = true));
        this.waitFor(() => settled).then(() => resolve(ok));
      });
    },
    pixel(o, x = 0, y = 0) {
      const el = o._renderCanvas ?? o.getElement();
      const c = document.createElement('canvas');
      c.width = el.width;
      c.height = el.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(el, 0, 0);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    },
    locked(o) {
      return { selectable: o.selectable, evented: o.evented, hasControls: o.hasControls, lockMovementX: o.lockMovementX, lockScalingX: o.lockScalingX, lockRotation: o.lockRotation, bottom: this.fc.getObjects().indexOf(o) === 0 };
    },
    background() {
      return this.fc.getObjects().find((o) => o._qsIsCanvasBackground);
    },
  };
}

const inPage = (fn, arg) => page.evaluate(fn, arg);
const LOCKED = { selectable: false, evented: false, hasControls: false, lockMovementX: true, lockScalingX: true, lockRotation: true, bottom: true };

describe('adding layers', () => {
  test('images are scaled to fit inside a 20 px margin, or centred at scale 1 with preserveSize', async () => {
    const r = await inPage(async () => {
      const { api, solid } = window.__cv;
      const big = await api.addImage(solid(1000, 500, [10, 20, 30]));
      const kept = await api.addImage(solid(1000, 500, [10, 20, 30]), { preserveSize: true });
      const small = await api.addImage(await solid(100, 50, [10, 20, 30], 'bitmap'));
      const pick = (o) => ({ left: o.left, top: o.top, scale: o.scaleX, id: /^image___test_\d+_\d+$/.test(o.id) });
      return [pick(await big), pick(await kept), pick(await small), api.getObjects().length];
    });
    assert.deepEqual(r, [
      { left: 20, top: 60, scale: 0.36, id: true },
      { left: -300, top: -100, scale: 1, id: true },
      { left: 150, top: 125, scale: 1, id: true },
      3,
    ]);
  });

  test('sources that cannot be decoded give null and leave the document as it was', async () => {
    const r = await inPage(async () => {
      const { api } = window.__cv;
      const bad = await api.addImage('data:image/png;base64,AAAA');
      const odd = await api.addImage({ not: 'an image' });
      return [bad, odd, api.getObjects().length, api.getHistoryIndex()];
    });
    assert.deepEqual(r, [null, null, 0, 0]);
  });

  test('text, rectangle and ellipse take the tool settings', async () => {
    const r = await inPage(async () => {
      const { api, m } = window.__cv;
      await m.setProps({ brushColor: '#aa0000', brushSize: 5, textOptions: { fontSize: 500, bold: true, italic: false, underline: true, textAlign: 'center' } });
      api.addText();
      api.addRect();
      api.addEllipse();
      return api.getObjects().map((o) => [o.type, o.fill, o.stroke ?? null, o.strokeWidth, o.fontSize ?? null, o.fontWeight ?? null, o.text ?? null, o.left, o.top]);
    });
    assert.deepEqual(r, [
      ['i-text', '#aa0000', null, 1, 240, '700', 'Double-click to edit text', 200, 150],
      ['rect', 'transparent', '#aa0000', 5, null, null, null, 150, 100],
      ['ellipse', 'transparent', '#aa0000', 5, null, null, null, 150, 100],
    ]);
  });
});

describe('the page background', () => {
  test('has the document size, stays at the bottom, locked, and out of the layer list', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api } = cv;
      api.addRect();
      const bg = api.addBlankCanvasBackground({ width: 640.4, height: 480.6, fill: '#eeeeee' });
      api.addRect();
      bg.set({ scaleX: 0.5, width: 100 });
      const [a, b] = api.getObjects();
      api.setObjectsOrder([b]);
      const order = cv.fc.getObjects().map((o) => (o === bg ? 'bg' : o === a ? 'a' : 'b'));
      return { dims: api.getDocumentDimensions(), listed: api.getObjects().includes(bg), locked: cv.locked(bg), order, fill: bg.fill, id: /^canvas_bg___test_\d+$/.test(bg.id) };
    });
    assert.deepEqual(r, { dims: { width: 640, height: 481 }, listed: false, locked: LOCKED, order: ['bg', 'b', 'a'], fill: '#eeeeee', id: true });
  });

  test('groups refuse the page background and single members', async () => {
    const r = await inPage(async () => {
      const { api, fc } = window.__cv;
      const bg = api.addBlankCanvasBackground({ width: 100, height: 100 });
      api.addRect();
      api.addEllipse();
      const [rect, ell] = api.getObjects();
      const { ActiveSelection } = window.__qsCanvasTest.fabric;
      fc.setActiveObject(new ActiveSelection([bg, rect], { canvas: fc }));
      const withBg = api.groupSelected();
      fc.setActiveObject(new ActiveSelection([rect], { canvas: fc }));
      const single = api.groupSelected();
      fc.setActiveObject(new ActiveSelection([rect, ell], { canvas: fc }));
      const ok = api.groupSelected();
      const g = api.getObjects()[0];
      return { withBg, single, ok, type: g.type, name: g.customName, id: /^group___test_\d+_\d+$/.test(g.id), ungrouped: api.ungroupSelected(), after: api.getObjects().map((o) => o.type) };
    });
    assert.deepEqual(r, { withBg: false, single: false, ok: true, type: 'group', name: 'Group 2', id: true, ungrouped: true, after: ['rect', 'ellipse'] });
  });
});

describe('history', () => {
  test('an unchanged document is not recorded twice; a pixel revision is', async () => {
    const r = await inPage(async () => {
      const { api, sleep } = window.__cv;
      api.addRect();
      await sleep(50);
      const one = api.getHistoryIndex();
      api.saveSnapshot();
      await sleep(50);
      const two = api.getHistoryIndex();
      api.bumpPixelRevision();
      api.saveSnapshot();
      await sleep(50);
      return [one, two, api.getHistoryIndex()];
    });
    assert.deepEqual(r, [1, 1, 2]);
  });

  test('60 entries at most; undo stops at the new first entry and the parameter store learns the overflow', async () => {
    const r = await inPage(async () => {
      const { api, sleep, fc } = window.__cv;
      const params = window.__qsTest.stores.params;
      const told = [];
      const orig = params.getState().rebaseLayerStateHandlesAfterPrune;
      params.setState({ rebaseLayerStateHandlesAfterPrune: (a) => (told.push(a), orig(a)) });
      api.setDocumentOwner('tab-cap');
      api.addRect();
      await sleep(30);
      const rect = api.getObjects()[0];
      for (let i = 1; i <= 61; i++) {
        rect.set({ left: i });
        api.saveSnapshot();
        await sleep(5);
      }
      await sleep(50);
      const index = api.getHistoryIndex();
      for (let i = 0; i < 70; i++) {
        const before = api.getHistoryIndex();
        api.undo();
        await window.__cv.waitFor(() => api.getHistoryIndex() !== before || !api.canUndo(), 500);
        await sleep(5);
      }
      await sleep(100);
      params.setState({ rebaseLayerStateHandlesAfterPrune: orig });
      return { index, first: fc.getObjects()[0]?.left, canUndo: api.canUndo(), at: api.getHistoryIndex(), told };
    });
    // Initial + added rect + 61 moves = 63 entries, 3 dropped: the first kept entry has the rect at left 2.
    assert.equal(r.index, 59);
    assert.deepEqual([r.first, r.canUndo, r.at], [2, false, 0]);
    assert.deepEqual(r.told, [{ tabId: 'tab-cap', overflow: 1 }, { tabId: 'tab-cap', overflow: 1 }, { tabId: 'tab-cap', overflow: 1 }]);
  });

  test('an edit after an undo discards the redo branch; jumps check their index', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep } = cv;
      api.addRect();
      api.addEllipse();
      await sleep(30);
      await cv.jump(1);
      const afterUndo = [api.getObjects().length, api.canRedo()];
      api.addText('x');
      await sleep(30);
      let settled = 0;
      const same = api.jumpToHistory(api.getHistoryIndex(), () => settled++);
      const below = api.jumpToHistory(-1, () => settled++);
      const beyond = api.jumpToHistory(3, () => settled++);
      const fraction = api.jumpToHistory(0.5, () => settled++);
      return { afterUndo, redo: api.canRedo(), types: api.getObjects().map((o) => o.type), same, below, beyond, fraction, settled, len: api.getHistoryIndex() };
    });
    assert.deepEqual(r, { afterUndo: [1, true], redo: false, types: ['rect', 'i-text'], same: true, below: false, beyond: false, fraction: false, settled: 4, len: 2 });
  });

  test('while a jump loads, the document is not serialised', async () => {
    const r = await inPage(async () => {
      const { api, sleep, solid } = window.__cv;
      await api.addImage(solid(64, 64, [200, 10, 10]));
      api.addRect();
      await sleep(30);
      let during;
      const done = new Promise((resolve) => api.jumpToHistory(1, resolve));
      during = [api.getSerializedData(), api.getCanvasDataURL()];
      await done;
      return { during, after: api.getSerializedData() !== null };
    });
    assert.deepEqual(r, { during: [null, null], after: true });
  });

  test('undo, redo, jumps and archive restores lock the page background again', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep } = cv;
      api.setDocumentOwner('tab-bg');
      api.loadSerializedData({ objects: [{ type: 'rect', width: 300, height: 200, fill: '#ffffff', _qsIsCanvasBackground: true, _qsDocumentWidth: 300, _qsDocumentHeight: 200, id: 'bg1' }] });
      await cv.waitFor(() => cv.background());
      api.addRect();
      api.addEllipse();
      await sleep(30);
      const seen = [];
      await cv.jump(1);
      seen.push(cv.locked(cv.background()));
      api.redo();
      await cv.waitFor(() => api.getHistoryIndex() === 2);
      await sleep(50);
      seen.push(cv.locked(cv.background()));
      await cv.jump(0);
      seen.push(cv.locked(cv.background()));
      const archived = api.archiveCurrentStack();
      const archive = window.__qsCanvasTest.peekArchive('tab-bg');
      api.clearAll();
      const restored = await new Promise((resolve) => {
        const ok = api.restoreHistoryArchive(archive, { onSettled: () => resolve(ok) });
      });
      seen.push(cv.locked(cv.background()));
      return { archived, restored, seen, has: api.hasHistoryArchive('tab-bg'), objects: api.getObjects().length, index: api.getHistoryIndex() };
    });
    assert.deepEqual([r.archived, r.restored, r.has, r.objects, r.index], [true, true, true, 0, 0]);
    assert.equal(r.seen.length, 4);
    for (const s of r.seen) assert.deepEqual(s, LOCKED);
  });

  test('an archived history comes back with its pixels; a shared bitmap outlives the snapshots that drop it', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep, solid } = cv;
      api.setDocumentOwner('tab-arch');
      api.loadSerializedData({ objects: [] });
      await sleep(50);
      const img = await api.addImage(await solid(32, 32, [30, 160, 90], 'bitmap'));
      await sleep(50);
      const bitmap = img._qsOriginalElement;
      const isBitmap = bitmap instanceof ImageBitmap;
      // 60 more snapshots drop the entry that first held the bitmap.
      for (let i = 0; i < 60; i++) {
        img.set({ left: i });
        api.saveSnapshot();
        await sleep(5);
      }
      await sleep(50);
      const liveAfterPrune = cv.pixel(img);
      const refs = window.__qsCanvasTest.bitmapRefCount(bitmap);
      const stackId = api.getCurrentStackId();
      const archived = api.archiveCurrentStack();
      const archive = window.__qsCanvasTest.takeArchive('tab-arch');
      api.clearAll();
      const cleared = [api.getObjects().length, api.getHistoryIndex(), api.canUndo()];
      const restored = await new Promise((resolve) => {
        const ok = api.restoreHistoryArchive(archive, { onSettled: () => resolve(ok) });
      });
      const back = api.getObjects()[0];
      const first = await cv.jump(0);
      const again = await cv.jump(60);
      const img2 = api.getObjects()[0];
      return {
        isBitmap, liveAfterPrune, refs: refs > 0, stackId: !!stackId, archived, cleared, restored,
        restoredIndex: archive.index, back: back && cv.pixel(back), newStack: api.getCurrentStackId() !== stackId, first, again, later: img2 && [img2.left, cv.pixel(img2)],
      };
    });
    assert.deepEqual(r, {
      isBitmap: true, liveAfterPrune: [30, 160, 90, 255], refs: true, stackId: true, archived: true, cleared: [0, 0, false], restored: true,
      restoredIndex: 59, back: [30, 160, 90, 255], newStack: true, first: true, again: false, later: [0, [30, 160, 90, 255]],
    });
  });
});

describe('documents', () => {
  test('a saved document keeps every image, grouped ones too, and loads back with its pixels', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep, solid, fc } = cv;
      api.addBlankCanvasBackground({ width: 200, height: 100 });
      await api.addImage(await solid(20, 10, [250, 0, 0], 'bitmap'));
      await api.addImage(solid(20, 10, [0, 0, 250]));
      await sleep(50);
      const { ActiveSelection } = window.__qsCanvasTest.fabric;
      fc.setActiveObject(new ActiveSelection(api.getObjects(), { canvas: fc }));
      api.groupSelected();
      await sleep(30);
      const withoutDoc = api.getSerializedData();
      const doc = api.getSerializedData({ includeDocument: true });
      const kids = doc.objects.find((o) => o.type === 'group').objects.map((k) => k.src.slice(0, 22));
      api.clearAll();
      api.loadSerializedData(doc);
      await cv.waitFor(() => api.getObjects().length === 1);
      await sleep(100);
      const g = api.getObjects()[0];
      const pixels = g.getObjects().map((k) => cv.pixel(k, 5, 5));
      return { without: withoutDoc.objects.map((o) => o.type), with: doc.objects.map((o) => o.type), kids, pixels, bg: cv.locked(cv.background()) };
    });
    assert.deepEqual(r.without, ['group']);
    assert.deepEqual(r.with, ['rect', 'group']);
    assert.deepEqual(r.kids, ['data:image/png;base64,', 'data:image/png;base64,']);
    assert.deepEqual(r.pixels, [[250, 0, 0, 255], [0, 0, 250, 255]]);
    assert.deepEqual(r.bg, LOCKED);
  });

  test('loading takes only known kinds and data: or blob: images; images that fail stay as empty layers', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api } = cv;
      const png = cv.solid(4, 4, [1, 2, 3]).toDataURL();
      let done = false;
      api.loadSerializedData(
        {
          objects: [
            { type: 'image', id: 'ok', src: png, width: 4, height: 4 },
            { type: 'image', id: 'remote', src: '/logo.png', width: 8, height: 6 },
            { type: 'image', id: 'broken', src: 'data:image/png;base64,AAAA', width: 5, height: 3 },
            { type: 'script', id: 'nope' },
            { type: 'rect', id: 'pat', width: 3, height: 3, fill: { type: 'pattern', source: 'https://example.invalid/p.png' } },
            { type: 'rect', id: 'bg', width: 50, height: 40, _qsIsCanvasBackground: true, selectable: true, evented: true },
          ],
        },
        () => (done = true),
      );
      await cv.waitFor(() => done);
      await cv.sleep(100);
      const objs = cv.fc.getObjects();
      return {
        ids: objs.map((o) => o.id),
        sizes: objs.filter((o) => o.type === 'image').map((o) => [o.id, o.width, o.height, cv.pixel(o)[3]]),
        patternFill: objs.find((o) => o.id === 'pat').fill,
        bg: cv.locked(cv.background()),
      };
    });
    assert.deepEqual(r.ids, ['bg', 'ok', 'remote', 'broken', 'pat']);
    assert.deepEqual(r.sizes, [['ok', 4, 4, 255], ['remote', 8, 6, 0], ['broken', 5, 3, 0]]);
    assert.equal(r.patternFill, null);
    assert.deepEqual(r.bg, LOCKED);
  });
});

describe('view', () => {
  test('zoom steps, limits and the fixed point', async () => {
    const r = await inPage(async () => {
      const { api, fc } = window.__cv;
      const same = [api.setZoom(100), fc.viewportTransform.slice()];
      api.setZoom(200, 100, 50);
      const vt = fc.viewportTransform.slice();
      api.setZoom(495);
      const a = api.zoomIn();
      const b = api.zoomIn();
      api.setZoom(15);
      const c = api.zoomOut();
      const d = api.zoomOut();
      api.resetZoom();
      return { same, vt, a, b, c, d, reset: [api.getZoomPercent(), fc.viewportTransform.slice()] };
    });
    assert.deepEqual(r.same, [100, [1, 0, 0, 1, 0, 0]]);
    assert.deepEqual(r.vt, [2, 0, 0, 2, -100, -50]);
    assert.deepEqual([r.a, r.b, r.c, r.d], [500, 500, 10, 10]);
    assert.deepEqual(r.reset, [100, [1, 0, 0, 1, 0, 0]]);
  });
});

describe('develop', () => {
  test('develop settings are baked once: reselecting the layer does not apply them again', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep, solid, fc, m } = cv;
      const img = await api.addImage(solid(16, 16, [100, 100, 100]));
      await sleep(50);
      api.setLevels({ outBlack: 50 });
      await sleep(450);
      const baked = cv.pixel(img);
      fc.discardActiveObject();
      fc.setActiveObject(img);
      await sleep(100);
      await m.setProps({ activeLayerId: null });
      await m.setProps({ activeLayerId: img.id });
      api.reloadActiveImageInWebGL();
      await sleep(450);
      const again = cv.pixel(img);
      api.setLevels({ outBlack: 0 });
      await sleep(450);
      return { baked, again, back: cv.pixel(img) };
    });
    // 50 + 100 x 205 / 255 = 130.4
    assert.ok(Math.abs(r.baked[0] - 130) <= 1, `baked ${r.baked}`);
    assert.deepEqual(r.again, r.baked);
    assert.ok(Math.abs(r.back[0] - 100) <= 1, `back ${r.back}`);
  });

  test('exposure on the CPU doubles the pixels and going back to 0 restores them exactly', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep, solid } = cv;
      const img = await api.addImage(solid(8, 8, [100, 30, 200]));
      await sleep(50);
      api.setWebGLExposure(1);
      const up = cv.pixel(img);
      api.setWebGLExposure(0);
      return { up, back: cv.pixel(img), base: img._qsExposureBaseCanvas ?? null };
    });
    assert.deepEqual(r, { up: [200, 60, 255, 255], back: [100, 30, 200, 255], base: null });
  });

  test('curves of the active layer apply on the CPU; identity curves switch them off', async () => {
    const r = await inPage(async () => {
      const cv = window.__cv;
      const { api, sleep, solid, m } = cv;
      const img = await api.addImage(solid(8, 8, [0, 64, 255]));
      await sleep(50);
      await m.setProps({ activeLayerId: img.id, activeCurves: { RGB: [{ x: 0, y: 255 }, { x: 255, y: 0 }] } });
      const inverted = cv.pixel(img);
      await m.setProps({ activeCurves: { RGB: [{ x: 0, y: 0 }, { x: 255, y: 255 }] } });
      await sleep(450);
      return { inverted, back: cv.pixel(img) };
    });
    assert.deepEqual(r, { inverted: [255, 191, 0, 255], back: [0, 64, 255, 255] });
  });
});
