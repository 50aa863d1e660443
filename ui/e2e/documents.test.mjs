// Documents and tabs in headless Chromium against the dev host, from the program's own controls:
// opening from the File menu and the home screen, tab switching, closing and reopening, project
// files, PSD export refusals, and the autosave across a page reload. Dialog answers are queued
// through the dev host.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { browser, host, useSharedShell, withAlertingShell, waitFor as waitUntil } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';
import { encodePng } from '../../tests/devhost/lib/png.mjs';
import { outsideDir } from '../../tests/devhost/lib/devhost.mjs';

let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'photos');
    mkdirSync(dir, { recursive: true });
  },
});

// A solid RGB image.
function png(name, w, h, rgb) {
  const samples = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h; i++) samples.set(rgb, i * 3);
  const file = path.join(dir, name);
  writeFileSync(file, encodePng(w, h, samples));
  return file;
}

// Noise does not compress: a file that takes a while to read, decode and bring back, with a
// solid patch of `rgb` at its centre.
function noisyPng(name, w, h, rgb) {
  const samples = Buffer.alloc(w * h * 3);
  for (let i = 0; i < samples.length; i++) samples[i] = (i * 2654435761) >>> 24;
  for (let y = h / 2 - 4; y < h / 2 + 4; y++) for (let x = w / 2 - 4; x < w / 2 + 4; x++) samples.set(rgb, (y * w + x) * 3);
  const file = path.join(dir, name);
  writeFileSync(file, encodePng(w, h, samples));
  return file;
}

function dng(name) {
  const file = path.join(dir, name);
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), '--width', '64', '--height', '48', file]);
  return file;
}

function psdWithGroup(name) {
  const require = createRequire(path.join(repoRoot, 'tests/psd/package.json'));
  const agpsd = require('ag-psd');
  agpsd.initializeCanvas(
    () => {
      throw new Error('no canvas');
    },
    (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
  );
  const img = (w, h, rgba) => {
    const data = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i++) data.set(rgba, i * 4);
    return { width: w, height: h, data };
  };
  const doc = {
    width: 40,
    height: 30,
    children: [
      { name: 'Base', left: 0, top: 0, right: 40, bottom: 30, imageData: img(40, 30, [200, 0, 0, 255]) },
      {
        name: 'Group',
        children: [
          { name: 'Inner', left: 5, top: 5, right: 15, bottom: 15, imageData: img(10, 10, [0, 0, 200, 255]) },
          { name: 'Hidden', hidden: true, left: 0, top: 0, right: 10, bottom: 10, imageData: img(10, 10, [0, 200, 0, 255]) },
        ],
      },
    ],
  };
  const file = path.join(dir, name);
  writeFileSync(file, agpsd.writePsdBuffer(doc));
  return file;
}

const waitFor = (check, ms = 15000) => waitUntil(check, ms);

const withShell = (fn, options = {}) => withAlertingShell(browser, host, fn, options);

const tabsOf = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.map((t) => ({ tabId: t.tabId, name: t.name, kind: t.kind, dirty: t.dirty, filePath: t.filePath })));
const activeTab = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().activeTabId);

// The colour at the centre of the active document's first image layer: its source image, or
// (shown) what the canvas draws after the develop settings were baked in.
const centrePixel = (page, shown = false) =>
  page.evaluate((shown) => {
    const api = window.__QS_CANVAS_API__;
    const img = api?.getObjects().find((o) => o.type === 'image');
    const el = shown ? img?.getElement?.() : (img?._qsOriginalElement ?? img?.getElement?.());
    if (!el) return null;
    const c = document.createElement('canvas');
    c.width = el.naturalWidth || el.width;
    c.height = el.naturalHeight || el.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(el, 0, 0);
    const d = ctx.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, shown);

async function openFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
}

async function waitForImage(page, rgb) {
  let last = null;
  try {
    await waitFor(async () => {
      last = await centrePixel(page);
      return last && last.every((v, i) => Math.abs(v - rgb[i]) <= 2);
    });
  } catch {
    throw new Error(`expected the image ${rgb}, the canvas holds ${last}`);
  }
}

describe('opening files', () => {
  test('a PNG from the File menu becomes a tab holding its pixels; a second file is a second tab; the first again only activates its tab', async () => {
    const red = png('red.png', 32, 24, [220, 10, 10]);
    const blue = png('blue.png', 32, 24, [10, 10, 220]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, red);
      await waitFor(async () => (await tabsOf(page)).length === 1);
      await waitForImage(page, [220, 10, 10]);
      assert.equal(await page.locator('[data-testid="tab-strip"] [role="tab"]').count(), 1);
      assert.match(await page.locator('[data-testid="tab-strip"] [role="tab"]').first().innerText(), /red\.png/);
      const calls = await host.calls();
      const open = calls.find((c) => c.cmd === 'plugin:dialog|open');
      assert.deepEqual(open.args.filters.map((f) => f.name), ['Images', 'RAW Photos', 'Photoshop Documents', 'All Files']);

      await openFromMenu(page, blue);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitForImage(page, [10, 10, 220]);
      const [a, b] = await tabsOf(page);
      assert.equal(await activeTab(page), b.tabId);

      // Opening the first file again only activates its tab.
      await openFromMenu(page, red);
      await waitFor(async () => (await activeTab(page)) === a.tabId);
      await waitForImage(page, [220, 10, 10]);
      assert.equal((await tabsOf(page)).length, 2);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qs:recentFiles'))), [blue, red]);
      assert.deepEqual(problems, []);
    });
  });
});

const store = (page, name, fn, ...args) => page.evaluate(([n, f, a]) => new Function('s', 'args', `return (${f})(s, args)`)(window.__qsTest.stores[n], a), [name, fn.toString(), args]);
const exposureOf = (page, tabId) => store(page, 'params', (s, [id]) => s.getState().byTab[id]?.global.exposure ?? null, tabId);
const setExposure = (page, v) =>
  store(page, 'params', (s, [ev]) => {
    s.getState().setGlobalParam('exposure', ev);
    s.getState().pushSnapshot('Exposure');
  }, v);
const tabButton = (page, name) => page.locator('[data-testid="tab-strip"] [role="tab"]', { hasText: name });

describe('tabs', () => {
  test('switching A -> B -> A keeps each tab its own image and edit; closing a dirty tab asks; reopening brings it back', async () => {
    const a = png('switch-a.png', 30, 20, [200, 40, 40]);
    const b = png('switch-b.png', 30, 20, [40, 200, 40]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, a);
      await waitForImage(page, [200, 40, 40]);
      await setExposure(page, 0.7);
      await openFromMenu(page, b);
      await waitForImage(page, [40, 200, 40]);
      await setExposure(page, -0.4);
      const [ta, tb] = await tabsOf(page);
      assert.equal(ta.dirty, true);
      assert.equal(tb.dirty, true);

      await tabButton(page, 'switch-a.png').click();
      await waitForImage(page, [200, 40, 40]);
      assert.equal(await store(page, 'params', (s) => s.getState().global.exposure), 0.7);
      // Its own edit is what the canvas shows: brighter than the source.
      await waitFor(async () => ((await centrePixel(page, true)) ?? [0])[1] > 45);
      await tabButton(page, 'switch-b.png').click();
      await waitForImage(page, [40, 200, 40]);
      assert.equal(await store(page, 'params', (s) => s.getState().global.exposure), -0.4);
      await waitFor(async () => ((await centrePixel(page, true)) ?? [0, 255])[1] < 195);
      await tabButton(page, 'switch-a.png').click();
      await waitForImage(page, [200, 40, 40]);
      assert.equal(await exposureOf(page, tb.tabId), -0.4);
      // Each document is the canvas owner's own.
      assert.equal(await page.evaluate(() => window.__QS_CANVAS_API__.getDocumentOwner()), ta.tabId);

      // A dirty tab asks before it closes: No keeps it, Yes closes it.
      await host.queueAnswer('plugin:dialog|message', false);
      await tabButton(page, 'switch-a.png').locator('.qs-tab-close').click();
      await waitFor(async () => (await host.calls()).some((c) => c.cmd === 'plugin:dialog|message'));
      await page.waitForTimeout(300);
      assert.equal((await tabsOf(page)).length, 2);
      const asked = (await host.calls()).find((c) => c.cmd === 'plugin:dialog|message');
      assert.match(asked.args.message, /"switch-a\.png" has unsaved changes/);
      await host.queueAnswer('plugin:dialog|message', true);
      await tabButton(page, 'switch-a.png').locator('.qs-tab-close').click();
      await waitFor(async () => (await tabsOf(page)).length === 1);
      await waitForImage(page, [40, 200, 40]);

      // Reopen from the tab menu: the tab, its image and its parameters come back.
      await tabButton(page, 'switch-b.png').click({ button: 'right' });
      await page.getByTestId('tab-menu').getByRole('menuitem', { name: 'Reopen Closed Tab' }).click();
      await waitFor(async () => (await tabsOf(page)).length === 2);
      assert.equal(await activeTab(page), ta.tabId);
      await waitForImage(page, [200, 40, 40]);
      assert.equal(await exposureOf(page, ta.tabId), 0.7);
      assert.equal((await tabsOf(page))[1].dirty, false);
      assert.deepEqual(problems, []);
    });
  });
});

describe('kinds of files', () => {
  test('a RAW, a PSD with a group and an image above the size limit', async () => {
    const raw = dng('shot.dng');
    const psd = psdWithGroup('layers.psd');
    const big = png('wide.png', 4100, 8, [90, 90, 160]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, raw);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'raw' && (await centrePixel(page)) !== null);

      await openFromMenu(page, psd);
      await waitFor(async () => (await page.evaluate(() => window.__QS_CANVAS_API__.getObjects().filter((o) => o.type === 'image').length)) === 2);
      assert.equal((await tabsOf(page))[1].kind, 'psd');
      const names = await page.evaluate(() => window.__QS_CANVAS_API__.getObjects().map((o) => o.customName));
      assert.deepEqual(names, ['Base', 'Inner']);

      await openFromMenu(page, big);
      await waitFor(async () => (await tabsOf(page))[2]?.kind === 'pyramid');
      const third = (await tabsOf(page))[2];
      const calls = await host.calls();
      void calls;
      assert.deepEqual(await page.evaluate((id) => window.__QS_CANVAS_API__.listPyramidImages(), third.tabId), [third.tabId]);
      assert.equal(await tabButton(page, 'wide.png').locator('svg.qs-mark-icon[data-mark="🔺"]').count(), 1);

      // Closing the pyramid tab drops its pyramid.
      await tabButton(page, 'wide.png').locator('.qs-tab-close').click();
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitFor(() => host.invoke('get_pyramid_meta_with_id_command', { imageId: third.tabId }).then(() => false, () => true));
      assert.deepEqual(problems, []);
    });
  });

  test('a failed opening leaves no tab; a refused path asks for its root', async () => {
    const broken = path.join(dir, 'broken.png');
    writeFileSync(broken, 'not a png');
    const outside = outsideDir('docs-');
    const far = path.join(outside, 'far.png');
    writeFileSync(far, readFileSync(png('far-src.png', 8, 8, [1, 2, 3])));
    await withShell(async ({ page, alerts }) => {
      await openFromMenu(page, broken);
      await waitFor(() => alerts.length === 1);
      assert.match(alerts[0], /^Could not open the file:\n/);
      assert.deepEqual(await tabsOf(page), []);
      assert.deepEqual(await store(page, 'tabs', (s) => s.getState().closedRecently), []);

      await host.queueAnswer('plugin:dialog|message', false);
      await openFromMenu(page, far);
      await waitFor(() => alerts.length === 2);
      assert.equal(alerts[1], 'Access was not granted, so the file was not opened.');
      assert.deepEqual(await tabsOf(page), []);
      const ask = (await host.calls()).find((c) => c.cmd === 'plugin:dialog|message');
      assert.equal(ask.args.title, 'Access permission');

      await host.queueAnswer('plugin:dialog|message', true);
      await openFromMenu(page, far);
      await waitForImage(page, [1, 2, 3]);
      assert.equal((await tabsOf(page)).length, 1);
    });
  });

  test('a home screen preset makes a blank tab; a dropped file opens, a dropped text file does nothing', async () => {
    const dropped = png('dropped.png', 12, 12, [250, 250, 0]);
    const text = path.join(dir, 'notes.txt');
    writeFileSync(text, 'hello');
    await withShell(async ({ page, problems }) => {
      await page.locator('.qs-home-preset').first().click();
      await waitFor(async () => (await tabsOf(page)).length === 1);
      assert.equal((await tabsOf(page))[0].filePath, null);
      await waitFor(() => page.evaluate(() => !!window.__QS_CANVAS_API__.getDocumentDimensions()));

      await host.invoke('plugin:event|emit', { event: 'orvelo://drag-drop', payload: { paths: [text], position: { x: 5, y: 5 } } });
      await page.waitForTimeout(500);
      assert.equal((await tabsOf(page)).length, 1);
      // With a tab open, a dropped image becomes a layer of it.
      await host.invoke('plugin:event|emit', { event: 'orvelo://drag-drop', payload: { paths: [dropped], position: { x: 5, y: 5 } } });
      await waitFor(() => page.evaluate(() => window.__QS_CANVAS_API__.getObjects().some((o) => o.type === 'image')));
      assert.equal((await tabsOf(page)).length, 1);
      // A drop asks for its folder first; an allowed folder answers with an error (a 400 here).
      assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);

      // Twelve tabs: the new-tab button is disabled, opening a file still adds a thirteenth.
      await store(page, 'tabs', (s) => {
        const extra = Array.from({ length: 11 }, (_, i) => ({ tabId: `x${i}`, imageId: `x${i}`, filePath: null, name: `x${i}`, kind: 'std', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null }));
        s.setState({ tabs: [...s.getState().tabs, ...extra] });
      });
      const plus = page.getByTestId('tab-new');
      assert.equal(await plus.isDisabled(), true);
      assert.equal(await plus.getAttribute('title'), 'Tab limit reached: 12');
      await openFromMenu(page, dropped);
      await waitFor(async () => (await tabsOf(page)).length === 13);
    });
  });
});

// A painted mask on the active document's first image: a parameter entry and its runtime alpha.
const paintMask = (page) =>
  page.evaluate(() => {
    const api = window.__QS_CANVAS_API__;
    const img = api.getObjects().find((o) => o.type === 'image');
    const params = window.__qsTest.stores.params.getState();
    const ref = `mask:${img.id}:m1`;
    params.setLayerParam(img.id, 'masks', [{ id: 'm1', type: 'paint', enabled: true, invert: false, feather: 0, adjustments: {}, paintedAlphaRef: ref }]);
    const rt = api.ensurePaintMaskRuntime(img.id, 'm1', 4, 4);
    rt.data.fill(255, 0, 8);
    params.pushSnapshot('Paint');
    return ref;
  });

const savedProject = (file) => JSON.parse(readFileSync(file, 'utf8'));

async function saveProjectFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|save', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /Save Project/ }).click();
  await waitFor(() => {
    try {
      return savedProject(file).version === '1.0';
    } catch {
      return false;
    }
  });
}

async function loadProjectFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /Open Project|Load Project/ }).click();
}

describe('project files', () => {
  test('save, then load in a fresh editor: the same documents, parameters and paint masks on both tabs', async () => {
    const a = png('proj-a.png', 16, 16, [180, 60, 20]);
    const b = png('proj-b.png', 16, 16, [20, 60, 180]);
    const first = path.join(dir, 'first.qsproj');
    const second = path.join(dir, 'second.qsproj');
    let refs;
    let ids;
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, a);
      await waitForImage(page, [180, 60, 20]);
      await setExposure(page, 0.5);
      const refA = await paintMask(page);
      await openFromMenu(page, b);
      await waitForImage(page, [20, 60, 180]);
      await setExposure(page, -0.5);
      const refB = await paintMask(page);
      refs = [refA, refB];
      ids = (await tabsOf(page)).map((t) => t.tabId);
      await saveProjectFromMenu(page, first);
      await waitFor(async () => (await tabsOf(page)).every((t) => !t.dirty));
      const p = savedProject(first);
      assert.deepEqual(p.tabs.map((t) => t.name), ['proj-a.png', 'proj-b.png']);
      assert.deepEqual(Object.keys(p.maskImages).sort(), [...refs].sort());
      assert.ok(p.tabs.every((t) => t.fabricSnapshot && t.dirty === false));
      assert.deepEqual(problems, []);
    });
    await withShell(async ({ page, problems }) => {
      await loadProjectFromMenu(page, first);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      assert.deepEqual((await tabsOf(page)).map((t) => t.tabId), ids);
      assert.equal(await activeTab(page), ids[1]);
      await waitForImage(page, [20, 60, 180]);
      assert.equal(await exposureOf(page, ids[0]), 0.5);
      assert.equal(await exposureOf(page, ids[1]), -0.5);
      await tabButton(page, 'proj-a.png').click();
      await waitForImage(page, [180, 60, 20]);
      // Saved again, the masks of both tabs are still there.
      await saveProjectFromMenu(page, second);
      assert.deepEqual(Object.keys(savedProject(second).maskImages).sort(), [...refs].sort());
      assert.deepEqual(problems, []);
    });
  });

  test('a damaged project leaves the open documents as they are', async () => {
    const a = png('keep.png', 8, 8, [10, 120, 10]);
    const good = { version: '1.0', currentImagePath: null, layoutMode: 'single', activePaneId: '__pane_0', panes: {}, paramStore: { version: 2, byTab: {} }, activeTabId: 'x' };
    const cases = [
      ['no-tabs.qsproj', { ...good }, 'Open project failed: Error: This project file is damaged (no valid tab list). Current documents were not changed.'],
      ['v2.qsproj', { ...good, version: '2.0', tabs: [] }, 'Open project failed: Error: Unsupported project file version: 2.0'],
      ['dup.qsproj', { ...good, tabs: [{ tabId: 'x', name: 'a' }, { tabId: 'x', name: 'b' }] }, /damaged/],
      ['proto.qsproj', null, /damaged/],
    ];
    await withShell(async ({ page, alerts }) => {
      await openFromMenu(page, a);
      await waitForImage(page, [10, 120, 10]);
      await setExposure(page, 0.3);
      const before = await tabsOf(page);
      for (const [name, body, message] of cases) {
        const file = path.join(dir, name);
        writeFileSync(file, body ? JSON.stringify(body) : '{"version":"1.0","tabs":[{"tabId":"__proto__","name":"p"}],"activeTabId":"__proto__"}');
        const seen = alerts.length;
        await loadProjectFromMenu(page, file);
        await waitFor(() => alerts.length > seen);
        if (typeof message === 'string') assert.equal(alerts[seen], message);
        else assert.match(alerts[seen], message);
        assert.deepEqual(await tabsOf(page), before);
      }
      await waitForImage(page, [10, 120, 10]);
      assert.equal(await exposureOf(page, before[0].tabId), 0.3);
    });
  });
});

describe('PSD export', () => {
  test('refuses another extension and any open file, leaving it byte-identical; writes a new .psd', async () => {
    const psd = psdWithGroup('open.psd');
    await withShell(async ({ page, alerts }) => {
      // A JPEG made by the page itself.
      const jpegB64 = await page.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 8;
        c.height = 8;
        const ctx = c.getContext('2d');
        ctx.fillStyle = '#3366cc';
        ctx.fillRect(0, 0, 8, 8);
        return c.toDataURL('image/jpeg').split(',')[1];
      });
      const jpg = path.join(dir, 'photo.jpg');
      writeFileSync(jpg, Buffer.from(jpegB64, 'base64'));
      await openFromMenu(page, jpg);
      await waitFor(async () => (await centrePixel(page)) !== null);
      await openFromMenu(page, psd);
      await waitFor(async () => (await tabsOf(page))[1]?.kind === 'psd' && (await page.evaluate(() => window.__QS_CANVAS_API__.getObjects().length)) === 2);
      const exportTo = async (target) => {
        await host.queueAnswer('plugin:dialog|save', target);
        await page.getByTestId('file-menu').click();
        await page.getByRole('menuitem', { name: /PSD/ }).click();
      };
      for (const [target, message] of [
        [jpg, 'PSD export failed: Choose a destination ending with .psd.'],
        [psd, 'PSD export failed: This file is open as a source image. Choose another destination.'],
      ]) {
        const bytes = readFileSync(target);
        const seen = alerts.length;
        await exportTo(target);
        await waitFor(() => alerts.length > seen);
        assert.equal(alerts[seen], message);
        assert.ok(readFileSync(target).equals(bytes));
      }
      // Quick save writes a flat PNG, refuses an open file, and leaves the document unsaved.
      await store(page, 'tabs', (s) => s.setState({ tabs: s.getState().tabs.map((t) => ({ ...t, dirty: true })) }));
      const quick = async (target) => {
        await host.queueAnswer('plugin:dialog|save', target);
        await page.getByTestId('file-menu').click();
        await page.getByRole('menuitem', { name: 'Save as PNG' }).click();
      };
      const flat = path.join(dir, 'flat.png');
      await quick(flat);
      await waitFor(() => {
        try {
          return readFileSync(flat).subarray(1, 4).toString() === 'PNG';
        } catch {
          return false;
        }
      });
      assert.equal((await tabsOf(page))[1].dirty, true);
      const seenQuick = alerts.length;
      await quick(jpg);
      await waitFor(() => alerts.length > seenQuick);
      assert.equal(alerts[seenQuick], 'Save failed: Choose a destination ending with .png.');

      const fresh = path.join(dir, 'Fresh.PSD');
      await exportTo(fresh);
      await waitFor(() => {
        try {
          return readFileSync(fresh).length > 0;
        } catch {
          return false;
        }
      });
      const require = createRequire(path.join(repoRoot, 'tests/psd/package.json'));
      const back = require('ag-psd').readPsd(readFileSync(fresh), { skipLayerImageData: true, skipCompositeImageData: true, skipThumbnail: true });
      assert.deepEqual([back.width, back.height], [40, 30]);
      assert.deepEqual(back.children.map((l) => l.name), ['Base', 'Inner']);
    });
  });
});

describe('autosave', () => {
  test('the session comes back after a page reload; opening the file again loads it into its tab with its edit', async () => {
    const a = png('auto.png', 16, 16, [120, 30, 160]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, a);
      await waitForImage(page, [120, 30, 160]);
      await setExposure(page, 0.9);
      const [tab] = await tabsOf(page);
      await waitFor(() => page.evaluate(() => (JSON.parse(localStorage.getItem('qs:autosave:v1') ?? 'null')?.byTab ? true : false)), 20000);
      await page.reload();
      await page.locator('[data-testid="loading-card"], [data-testid="start-screen"]').first().waitFor();
      for (let i = 0; i < 50 && !(await page.locator('#qs-app-root').count()); i++) {
        await host.invoke('plugin:event|emit', { event: 'loading-progress', payload: { phase: 'ready', percent: 100, label: 'Ready', stage_class: 'stage-ready' } });
        await page.waitForTimeout(200);
      }
      await waitFor(async () => (await tabsOf(page)).length === 1);
      assert.deepEqual(await tabsOf(page), [{ ...tab, dirty: false }]);
      assert.equal(await centrePixel(page), null);
      assert.equal(await exposureOf(page, tab.tabId), 0.9);
      // The recent list opens it again: its image goes into the restored tab.
      await page.getByTestId('file-menu').click();
      await page.getByRole('menuitem', { name: /^Recent Files/ }).click();
      const recent = page.getByTestId('recent-files');
      assert.match(await recent.innerText(), /auto\.png/);
      await recent.locator('.qs-recent-entry', { hasText: 'auto.png' }).click();
      await waitForImage(page, [120, 30, 160]);
      await waitFor(async () => (await recent.count()) === 0);
      assert.equal((await tabsOf(page)).length, 1);
      assert.equal(await activeTab(page), tab.tabId);
      assert.equal(await store(page, 'params', (s) => s.getState().global.exposure), 0.9);
      assert.deepEqual(problems, []);
    });
  });
});

// The page loaded again (a restart of the webview), its loading card finished.
async function reloadPage(page) {
  await page.reload();
  await page.locator('[data-testid="loading-card"], [data-testid="start-screen"]').first().waitFor();
  for (let i = 0; i < 50 && !(await page.locator('#qs-app-root').count()); i++) {
    await host.invoke('plugin:event|emit', { event: 'loading-progress', payload: { phase: 'ready', percent: 100, label: 'Ready', stage_class: 'stage-ready' } });
    await page.waitForTimeout(200);
  }
}

const tabLabels = (page) => page.locator('[data-testid="tab-strip"] [role="tab"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
const reloadList = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qs:autosave:needsImageReload') ?? '[]'));

async function saveProjectByKey(page, file) {
  await host.queueAnswer('plugin:dialog|save', file);
  await page.keyboard.press('Control+Shift+S');
  await waitFor(() => {
    try {
      return savedProject(file).version === '1.0';
    } catch {
      return false;
    }
  });
}

// Closing the window as the native close guard reports it: destroyed at once, or the exit dialog.
async function requestExit(page) {
  const before = (await host.calls()).filter((c) => c.cmd === 'plugin:window|destroy').length;
  await host.invoke('plugin:event|emit', { event: 'show-exit-confirm', payload: null });
  return waitFor(async () => {
    if (await page.getByTestId('exit-dialog').count()) return 'dialog';
    return (await host.calls()).filter((c) => c.cmd === 'plugin:window|destroy').length > before ? 'destroyed' : null;
  });
}

describe('tabs waiting for their image', () => {
  test('restored tabs stay clean when clicked, are saved as paths alone, and a loaded project takes their images again', async () => {
    const red = png('wait-red.png', 16, 16, [220, 10, 10]);
    const blue = png('wait-blue.png', 16, 16, [10, 10, 220]);
    const project = path.join(dir, 'waiting.qsproj');
    let ids;
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, red);
      await waitForImage(page, [220, 10, 10]);
      await openFromMenu(page, blue);
      await waitForImage(page, [10, 10, 220]);
      ids = (await tabsOf(page)).map((t) => t.tabId);
      await waitFor(() => page.evaluate(() => JSON.parse(localStorage.getItem('qs:autosave:v1') ?? 'null')?.tabs?.length === 2), 20000);
      await reloadPage(page);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      for (const name of ['wait-red.png', 'wait-blue.png', 'wait-red.png']) {
        await tabButton(page, name).click();
        await page.waitForTimeout(150);
      }
      await tabButton(page, 'wait-blue.png').click();
      assert.deepEqual(await tabLabels(page), ['wait-red.png', 'wait-blue.png']);
      assert.equal(await requestExit(page), 'destroyed');

      await saveProjectByKey(page, project);
      const saved = savedProject(project);
      assert.deepEqual(saved.tabs.map((t) => [t.tabId, t.filePath, t.fabricSnapshot]), [[ids[0], red, null], [ids[1], blue, null]]);
      assert.deepEqual(await tabLabels(page), ['wait-red.png', 'wait-blue.png']);
      assert.deepEqual(problems, []);
    });
    await withShell(async ({ page, problems }) => {
      await loadProjectFromMenu(page, project);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      assert.deepEqual((await reloadList(page)).sort(), [...ids].sort());
      await tabButton(page, 'wait-blue.png').click();
      await tabButton(page, 'wait-red.png').click();
      assert.deepEqual(await tabLabels(page), ['wait-red.png', 'wait-blue.png']);
      // Opening its file loads the photo into its own tab.
      await openFromMenu(page, red);
      await waitForImage(page, [220, 10, 10]);
      assert.equal(await activeTab(page), ids[0]);
      assert.equal((await tabsOf(page)).length, 2);
      assert.deepEqual(await reloadList(page), [ids[1]]);
      assert.deepEqual(problems, []);
    });
  });

  test('a pyramid tab from a project stays clean, is saved again as its path, and takes its pyramid when opened', async () => {
    const wide = png('wait-wide.png', 4100, 8, [90, 90, 160]);
    const small = png('wait-small.png', 8, 8, [30, 160, 30]);
    const first = path.join(dir, 'pyr-first.qsproj');
    const second = path.join(dir, 'pyr-second.qsproj');
    let wideId;
    await withShell(async ({ page }) => {
      await openFromMenu(page, wide);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'pyramid');
      await openFromMenu(page, small);
      await waitForImage(page, [30, 160, 30]);
      wideId = (await tabsOf(page))[0].tabId;
      await saveProjectByKey(page, first);
    });
    await withShell(async ({ page, problems }) => {
      await loadProjectFromMenu(page, first);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitForImage(page, [30, 160, 30]);
      for (const name of ['wait-wide.png', 'wait-small.png', 'wait-wide.png', 'wait-small.png']) {
        await tabButton(page, name).click();
        await page.waitForTimeout(150);
      }
      assert.deepEqual(await tabLabels(page), ['wait-wide.png', 'wait-small.png']);
      await saveProjectByKey(page, second);
      const saved = savedProject(second);
      assert.deepEqual(saved.tabs.map((t) => [t.kind, t.filePath, t.fabricSnapshot === null]), [['pyramid', wide, true], ['std', small, false]]);
      assert.deepEqual(problems, []);
    });
    await withShell(async ({ page }) => {
      await loadProjectFromMenu(page, second);
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await openFromMenu(page, wide);
      await waitFor(() => page.evaluate(() => window.__QS_CANVAS_API__.listPyramidImages()).then((l) => l.length === 1));
      assert.deepEqual(await page.evaluate(() => window.__QS_CANVAS_API__.listPyramidImages()), [wideId]);
      assert.equal(await activeTab(page), wideId);
      assert.equal((await tabsOf(page)).length, 2);
    });
  });
});

describe('openings that fail or overlap', () => {
  test('a reopened tab whose file is gone leaves no tab and keeps its entry on top; a blank entry reopens nothing', async () => {
    const red = png('gone-red.png', 12, 12, [200, 20, 20]);
    const blue = png('gone-blue.png', 12, 12, [20, 20, 200]);
    const moved = `${blue}.moved`;
    await withShell(async ({ page, alerts }) => {
      await openFromMenu(page, red);
      await waitForImage(page, [200, 20, 20]);
      await openFromMenu(page, blue);
      await waitForImage(page, [20, 20, 200]);
      renameSync(blue, moved);
      await tabButton(page, 'gone-blue.png').locator('.qs-tab-close').click();
      await waitFor(async () => (await tabsOf(page)).length === 1);
      await page.keyboard.press('Control+Shift+T');
      await waitFor(() => alerts.length === 1);
      assert.match(alerts[0], /^Could not open the file:\n/);
      await page.waitForTimeout(300);
      assert.deepEqual(await tabLabels(page), ['gone-red.png']);
      await waitForImage(page, [200, 20, 20]);
      // The entry is still the newest: with the file back, the same keys reopen it.
      renameSync(moved, blue);
      await page.keyboard.press('Control+Shift+T');
      await waitForImage(page, [20, 20, 200]);
      assert.deepEqual(await tabLabels(page), ['gone-red.png', 'gone-blue.png']);

      // A blank document closed last: nothing opens, the open tabs stay as they are.
      await tabButton(page, 'gone-red.png').click({ button: 'middle' });
      await waitFor(async () => (await tabsOf(page)).length === 1);
      await openFromMenu(page, red);
      await waitForImage(page, [200, 20, 20]);
      await tabButton(page, 'gone-blue.png').click();
      await waitForImage(page, [20, 20, 200]);
      await page.getByTestId('tab-new').click();
      await page.getByTestId('newdoc-create').click();
      await waitFor(async () => (await tabsOf(page)).length === 3);
      await page.waitForTimeout(500);
      await tabButton(page, 'Untitled').locator('.qs-tab-close').click();
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitForImage(page, [200, 20, 20]);
      await tabButton(page, 'gone-blue.png').click();
      await waitForImage(page, [20, 20, 200]);
      const before = await activeTab(page);
      await page.keyboard.press('Control+Shift+T');
      await page.waitForTimeout(800);
      assert.equal(await activeTab(page), before);
      assert.deepEqual(await tabLabels(page), ['gone-blue.png', 'gone-red.png']);
      assert.deepEqual(await reloadList(page), []);
      assert.equal(await store(page, 'tabs', (s) => s.getState().closedRecently[0].tab.name), 'Untitled');
      assert.equal(alerts.length, 1);
    });
  });

  test('a second Ctrl+O while the first file is still loading: both end in their own tabs', async () => {
    const slow = noisyPng('slow.png', 2400, 2400, [140, 70, 30]);
    const quick = png('quick.png', 10, 10, [30, 200, 200]);
    await withShell(async ({ page, alerts, problems }) => {
      await page.locator('#qs-app-root').click({ position: { x: 700, y: 500 } });
      await host.queueAnswer('plugin:dialog|open', slow);
      await host.queueAnswer('plugin:dialog|open', quick);
      await page.keyboard.press('Control+o');
      await waitFor(async () => (await host.calls()).filter((c) => c.cmd === 'plugin:dialog|open').length === 1);
      await page.keyboard.press('Control+o');
      await waitFor(async () => (await tabsOf(page)).length === 2, 30000);
      await waitForImage(page, [30, 200, 200]);
      assert.deepEqual(await tabLabels(page), ['slow.png', 'quick.png']);
      await tabButton(page, 'slow.png').click();
      await waitForImage(page, [140, 70, 30]);
      assert.deepEqual(alerts, []);
      assert.deepEqual(problems, []);
    });
  });

  test('an image past the decoder edge limit says so', async () => {
    const huge = png('edge.png', 33000, 200, [5, 5, 5]);
    await withShell(async ({ page, alerts }) => {
      await openFromMenu(page, huge);
      await waitFor(() => alerts.length === 1, 30000);
      assert.match(alerts[0], /^Could not open the file:\n.*edge\.png.*32768 pixels/s);
      assert.deepEqual(await tabsOf(page), []);
    });
  });
});

describe('switching during an opening', () => {
  test('a tab clicked while another photo is still being read: that opening stops, its tab goes, the clicked tab shows its photo', async () => {
    const a = png('during-a.png', 30, 20, [200, 40, 40]);
    const b = png('during-b.png', 30, 20, [40, 40, 200]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, a);
      await waitForImage(page, [200, 40, 40]);
      // The second photo's bytes are held back until the first tab has been clicked.
      let release;
      const clicked = new Promise((r) => (release = r));
      await page.route((url) => decodeURIComponent(url.pathname).endsWith('/plugin:fs|read_file'), async (route) => {
        await clicked;
        await route.continue();
      });
      await openFromMenu(page, b);
      await waitFor(async () => (await tabLabels(page)).length === 2);
      await tabButton(page, 'during-a.png').click();
      release();
      await waitFor(async () => (await tabLabels(page)).length === 1);
      await waitForImage(page, [200, 40, 40]);
      assert.deepEqual(await tabLabels(page), ['during-a.png']);
      assert.equal(await page.evaluate(() => window.__QS_CANVAS_API__.getObjects().filter((o) => o.type === 'image').length), 1);
      assert.deepEqual(problems, []);
    });
  });
});

describe('unsaved marks', () => {
  test('a tab closed and reopened while the next photo is still coming back, then switched back and forth, shows no mark; one real edit does', async () => {
    const big = noisyPng('mark-big.png', 1600, 1600, [150, 60, 40]);
    const small = png('mark-small.png', 12, 12, [20, 160, 200]);
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, big);
      await waitForImage(page, [150, 60, 40]);
      await openFromMenu(page, small);
      await waitForImage(page, [20, 160, 200]);
      // Closing the small tab brings the large photo back; the reopen asked for at once waits for it.
      await tabButton(page, 'mark-small.png').locator('.qs-tab-close').click();
      await page.keyboard.press('Control+Shift+T');
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitForImage(page, [20, 160, 200]);
      await page.waitForTimeout(800);
      assert.deepEqual(await tabLabels(page), ['mark-big.png', 'mark-small.png']);
      for (const [name, rgb] of [['mark-big.png', [150, 60, 40]], ['mark-small.png', [20, 160, 200]], ['mark-big.png', [150, 60, 40]], ['mark-small.png', [20, 160, 200]]]) {
        await tabButton(page, name).click();
        await waitForImage(page, rgb);
        assert.deepEqual(await tabLabels(page), ['mark-big.png', 'mark-small.png'], `after switching to ${name}`);
      }
      assert.equal((await page.evaluate(() => window.__QS_CANVAS_API__.getObjects().filter((o) => o.type === 'image').length)), 1);

      // One step of the exposure slider is an edit: its tab, and only it, is marked.
      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByRole('slider', { name: 'Exposure' }).first().focus();
      await page.keyboard.press('ArrowRight');
      await waitFor(async () => (await tabLabels(page))[1] === 'mark-small.png • Unsaved');
      await tabButton(page, 'mark-big.png').click();
      await waitForImage(page, [150, 60, 40]);
      assert.deepEqual(await tabLabels(page), ['mark-big.png', 'mark-small.png • Unsaved']);
      assert.deepEqual(problems, []);
    });
  });
});
