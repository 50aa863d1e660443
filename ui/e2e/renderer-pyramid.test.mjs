// The renderer's pyramid mode against real pyramids in the dev host: tiles drawn at their true
// size, the level for a zoomed-out view, late tiles of a cleared pyramid, failed tiles fetched
// again, and the pyramid histogram.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browser, host, useSharedHost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

const speedChecks = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'renderer-speed-checks.js'), 'utf8');

let page;
useSharedHost({
  setup: async () => {
    ({ page } = await openHandlePage(browser, host));
    await page.evaluate(installPyramidHelpers);
    await page.evaluate(`(() => { ${speedChecks}; window.__animationFrameMarks = animationFrameMarks; })()`);
  },
});

function installPyramidHelpers() {
  const T = window.__qsCanvasTest;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__py = {
    // w x h RGBA whose pixel (x, y) is (x mod 256, y mod 256, seed, 255).
    pixels(w, h, seed) {
      const p = new Uint8Array(w * h * 4);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) p.set([x & 255, y & 255, seed, 255], (y * w + x) * 4);
      return p;
    },
    async create(id, w, h, seed, tileSize = 128) {
      const meta = await T.invoke('create_pyramid_with_id_command', { imageId: id, pixels: this.pixels(w, h, seed), width: w, height: h, channels: 4, tileSize });
      meta.levels = [];
      for (let level = 0; level < meta.num_levels; level++) meta.levels.push(await T.invoke('get_level_meta_with_id_command', { imageId: id, level }));
      return meta;
    },
    renderer(w, h) {
      const c = document.createElement('canvas');
      c.style.width = `${w}px`;
      c.style.height = `${h}px`;
      c.style.display = 'block';
      document.body.appendChild(c);
      const r = T.createRenderer(c);
      r.__canvas = c;
      return r;
    },
    async complete(r, ms = 10000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        const s = r.getLastFrameStats();
        if (s && s.visible > 0 && s.drawn === s.visible) return s;
        await sleep(20);
      }
      return r.getLastFrameStats();
    },
    read(r) {
      const gl = r.getGL();
      const c = r.__canvas;
      const px = new Uint8Array(c.width * c.height * 4);
      gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return { px, w: c.width, h: c.height };
    },
    // Largest difference between the canvas (rows bottom first) and the pixels of a w x h source.
    worst(r, w, h, seed) {
      const { px, w: cw, h: ch } = this.read(r);
      const src = this.pixels(w, h, seed);
      let worst = 0;
      for (let y = 0; y < Math.min(h, ch); y++)
        for (let x = 0; x < Math.min(w, cw); x++)
          for (let k = 0; k < 4; k++) worst = Math.max(worst, Math.abs(px[((ch - 1 - y) * cw + x) * 4 + k] - src[(y * w + x) * 4 + k]));
      return worst;
    },
  };
}

describe('pyramid mode', () => {
  test('every tile, edge tiles included, is drawn over exactly its share of the image', async () => {
    const r = await page.evaluate(async () => {
      const P = window.__py;
      const meta = await P.create('edge', 300, 200, 7);
      const r = P.renderer(300, 200);
      r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: 300, height: 200 });
      r.loadPyramid(meta, 'edge');
      const stats = await P.complete(r);
      const out = { stats, worst: P.worst(r, 300, 200, 7), mode: r.isPyramidMode(), ids: r.listPyramidImages(), active: r.getActivePyramidId() };
      r.destroy();
      return out;
    });
    assert.deepEqual(r.stats, { imageId: 'edge', level: 0, visible: 6, drawn: 6 });
    assert.equal(r.worst, 0);
    assert.deepEqual([r.mode, r.ids, r.active], [true, ['edge'], 'edge']);
  });

  test('a zoomed-out view draws a coarser level', async () => {
    const r = await page.evaluate(async () => {
      const P = window.__py;
      const meta = await P.create('zoom', 300, 200, 9);
      const r = P.renderer(300, 200);
      r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: 300, height: 200 });
      r.setViewportTransform([0.5, 0, 0, 0.5, 0, 0]);
      r.loadPyramid(meta, 'zoom');
      const stats = await P.complete(r);
      r.destroy();
      return stats;
    });
    assert.deepEqual(r, { imageId: 'zoom', level: 1, visible: 2, drawn: 2 });
  });

  test('tiles of a pyramid cleared while they load are not kept', async () => {
    // Tile replies are held and answered out of order: the new pyramid's first, the old one's late.
    const r = await page.evaluate(async () => {
      const P = window.__py;
      const meta = await P.create('__default', 300, 200, 11);
      const held = [];
      let seed = 11;
      const invoke = (cmd, a) => {
        if (cmd !== 'get_tile_with_id_command') return window.__qsCanvasTest.invoke(cmd, a);
        const s = seed;
        return new Promise((resolve) => held.push({ s, a, resolve }));
      };
      const answer = ({ s, a, resolve }) => {
        const lm = meta.levels[a.level];
        const tw = Math.min(128, lm.width - a.col * 128);
        const th = Math.min(128, lm.height - a.row * 128);
        const src = P.pixels(300, 200, s);
        const out = new Uint8Array(tw * th * 4);
        for (let y = 0; y < th; y++) out.set(src.subarray(((a.row * 128 + y) * 300 + a.col * 128) * 4, ((a.row * 128 + y) * 300 + a.col * 128 + tw) * 4), y * tw * 4);
        resolve(out);
      };
      const c = document.createElement('canvas');
      c.style.width = '300px';
      c.style.height = '200px';
      c.style.display = 'block';
      document.body.appendChild(c);
      const r = window.__qsCanvasTest.createRenderer(c, { invoke });
      r.__canvas = c;
      r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: 300, height: 200 });
      r.loadPyramid(meta, '__default');
      r.renderActiveLayerSync();
      const old = held.splice(0);
      r.clearPyramid('__default');
      seed = 99;
      r.loadPyramid(meta, '__default');
      r.renderActiveLayerSync();
      const fresh = held.splice(0);
      fresh.forEach(answer);
      const stats = await P.complete(r);
      old.forEach(answer);
      await new Promise((res) => setTimeout(res, 100));
      r.renderActiveLayerSync();
      const out = { requested: [old.length, fresh.length], stats, worst: P.worst(r, 300, 200, 99) };
      r.destroy();
      return out;
    });
    assert.deepEqual(r.requested, [6, 6]);
    assert.equal(r.stats.drawn, 6);
    assert.equal(r.worst, 0);
  });

  test('a failed tile stays undrawn and is asked for again by the next frame', async () => {
    const r = await page.evaluate(async () => {
      const P = window.__py;
      const meta = await P.create('probe', 300, 200, 3);
      await window.__qsCanvasTest.invoke('drop_pyramid_with_id_command', { imageId: 'probe' });
      const r = P.renderer(300, 200);
      r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: 300, height: 200 });
      r.loadPyramid(meta, 'probe');
      await new Promise((res) => setTimeout(res, 300));
      const before = r.getLastFrameStats();
      await P.create('probe', 300, 200, 3);
      r.setViewportTransform([1, 0, 0, 1, 0, 0]);
      const after = await P.complete(r);
      const out = { before, after, worst: P.worst(r, 300, 200, 3) };
      r.destroy();
      return out;
    });
    assert.equal(r.before.drawn, 0);
    assert.deepEqual(r.after, { imageId: 'probe', level: 0, visible: 6, drawn: 6 });
    assert.equal(r.worst, 0);
  });

  test('the last tile to come is drawn at once, and a second batch in the same frame waits for the next one', async () => {
    // Tile replies are held; a zoom asks for the coarser level's tiles while the first level's
    // are still out. Both batches are answered in one task: the visible (coarser) batch draws
    // the view outside any animation frame, the late one renders in the next frame.
    const r = await page.evaluate(async () => {
      const P = window.__py;
      const T = window.__qsCanvasTest;
      const meta = await P.create('soon', 300, 200, 5);
      const marks = window.__animationFrameMarks();
      try {
        const held = [];
        const invoke = (cmd, a) => (cmd === 'get_tile_with_id_command' ? new Promise((res) => held.push({ a, res })) : T.invoke(cmd, a));
        const frames = [];
        const c = document.createElement('canvas');
        c.style.width = '300px';
        c.style.height = '200px';
        c.style.display = 'block';
        document.body.appendChild(c);
        const r = T.createRenderer(c, { invoke, onPyramidFrame: (s) => frames.push({ ...s, inFrame: marks.inFrame() }) });
        r.__canvas = c;
        r.setImageTransform({ left: 0, top: 0, scaleX: 1, scaleY: 1, width: 300, height: 200 });
        r.loadPyramid(meta, 'soon');
        const fine = held.splice(0);
        r.setViewportTransform([0.5, 0, 0, 0.5, 0, 0]);
        r.renderActiveLayerSync();
        const coarse = held.splice(0);
        const reply = ({ a, res }) => T.invoke('get_tile_with_id_command', a);
        const [coarseBytes, fineBytes] = await Promise.all([Promise.all(coarse.map(reply)), Promise.all(fine.map(reply))]);
        const before = frames.length;
        coarse.forEach((h, k) => h.res(coarseBytes[k]));
        fine.forEach((h, k) => h.res(fineBytes[k]));
        await new Promise((res) => marks.raf(() => setTimeout(res, 0)));
        const atOnce = frames.slice(before).filter((f) => !f.inFrame);
        const next = frames.slice(before).filter((f) => f.inFrame);
        const out = { requested: [fine.length, coarse.length], atOnce, next };
        r.destroy();
        c.remove();
        return out;
      } finally {
        marks.restore();
      }
    });
    assert.deepEqual(r.requested, [6, 2]);
    assert.deepEqual(r.atOnce, [{ imageId: 'soon', level: 1, visible: 2, drawn: 2, inFrame: false }]);
    assert.deepEqual(r.next, [{ imageId: 'soon', level: 1, visible: 2, drawn: 2, inFrame: true }]);
  });

  test('shared speed checks: a view drawn as its last tile comes, warming keeps the canvas, textures taken again', async () => {
    const lines = await page.evaluate(`(async () => { ${speedChecks}; return await rendererSpeedChecks(window.__qsCanvasTest); })()`);
    assert.deepEqual(lines.filter((l) => !l.startsWith('PASS')), [], lines.join('\n'));
    assert.equal(lines.length, 3);
  });

  test('the pyramid histogram counts luminance per pixel like the preview histogram', async () => {
    const r = await page.evaluate(async () => {
      const T = window.__qsCanvasTest;
      const w = 300;
      const h = 200;
      const px = new Uint8Array(w * h * 4);
      for (let i = 0; i < w * h; i++) px.set(i % 2 ? [200, 200, 200, 255] : [255, 0, 0, 255], i * 4);
      const meta = await T.invoke('create_pyramid_with_id_command', { imageId: 'hist', pixels: px, width: w, height: h, channels: 4, tileSize: 512 });
      meta.levels = [await T.invoke('get_level_meta_with_id_command', { imageId: 'hist', level: 0 })];
      const c = document.createElement('canvas');
      document.body.appendChild(c);
      const r = T.createRenderer(c);
      r.loadPyramid(meta, 'hist');
      const hist = await r.getPyramidHistogram(1, 'hist');
      r.destroy();
      const sum = (a) => Array.from(a).reduce((s, v) => s + v, 0);
      return { r255: hist.r[255], r200: hist.r[200], g0: hist.g[0], l200: hist.l[200], l76: hist.l[76], total: sum(hist.l), pixels: w * h };
    });
    assert.deepEqual(r, { r255: 30000, r200: 30000, g0: 30000, l200: 30000, l76: 30000, total: 60000, pixels: 60000 });
  });
});
