// Popups, menus, dialogs and notices in every skin, in headless Chromium against the dev host.
// Everything is driven with the pointer at coordinates (never Playwright's scrolling clicks): a
// control is used only where the window shows it. Each popup must float inside the window (at
// the pointer where it opens there) and the editor under it must not move.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';

const SKINS = ['carbon', 'riso', 'sumi'];
let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'photos');
    mkdirSync(dir, { recursive: true });
  },
});

async function withShell(viewport, fn) {
  const shell = await openShell(browser, host, { viewport, init: (p) => p.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1')) });
  try {
    await fn(shell);
  } finally {
    await shell.context.close();
  }
}

// A camera-sized JPEG (6000 x 4000) drawn by the page itself.
async function cameraJpeg(page, name) {
  const b64 = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 6000;
    c.height = 4000;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 6000, 4000);
    grad.addColorStop(0, '#2a4d7a');
    grad.addColorStop(1, '#d9a441');
    g.fillStyle = grad;
    g.fillRect(0, 0, 6000, 4000);
    return c.toDataURL('image/jpeg', 0.85).split(',')[1];
  });
  const file = path.join(dir, name);
  writeFileSync(file, Buffer.from(b64, 'base64'));
  return file;
}

function dng(name) {
  const file = path.join(dir, name);
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), '--width', '64', '--height', '48', file]);
  return file;
}

// A two-layer PSD file.
function psd(name) {
  const agpsd = createRequire(path.join(repoRoot, 'tests/psd/package.json'))('ag-psd');
  agpsd.initializeCanvas(
    () => {
      throw new Error('no canvas');
    },
    (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
  );
  const img = (w, h, rgba) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).map((_, i) => rgba[i % 4]) });
  const doc = {
    width: 40,
    height: 30,
    children: [
      { name: 'Base', left: 0, top: 0, right: 40, bottom: 30, imageData: img(40, 30, [200, 0, 0, 255]) },
      { name: 'Top', left: 5, top: 5, right: 15, bottom: 15, imageData: img(10, 10, [0, 0, 200, 255]) },
    ],
  };
  const file = path.join(dir, name);
  writeFileSync(file, agpsd.writePsdBuffer(doc));
  return file;
}

// ---- the pointer ----

const view = (page) => page.viewportSize();

function assertInWindow(page, b, what) {
  const v = view(page);
  assert.ok(b && b.width > 0 && b.height > 0, `${what} is not shown`);
  assert.ok(b.x >= -0.5 && b.y >= -0.5 && b.x + b.width <= v.width + 0.5 && b.y + b.height <= v.height + 0.5, `${what} leaves the ${v.width}x${v.height} window: ${JSON.stringify(b)}`);
}

// The centre of a control the window shows, checked to be the control itself at that point.
async function pointAt(page, locator, what) {
  const b = await locator.boundingBox();
  assertInWindow(page, b, what);
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  const hit = await locator.evaluate((el, [x, y]) => {
    const at = document.elementFromPoint(x, y);
    return el.contains(at) ? '' : (at?.outerHTML ?? 'nothing').slice(0, 160);
  }, [x, y]);
  assert.equal(hit, '', `${what} is covered at ${Math.round(x)},${Math.round(y)} by ${hit}`);
  return [x, y];
}

async function clickAt(page, locator, what, options) {
  const [x, y] = await pointAt(page, locator, what);
  await page.mouse.click(x, y, options);
  return [x, y];
}

// Where the editor is: a popup that falls into the page moves these.
const layout = (page) =>
  page.evaluate(() => {
    const r = (sel) => {
      const b = document.querySelector(sel)?.getBoundingClientRect();
      return b ? [b.x, b.y, b.width, b.height].map(Math.round).join(',') : null;
    };
    const root = document.getElementById('qs-app-root');
    return {
      status: r('[data-testid="status-bar"]'),
      editor: r('[data-testid="editor-area"]'),
      inspector: r('[data-testid="inspector"]'),
      zoom: document.querySelector('[data-testid="zoom-value"]')?.textContent,
      scroll: `${document.scrollingElement.scrollTop},${root.scrollTop},${root.scrollLeft}`,
    };
  });

// A popup is on screen, on top at its centre, with every entry inside the window; the editor did
// not move. `at` is where its top left corner belongs.
async function checkPopup(page, locator, what, before, { at, maxWidth } = {}) {
  await locator.waitFor();
  const b = await locator.boundingBox();
  assertInWindow(page, b, what);
  if (maxWidth) assert.ok(b.width <= maxWidth, `${what} is ${b.width} px wide`);
  if (at) assert.ok(Math.abs(b.x - at[0]) <= 1.5 && Math.abs(b.y - at[1]) <= 1.5, `${what} at ${b.x},${b.y}, not at ${at}`);
  const entries = locator.locator('[role^="menuitem"], button, input, select');
  for (let i = 0; i < (await entries.count()); i++) {
    const e = await entries.nth(i).boundingBox();
    if (e) assertInWindow(page, e, `${what}: entry ${i} (${await entries.nth(i).innerText().catch(() => '')})`);
  }
  const onTop = await locator.evaluate((el, [x, y]) => el.contains(document.elementFromPoint(x, y)), [b.x + b.width / 2, b.y + Math.min(b.height / 2, 12)]);
  assert.ok(onTop, `${what} is under something`);
  assert.deepEqual(await layout(page), before, `the editor moved while ${what} was open`);
  return b;
}

// A press on the status bar's empty middle: closes the menus that close on a press outside.
async function pressOutside(page) {
  const bar = await page.getByTestId('status-bar').boundingBox();
  const gap = await page.locator('.qs-status-spacer').boundingBox();
  assertInWindow(page, bar, 'the status bar');
  const [x, y] = [gap.x + gap.width / 2, bar.y + bar.height / 2];
  assert.ok(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-testid="status-bar"]') !== null, [x, y]), 'the status bar is covered');
  await page.mouse.click(x, y);
}

async function chooseSkin(page, skin) {
  await clickAt(page, page.getByTestId('skin-menu-button'), 'the skin button');
  const menu = page.getByTestId('skin-menu');
  await menu.waitFor();
  await clickAt(page, menu.locator(`[data-skin-id="${skin}"]`), `the ${skin} row`);
  await waitFor(() => page.evaluate((s) => document.documentElement.dataset.skin === s, skin));
  await menu.waitFor({ state: 'detached' });
}

async function fileMenuEntry(page, name) {
  await clickAt(page, page.getByTestId('file-menu'), 'the File menu');
  const entry = page.locator('.qs-file-popup').getByRole('menuitem', { name });
  return clickAt(page, entry, `File > ${name}`);
}

async function openFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await fileMenuEntry(page, /^Open/);
}

const tabsOf = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.map((t) => ({ name: t.name, kind: t.kind })));

// Settled layout: two reads a moment apart agree.
async function settled(page) {
  let last = null;
  return waitFor(async () => {
    const now = await layout(page);
    const same = last && JSON.stringify(now) === JSON.stringify(last);
    last = now;
    if (!same) await page.waitForTimeout(150);
    return same ? now : null;
  }, 10000);
}

describe('popups in every skin', () => {
  test('menus open at the pointer, dialogs float over the window, and the editor never moves', async () => {
    await host.reset();
    await withShell({ width: 1440, height: 900 }, async ({ page, problems }) => {
      const big = await cameraJpeg(page, 'camera.jpg');
      const raw = dng('raw.dng');
      // the camera photo opens as a pyramid; the RAW file's tab, active, holds an image layer
      await openFromMenu(page, big);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'pyramid', 60000);
      await openFromMenu(page, raw);
      await waitFor(async () => (await tabsOf(page)).length === 2, 30000);
      await page.getByTestId('layer-row').first().waitFor({ timeout: 30000 });
      const firstTab = page.locator('[data-testid="tab-strip"] [role="tab"]').first();
      const v = view(page);

      for (const skin of SKINS) {
        await chooseSkin(page, skin);
        const before = await settled(page);
        const where = (what) => `${skin}: ${what}`;

        // the skin menu itself and the language menu
        await clickAt(page, page.getByTestId('skin-menu-button'), 'the skin button');
        await checkPopup(page, page.getByTestId('skin-menu'), where('the skin menu'), before, { maxWidth: 480 });
        await clickAt(page, page.getByTestId('skin-menu-button'), 'the skin button');
        await page.getByTestId('skin-menu').waitFor({ state: 'detached' });
        await clickAt(page, page.getByTestId('language-menu-button'), 'the language button');
        await checkPopup(page, page.locator('.qs-language-popup'), where('the language menu'), before, { maxWidth: 400 });
        await clickAt(page, page.getByTestId('language-menu-button'), 'the language button');

        // tab menu, at the pointer
        const tb = await firstTab.boundingBox();
        const [px, py] = [tb.x + 24, tb.y + tb.height / 2];
        await page.mouse.click(px, py, { button: 'right' });
        const tabMenu = page.getByTestId('tab-menu');
        await checkPopup(page, tabMenu, where('the tab menu'), before, { at: [Math.min(px, v.width - 176), Math.min(py, v.height - 150)], maxWidth: 320 });
        for (const name of ['Reopen Closed Tab', 'Close', 'Close Others', 'Close Tabs to the Right']) {
          const item = tabMenu.getByRole('menuitem', { name, exact: true });
          await pointAt(page, item, where(`tab menu: ${name}`));
        }
        await pressOutside(page);
        await tabMenu.waitFor({ state: 'detached' });

        // layer menu, at the pointer and kept 8 px inside; the AI model list beside it
        const row = page.getByTestId('layer-row').first();
        const [lx, ly] = await pointAt(page, row, 'the layer row');
        await page.mouse.click(lx, ly, { button: 'right' });
        const layerMenu = page.getByTestId('layer-context-menu');
        await layerMenu.waitFor();
        const lb = await layerMenu.boundingBox();
        const expect = [Math.max(8, Math.min(lx, v.width - lb.width - 8)), Math.max(8, Math.min(ly, v.height - lb.height - 8))];
        await checkPopup(page, layerMenu, where('the layer menu'), before, { at: expect, maxWidth: 420 });
        await page.mouse.move(...(await pointAt(page, layerMenu.getByRole('menuitem', { name: 'AI Model' }), 'AI Model')));
        await checkPopup(page, page.getByTestId('layer-model-menu'), where('the AI model list'), before, { maxWidth: 420 });
        await pressOutside(page);
        await layerMenu.waitFor({ state: 'detached' });

        // File menu, then Recent Files at the pointer
        await clickAt(page, page.getByTestId('file-menu'), 'the File menu');
        await checkPopup(page, page.locator('.qs-file-popup'), where('the File menu'), before, { maxWidth: 420 });
        const [rx, ry] = await clickAt(page, page.locator('.qs-file-popup').getByRole('menuitem', { name: /^Recent/ }), 'File > Recent Files');
        const recent = page.getByTestId('recent-files');
        await checkPopup(page, recent, where('the recent files'), before, { at: [Math.max(0, Math.min(rx, v.width - 320)), Math.max(0, Math.min(ry, v.height - 320))], maxWidth: 340 });
        await clickAt(page, recent.getByRole('button', { name: 'Close' }), 'the recent files close button');
        await recent.waitFor({ state: 'detached' });

        // the dialogs
        const dialogs = [
          ['the shortcuts', () => fileMenuEntry(page, 'Shortcuts'), page.getByTestId('shortcuts')],
          ['the shortcuts by "?"', () => page.keyboard.press('?'), page.getByTestId('shortcuts')],
          ['the command palette', () => clickAt(page, page.locator('.qs-topbar .qs-palette-trigger'), 'the palette trigger'), page.getByTestId('palette')],
          ['the new document', () => clickAt(page, page.getByTestId('tab-new'), 'the new tab button'), page.getByTestId('newdoc')],
          ['the about box', () => fileMenuEntry(page, 'About'), page.getByTestId('about')],
          ['the export dialog', () => clickAt(page, page.locator('.qs-export-btn'), 'the Export button'), page.getByTestId('export-dialog')],
          ['the batch export', () => fileMenuEntry(page, /^Batch/), page.getByTestId('batch-panel')],
        ];
        for (const [what, open, dialog] of dialogs) {
          await open();
          await checkPopup(page, dialog, where(what), before);
          // a dialog takes the focus a frame after it opens; Escape goes to it
          await waitFor(() => dialog.evaluate((d) => d.contains(document.activeElement) || d.getAttribute('aria-modal') !== 'true'));
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
        await fileMenuEntry(page, 'About');
        await clickAt(page, page.getByTestId('about').getByRole('button', { name: /licen/i }), 'View licenses');
        await checkPopup(page, page.getByTestId('licenses'), where('the licenses'), before);
        await waitFor(() => page.getByTestId('licenses').evaluate((d) => d.contains(document.activeElement)));
        await page.keyboard.press('Escape');
        await page.getByTestId('licenses').waitFor({ state: 'detached' });

        // the EXIF chip's table, on hover
        await page.mouse.move(...(await pointAt(page, page.getByTestId('exif-chip'), 'the EXIF chip')));
        await checkPopup(page, page.locator('.qs-exif-table'), where('the EXIF table'), before);
        await page.mouse.move(v.width / 2, v.height / 2);

        // the navigator
        await clickAt(page, page.getByTestId('navigator-open'), 'the navigator button');
        await checkPopup(page, page.getByTestId('navigator'), where('the navigator'), before);
        await clickAt(page, page.getByTestId('navigator').getByRole('button', { name: 'Close' }), 'the navigator close button');
        await page.getByTestId('navigator').waitFor({ state: 'detached' });
        assert.deepEqual(await layout(page), before, `${skin}: the editor moved`);
      }
      assert.deepEqual(problems.filter((p) => !p.includes('Failed to load resource')), []);
    });
  });
});

// WCAG contrast of an element's text against the first opaque background behind it.
const contrastOf = (locator) =>
  locator.evaluate((el) => {
    const rgba = (s) => (s.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let bg = null;
    for (let e = el; e && !bg; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c.length === 3 || c[3] > 0.9) bg = c;
    }
    const fg = rgba(getComputedStyle(el).color);
    const [a, b] = [lum(fg), lum(bg ?? [255, 255, 255])].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });

describe('the failed update check', () => {
  for (const viewport of [
    { width: 1440, height: 900 },
    { width: 800, height: 600 },
  ]) {
    test(`at ${viewport.width}x${viewport.height} the notice covers no control, lies under dialogs, reads clearly and closes`, async () => {
      await host.reset();
      await host.queueError('plugin:updater|check', 'no update public key is configured');
      await withShell(viewport, async ({ page }) => {
        const notice = page.getByTestId('update-error');
        await notice.waitFor();
        for (const skin of SKINS) {
          await chooseSkin(page, skin);
          const where = (what) => `${skin} ${viewport.width}x${viewport.height}: ${what}`;
          assertInWindow(page, await notice.boundingBox(), where('the notice'));
          const covered = await page.evaluate(() => {
            const box = document.querySelector('[data-testid="update-error"]');
            const out = [];
            for (const el of document.querySelectorAll('button, summary, input, select, a[href], [role="tab"]')) {
              if (box.contains(el)) continue;
              const r = el.getBoundingClientRect();
              if (r.width === 0 || r.height === 0 || r.right > innerWidth || r.bottom > innerHeight) continue;
              if (box.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2))) out.push(el.textContent.trim() || el.getAttribute('aria-label') || el.outerHTML.slice(0, 80));
            }
            return out;
          });
          assert.deepEqual(covered, [], where('controls under the notice'));
          for (const name of ['Adjust', 'Color', 'Properties', 'Layers']) {
            const tab = page.locator('.qs-inspector-tabs [role="tab"]', { hasText: name });
            await clickAt(page, tab, where(`the ${name} tab`));
            await waitFor(async () => (await tab.getAttribute('aria-selected')) === 'true');
          }
          for (const ws of ['Develop', 'Studio']) {
            const button = page.getByTestId('workspace-bar').getByRole('button', { name: ws, exact: true });
            await clickAt(page, button, where(`the ${ws} workspace`));
            await waitFor(async () => (await button.getAttribute('aria-pressed')) === 'true');
          }
          if (viewport.width > 800) {
            await clickAt(page, page.getByTestId('focus-toggle'), where('Focus'));
            await waitFor(() => page.evaluate(() => document.getElementById('qs-app-root').dataset.focus === 'true'));
            await clickAt(page, page.getByTestId('focus-toggle'), where('Exit focus'));
            await waitFor(() => page.evaluate(() => document.getElementById('qs-app-root').dataset.focus === 'false'));
          }
          const retry = notice.getByRole('button', { name: 'Retry' });
          await pointAt(page, retry, where('Retry'));
          const contrast = await contrastOf(retry);
          assert.ok(contrast >= 4.5, where(`Retry's contrast is ${contrast.toFixed(2)}`));
          // a dialog's backdrop lies over the notice
          await clickAt(page, page.locator('.qs-topbar .qs-palette-trigger'), where('the palette trigger'));
          await page.getByTestId('palette').waitFor();
          await waitFor(() => page.evaluate(() => document.activeElement?.dataset.testid === 'palette-search'));
          const nb = await notice.boundingBox();
          const above = await page.evaluate(([x, y]) => !document.elementFromPoint(x, y)?.closest('[data-testid="update-error"]'), [nb.x + nb.width / 2, nb.y + nb.height / 2]);
          assert.ok(above, where('the notice shows through the palette backdrop'));
          await page.keyboard.press('Escape');
          await page.getByTestId('palette').waitFor({ state: 'detached' });
        }
        // Retry checks again; the second failure shows the notice again, and its close button hides it
        await host.queueError('plugin:updater|check', 'no update public key is configured');
        await clickAt(page, notice.getByRole('button', { name: 'Retry' }), 'Retry');
        await waitFor(async () => (await host.calls()).filter((c) => c.cmd === 'plugin:updater|check').length === 2);
        await notice.waitFor();
        await clickAt(page, page.getByTestId('update-error-close'), 'the notice close button');
        await notice.waitFor({ state: 'detached' });
      });
    });
  }
});

// The worst contrast of a select's drop-down entries: each entry's text against its own background,
// or, without one, against the list the browser draws for the select's colour scheme.
const menuContrast = (locator) =>
  locator.evaluate((sel) => {
    const rgba = (s) => (s.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const list = getComputedStyle(sel).colorScheme.includes('dark') ? [59, 59, 59] : [255, 255, 255];
    let worst = Infinity;
    for (const o of sel.options) {
      const cs = getComputedStyle(o);
      const bgc = rgba(cs.backgroundColor);
      const bg = bgc.length === 3 || bgc[3] > 0.9 ? bgc : list;
      const [a, b] = [lum(rgba(cs.color)), lum(bg)].sort((x, y) => y - x);
      worst = Math.min(worst, (a + 0.05) / (b + 0.05));
    }
    return worst;
  });

const PICTOGRAPH = /\p{Extended_Pictographic}/u;

// Scrolls a dialog with the wheel until `locator` is inside the window.
async function wheelTo(page, container, locator) {
  for (let i = 0; i < 30; i++) {
    const b = await locator.boundingBox();
    const v = view(page);
    if (b && b.y >= 0 && b.y + b.height <= v.height) return;
    const c = await container.boundingBox();
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
    await page.mouse.wheel(0, b && b.y < 0 ? -150 : 150);
    await page.waitForTimeout(50);
  }
}

describe('drop-down menus and marks', () => {
  test('every select menu reads clearly in every skin; tab kinds and LUT presets are icons', async () => {
    await host.reset();
    await withShell({ width: 1440, height: 900 }, async ({ page }) => {
      const big = await cameraJpeg(page, 'menus.jpg');
      await openFromMenu(page, big);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'pyramid', 60000);
      await openFromMenu(page, dng('menus.dng'));
      await waitFor(async () => (await tabsOf(page))[1]?.kind === 'raw', 30000);
      await openFromMenu(page, psd('menus.psd'));
      await waitFor(async () => (await tabsOf(page))[2]?.kind === 'psd', 30000);

      // the tab kinds: icons, no characters that need an emoji font
      const tab = (name) => page.locator('[data-testid="tab-strip"] [role="tab"]', { hasText: name });
      for (const [name, mark] of [
        ['menus.jpg', '🔺'],
        ['menus.dng', '📷'],
        ['menus.psd', '🗂'],
      ]) {
        assert.equal(await tab(name).locator(`svg.qs-mark-icon[data-mark="${mark}"]`).count(), 1, `${name} shows its kind as an icon`);
        assert.doesNotMatch(await tab(name).innerText(), PICTOGRAPH, name);
      }

      // the LUT panel's presets and the built-in looks: icons, no emoji
      const inspectorTab = (name) => page.locator('.qs-inspector-tabs [role="tab"]', { hasText: name });
      await clickAt(page, inspectorTab('LUT'), 'the LUT tab');
      await clickAt(page, page.getByTestId('lut-presets').locator('.qs-section-head'), 'the LUT presets heading');
      const lutPresets = page.locator('.qs-lut-preset');
      await waitFor(async () => (await lutPresets.count()) > 0, 15000);
      for (const p of await lutPresets.all()) {
        assert.equal(await p.locator('svg.qs-mark-icon').count(), 1, 'a LUT preset without its icon');
        assert.doesNotMatch(await p.innerText(), PICTOGRAPH);
      }
      await clickAt(page, inspectorTab('Looks'), 'the Looks tab');
      await clickAt(page, page.getByRole('tab', { name: /^Built-in/ }), 'the built-in looks');
      const cards = page.getByTestId('look-card');
      await waitFor(async () => (await cards.count()) > 0, 15000);
      for (const c of await cards.all()) {
        assert.equal(await c.locator('.qs-look-icon svg.qs-mark-icon').count(), 1, 'a look without its icon');
        assert.doesNotMatch(await c.innerText(), PICTOGRAPH);
      }
      await clickAt(page, inspectorTab('Layers'), 'the Layers tab');

      for (const skin of SKINS) {
        await chooseSkin(page, skin);
        const where = (what) => `${skin}: ${what}`;
        const readable = async (locator, what) => {
          await locator.waitFor();
          const c = await menuContrast(locator);
          assert.ok(c >= 4.5, where(`the ${what} menu's contrast is ${c.toFixed(2)}`));
        };

        // the export dialog's resize mode, watermark position and metadata policy
        await clickAt(page, page.locator('.qs-export-btn'), 'the Export button');
        const dialog = page.getByTestId('export-dialog');
        await dialog.waitFor();
        const enable = page.getByTestId('export-watermark-enable');
        await wheelTo(page, dialog, enable);
        if (!(await enable.isChecked())) await clickAt(page, enable, 'the watermark switch');
        for (const [id, what] of [
          ['export-resize-mode', 'resize mode'],
          ['export-watermark-position', 'watermark position'],
          ['export-metadata-policy', 'metadata policy'],
        ])
          await readable(page.getByTestId(id), what);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        // the batch panel: the LUT presets tell themselves apart by icon; a row's own LUT menu
        await fileMenuEntry(page, /^Batch/);
        const batch = page.getByTestId('batch-panel');
        await batch.waitFor();
        const presets = batch.locator('[data-testid^="batch-preset-"]');
        await waitFor(async () => (await presets.count()) > 0, 15000);
        const marks = await presets.evaluateAll((els) => els.map((e) => [e.textContent, e.querySelector('svg.qs-mark-icon')?.outerHTML ?? null, e.querySelector('svg')?.getAttribute('aria-label')]));
        for (const [text, svg, label] of marks) {
          assert.doesNotMatch(text, PICTOGRAPH, where('a LUT preset shows an emoji'));
          assert.ok(svg, where('a LUT preset without an icon'));
          assert.ok(label, where('a LUT preset icon without a name'));
        }
        const known = marks.filter(([, svg]) => !svg.includes('data-mark="🎞️"')).map(([, svg]) => svg.replace(/aria-label="[^"]*"/, ''));
        assert.equal(new Set(known).size, known.length, where('two LUT presets look the same'));
        if ((await batch.getByTestId('batch-row').count()) === 0) {
          await host.queueAnswer('plugin:dialog|open', [big]);
          await clickAt(page, batch.getByTestId('batch-add'), 'Add files');
        }
        const row = batch.getByTestId('batch-row').first();
        await row.waitFor();
        const override = row.getByLabel('Override LUT');
        await wheelTo(page, batch, override);
        if (!(await override.isChecked())) await clickAt(page, override, 'Override LUT');
        await readable(row.locator('select'), 'batch row LUT');
        assert.doesNotMatch(await row.locator('select').innerText(), PICTOGRAPH);
        await waitFor(() => batch.evaluate((d) => d.contains(document.activeElement)));
        await page.keyboard.press('Escape');
        await batch.waitFor({ state: 'detached', timeout: 5000 }).catch(async (e) => {
          throw new Error(`${where('the batch panel stays')}; focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`, { cause: e });
        });

        // the library's label and flag filters
        await clickAt(page, page.locator('[data-workspace-id="browse"]'), 'the Browse workspace');
        if ((await page.getByTestId('library-filters').count()) === 0) {
          await host.queueAnswer('plugin:dialog|open', dir);
          await clickAt(page, page.getByRole('button', { name: 'Pick Folder' }), 'Pick Folder');
        }
        await readable(page.getByLabel('Color label', { exact: true }), 'colour label filter');
        await readable(page.getByLabel('Flag', { exact: true }), 'flag filter');
        await clickAt(page, page.locator('[data-workspace-id="studio"]'), 'the Studio workspace');
      }
    });
  });
});
