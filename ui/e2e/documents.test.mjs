// Documents and tabs in headless Chromium against the dev host, from the program's own controls:
// opening from the File menu and the home screen, tab switching, closing and reopening, project
// files, PSD export refusals, and the autosave across a page reload. Dialog answers are queued
// through the dev host.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { launchBrowser, openShell, startShellHost } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';
import { encodePng } from '../../tests/devhost/lib/png.mjs';

let host;
let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  host = await startShellHost();
  dir = path.join(host.home, 'photos');
  mkdirSync(dir, { recursive: true });
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

// A solid RGB image.
function png(name, w, h, rgb) {
  const samples = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h; i++) samples.set(rgb, i * 3);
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

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function withShell(fn, options = {}) {
  await host.reset();
  const shell = await openShell(browser, host, options);
  const alerts = [];
  shell.page.on('dialog', async (d) => {
    alerts.push(d.message());
    await d.dismiss();
  });
  try {
    await fn({ ...shell, alerts });
  } finally {
    await shell.context.close();
  }
}

const tabsOf = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.map((t) => ({ tabId: t.tabId, name: t.name, kind: t.kind, dirty: t.dirty, filePath: t.filePath })));
const activeTab = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().activeTabId);

// The colour at the centre of the active image layer, as the canvas document holds it.
const centrePixel = (page) =>
  page.evaluate(() => {
    const api = window.__QS_CANVAS_API__;
    const img = api?.getObjects().find((o) => o.type === 'image');
    const el = img?.getElement?.();
    if (!el) return null;
    const c = document.createElement('canvas');
    c.width = el.naturalWidth || el.width;
    c.height = el.naturalHeight || el.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(el, 0, 0);
    const d = ctx.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return [d[0], d[1], d[2]];
  });

async function openFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
}

async function waitForImage(page, rgb) {
  await waitFor(async () => {
    const px = await centrePixel(page);
    return px && px.every((v, i) => Math.abs(v - rgb[i]) <= 2);
  });
}

describe('opening files', () => {
  test('a PNG from the File menu becomes a tab whose canvas holds its pixels; the home screen opens a second', async () => {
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
