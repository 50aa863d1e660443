// The editor shell in headless Chromium against the dev host: what the user sees of skins,
// language, workspaces, the tool rail, pane layouts, the status bar and the dialogs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, startShellHost, useSharedShell, waitFor } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';

useSharedShell();

const text = (page, selector) => page.locator(selector).first().innerText();
const setState = (page, store, patch) => page.evaluate(([s, p]) => window.__qsTest.stores[s].setState(p), [store, patch]);
const tab = (id, filePath) => ({ tabId: id, imageId: id, filePath, name: path.basename(filePath ?? 'Untitled'), kind: 'std', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null });

// Runs `fn` with a fresh editor page; the page's context is closed whatever happens, so a failed
// test leaves no page behind that would answer the dev host's queue.
async function withShell(options, fn) {
  const shell = await openShell(browser, host, options);
  try {
    await fn(shell);
  } finally {
    await shell.context.close();
  }
}

async function fixedDay(page, isoDate) {
  await page.clock.setFixedTime(new Date(`${isoDate}T12:00:00`));
}

describe('skins', () => {
  test('auto mode picks by weekday; a manual pick holds on later days until Auto', async () => {
    await withShell({ init: (p) => fixedDay(p, '2024-05-08') }, async ({ page, context, problems }) => {
      const skinAttr = () => page.evaluate(() => document.documentElement.dataset.skin);
      assert.equal(await skinAttr(), 'sumi');
      const button = page.getByTestId('skin-menu-button');
      assert.equal((await button.innerText()).replace(/\s+/g, ' '), 'Sumi Observatory · Wed');
      assert.equal(await button.getAttribute('title'), 'Switch skin · Current: Sumi Observatory (auto by weekday)');
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-accent').trim()), '200 56 48');
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font-headline').trim()), "'Times New Roman', Georgia, serif");

      await button.click();
      const menu = page.getByTestId('skin-menu');
      assert.match(await menu.innerText(), /Today \(Wed\) · Pick\s+Sumi Observatory/);
      assert.match(await menu.locator('[data-skin-id="sumi"]').innerText(), /Sumi Observatory · today/);
      await menu.locator('[data-skin-id="carbon"]').click();
      assert.equal(await skinAttr(), 'carbon');
      assert.equal(await button.getAttribute('title'), 'Switch skin · Current: Carbon Graphite (locked)');

      // Friday is a riso day; the locked skin stays.
      const later = await context.newPage();
      await fixedDay(later, '2024-05-10');
      await later.goto(host.url);
      await later.waitForFunction(() => document.documentElement.dataset.skin === 'carbon');
      await later.evaluate(() => window.__qsTest.stores.skin.getState().syncAutoSkin());
      assert.equal(await later.evaluate(() => document.documentElement.dataset.skin), 'carbon');
      await later.evaluate(() => window.__qsTest.stores.skin.getState().setAutoMode());
      assert.equal(await later.evaluate(() => document.documentElement.dataset.skin), 'riso');
      assert.deepEqual(JSON.parse(await later.evaluate(() => localStorage.getItem('qs:skin'))), { state: { skin: 'riso', mode: 'auto' }, version: 3 });
      assert.deepEqual(problems, []);
    });
  });

  test('a state stored with version 1 and no skin reads as riso, auto', async () => {
    await withShell({
      init: async (p) => {
        await fixedDay(p, '2024-05-07');
        await p.addInitScript(() => localStorage.setItem('qs:skin', JSON.stringify({ state: {}, version: 1 })));
      },
    }, async ({ page, context }) => {
      // Tuesday's pick is riso as well; the title says auto.
      assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'riso');
      assert.match(await page.getByTestId('skin-menu-button').getAttribute('title'), /\(auto by weekday\)$/);
    });
  });
});

describe('language', () => {
  test('switching to Chinese changes the texts and the page language, and is kept', async () => {
    await withShell({}, async ({ page, context, problems }) => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.getByTestId('language-menu-button').getAttribute('title'), 'Language · Current: English');
      await page.getByTestId('language-menu-button').click();
      await page.getByRole('menuitemradio', { name: '中文' }).click();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      assert.equal(await text(page, '[data-workspace-id="studio"]'), '工作室');
      assert.equal(await text(page, '.qs-home-title'), '开始新的编辑');
      assert.match(await text(page, '[data-testid="status-bar"]'), /工具: 选择 \(V\)/);
      assert.equal(await page.getByTestId('language-menu-button').innerText(), 'ZH');

      const again = await context.newPage();
      await again.goto(host.url);
      await again.waitForFunction(() => document.documentElement.lang === 'zh-CN');
      const loadingLine = `${await text(again, '[data-testid="loading-label"]')} (${await text(again, '[data-testid="loading-percent"]')})`;
      assert.match(loadingLine, /^正在启动… \(0%\)$|\(\d+%\)$/);
      assert.deepEqual(problems, []);
    });
  });
});

describe('workspaces and the tool rail', () => {
  const railTools = (page) => page.locator('[data-testid="tool-rail"] .qs-rail-tools [data-tool]').evaluateAll((els) => els.map((e) => e.dataset.tool));

  test('each workspace shows its tools; the active tool stays; All tools returns to studio', async () => {
    await withShell({}, async ({ page, context, problems }) => {
      assert.equal((await railTools(page)).length, 20);
      await page.locator('[data-tool="brush"]').click();
      await page.locator('[data-workspace-id="develop"]').click();
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-workspace'), 'develop');
      assert.deepEqual(await railTools(page), ['select', 'crop', 'hand', 'zoom', 'eyedropper', 'layers', 'brush']);
      assert.equal(await page.locator('[data-tool="brush"]').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('[data-workspace-id="develop"]').getAttribute('title'), 'Tone, color and RAW development');

      // With a document open the context names the tool without its shortcut.
      await setState(page, 'tabs', { tabs: [{ tabId: 't1', imageId: 't1', filePath: null, name: 'Untitled', kind: 'std', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null }], activeTabId: 't1' });
      assert.equal(await text(page, '[data-testid="workspace-tool"]'), 'Brush');
      assert.equal(await page.evaluate(() => window.__qsTest.stores.shell.getState().inspectorTab), 'adjust');

      await page.getByTestId('all-tools').click();
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-workspace'), 'studio');
      assert.equal((await railTools(page)).length, 20);
      assert.equal(await page.getByTestId('all-tools').count(), 0);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('qs:workspace:v1'))).state.workspace, 'studio');
      assert.deepEqual(problems, []);
    });
  });

  test('focus mode hides the rail and the inspector; switching workspace ends it', async () => {
    await withShell({}, async ({ page, context }) => {
      await page.getByTestId('focus-toggle').click();
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-focus'), 'true');
      assert.equal(await page.getByTestId('tool-rail').count(), 0);
      assert.equal(await page.getByTestId('inspector').count(), 0);
      assert.equal(await page.getByTestId('focus-toggle').innerText(), 'Exit Focus');
      await page.locator('[data-workspace-id="retouch"]').click();
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-focus'), 'false');
      assert.equal(await page.getByTestId('tool-rail').count(), 1);
    });
  });

  test('a stored unknown workspace reads as studio, and bad pinned ids are dropped', async () => {
    await withShell({
      init: (p) =>
        p.addInitScript(() =>
          localStorage.setItem('qs:workspace:v1', JSON.stringify({ state: { workspace: 'darkroom', pinned: ['a b', 'file.open', 'file.open'] }, version: 0 })),
        ),
    }, async ({ page, context }) => {
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-workspace'), 'studio');
      assert.deepEqual(await page.evaluate(() => window.__qsTest.stores.workspace.getState().pinned), ['file.open']);
    });
  });
});

describe('pane layouts', () => {
  test('layouts add and drop panes; pane 0 stays; the active pane has the ring', async () => {
    await withShell({}, async ({ page, context, problems }) => {
      await setState(page, 'tabs', { tabs: [tab('t1', null)], activeTabId: 't1' });
      await page.locator('[data-layout="grid2x2"]').click();
      // Every pane holds its canvas document.
      assert.deepEqual(await page.locator('[data-pane-id] .qs-canvas-container').evaluateAll((els) => els.map((e) => e.dataset.canvasPane)), ['__pane_0', '__pane_1', '__pane_2', '__pane_3']);
      assert.equal(await page.locator('[data-pane-button]').count(), 4);
      assert.equal(await page.locator('[data-pane-button="__pane_2"]').getAttribute('title'), '#3 __pane_2');
      await page.locator('[data-pane-id="__pane_2"]').click();
      assert.match(await page.locator('[data-pane-id="__pane_2"]').getAttribute('class'), /qs-pane-active/);
      await page.locator('[data-layout="single"]').click();
      assert.equal(await page.locator('[data-pane-id]').count(), 1);
      assert.deepEqual(await page.evaluate(() => window.__qsTest.stores.shell.getState().paneImageIds), ['__pane_0']);
      assert.equal(await page.evaluate(() => window.__qsTest.stores.shell.getState().activePaneId), '__pane_0');
      assert.deepEqual(problems, []);
    });
  });

  test('rulers: the unit cycles px, cm, in from the status bar and the corner; the toggle hides them', async () => {
    await withShell({}, async ({ page, context }) => {
      const unit = page.getByTestId('status-ruler-unit');
      assert.equal(await unit.innerText(), 'Unit: px');
      await unit.click();
      assert.equal(await unit.innerText(), 'Unit: cm');
      await setState(page, 'tabs', { tabs: [tab('t1', null)], activeTabId: 't1' });
      await page.getByTestId('ruler-corner').click();
      assert.equal(await unit.innerText(), 'Unit: in');
      assert.equal(await page.getByTestId('ruler-corner').getAttribute('title'), 'Click to switch the ruler unit (px, cm, in)');
      await page.getByTestId('ruler-toggle').click();
      assert.equal(await page.getByTestId('status-ruler-unit').count(), 0);
      assert.equal(await page.getByTestId('ruler-corner').count(), 0);
      assert.equal(await page.getByTestId('ruler-toggle').getAttribute('title'), 'Show rulers');
    });
  });
});

describe('status bar', () => {
  test('the EXIF chip sums up what read_exif_command answered for the active tab', async () => {
    const sample = path.join(host.home, 'samsung.jpg');
    copyFileSync('/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/2004-01-11-22-45-15-sep-2004-01-11-22-45-15a.jpg', sample);
    const answer = await host.invoke('read_exif_command', { path: sample });
    assert.equal(answer.camera, 'Samsung Techwin U-CA 501');
    await withShell({}, async ({ page, context, problems }) => {
      assert.equal(await page.getByTestId('exif-chip').count(), 0);
      await setState(page, 'tabs', { tabs: [tab('t1', sample)], activeTabId: 't1' });
      const chip = page.getByTestId('exif-chip');
      await chip.waitFor();
      assert.equal(await chip.locator(':scope > :not(.qs-exif-table)').count(), 0);
      assert.match(await chip.innerText(), /^ƒ\/3\.2 · 1\/30 · ISO 150 · 7\.5mm/);
      await chip.hover();
      const table = await chip.locator('.qs-exif-table').innerText();
      for (const row of ['Capture data', 'Samsung Techwin U-CA 501', 'ƒ/3.2', '1/30', '150', '7.5mm', '2004-01-11 22:45:15', '1600×1200']) assert.ok(table.includes(row), `${row} in ${table}`);
      // A file without EXIF leaves no chip.
      const plain = path.join(host.home, 'plain.png');
      copyFileSync(path.join(repoRoot, 'ui/public/logo-small.png'), plain);
      await setState(page, 'tabs', { tabs: [tab('t2', plain)], activeTabId: 't2' });
      await page.waitForFunction(() => !document.querySelector('[data-testid="exif-chip"]'));
      assert.deepEqual(problems, []);
    });
  });

  test('the AI device shows "Not loaded" without a model and CPU once one is loaded', async () => {
    await withShell({}, async ({ page }) => {
      assert.equal(await page.getByTestId('status-ai').innerText(), 'AI: Not loaded');
    });
    const withModel = await startShellHost({ models: path.join(repoRoot, 'models') });
    const shell = await openShell(browser, withModel);
    try {
      await shell.page.waitForFunction(() => document.querySelector('[data-testid="status-ai"]')?.textContent === 'AI: CPU', null, { timeout: 15000 });
      assert.equal(await shell.page.locator('[data-testid="status-ai"] .qs-ai-cpu').count(), 1);
    } finally {
      await shell.context.close();
      await withModel.stop();
    }
  });

  test('zoom buttons step by 10 without a canvas and reset to 100', async () => {
    await withShell({}, async ({ page }) => {
      const zoomValue = page.getByTestId('zoom-value');
      await page.getByRole('button', { name: 'Zoom In' }).click();
      await page.getByRole('button', { name: 'Zoom In' }).click();
      assert.equal(await zoomValue.innerText(), '120%');
      await page.getByRole('button', { name: 'Zoom Out' }).click();
      assert.equal(await zoomValue.innerText(), '110%');
      await zoomValue.click();
      assert.equal(await zoomValue.innerText(), '100%');
      assert.match(await text(page, '[data-testid="status-bar"]'), /Zoom: 100%/);
    });
  });
});

describe('window and dialogs', () => {
  test('window buttons call the window; the maximise title follows the window state', async () => {
    await host.reset();
    await withShell({}, async ({ page, context }) => {
      await page.getByRole('button', { name: 'Minimize' }).click();
      await page.getByRole('button', { name: 'Maximize' }).click();
      await host.queueAnswer('plugin:window|is_maximized', true);
      await host.invoke('plugin:event|emit', { event: 'orvelo://resize', payload: { width: 1920, height: 1080 } });
      await page.getByRole('button', { name: 'Restore' }).waitFor();
      await page.getByRole('button', { name: 'Restore' }).click();
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      // With nothing unsaved the exit guard closes the window at once.
      await waitFor(async () => (await host.calls()).some((c) => c.cmd === 'plugin:window|destroy'));
      const calls = (await host.calls()).map((c) => c.cmd).filter((c) => /minimize|maximize|unmaximize|window\|close|window\|destroy/.test(c) && !c.includes('is_'));
      assert.deepEqual(calls, ['plugin:window|minimize', 'plugin:window|maximize', 'plugin:window|unmaximize', 'plugin:window|destroy']);
    });
  });

  test('a dialog marks the page inert, wraps Tab, keeps Escape in text fields and restores focus', async () => {
    await withShell({}, async ({ page, context, problems }) => {
      const created = [];
      await page.exposeFunction('__created', (spec) => created.push(spec));
      await page.evaluate(() => window.__qsTest.provide({ documents: { createBlankDocument: (spec) => window.__created(spec) } }));
      const opener = page.getByRole('button', { name: 'New Canvas' });
      await opener.click();
      const dialog = page.getByRole('dialog', { name: 'New Document' });
      await dialog.waitFor();
      assert.equal(await page.locator('#root').getAttribute('aria-hidden'), 'true');
      assert.equal(await page.locator('#root').getAttribute('data-qs-modal-inert'), 'true');
      assert.equal(await page.locator('[data-qs-modal-overlay="true"]').count(), 1);
      // The first focusable element gets the focus: the close button.
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Close');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'newdoc-create');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');

      // A typed width stays as typed until the field is left; then it is clamped to 10 at least.
      // Escape in the field keeps the dialog.
      const width = page.getByTestId('newdoc-width');
      await width.fill('abc');
      assert.equal(await width.inputValue(), 'abc');
      await width.fill('5');
      await width.press('Escape');
      await page.getByTestId('newdoc-height').focus();
      assert.equal(await width.inputValue(), '10');
      assert.equal(await dialog.count(), 1);
      await page.getByTestId('newdoc-create').click();
      assert.deepEqual(created, [{ width: 10, height: 3508, name: 'Untitled' }]);
      assert.equal(await dialog.count(), 0);
      assert.equal(await page.locator('#root').getAttribute('aria-hidden'), null);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'New Canvas');

      // Escape on a button closes it.
      await opener.click();
      await dialog.waitFor();
      await page.getByRole('tab', { name: 'Screen' }).click();
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Social');
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 0);
      assert.deepEqual(problems, []);
    });
  });

  test('the licenses view fetches the notices on every opening and shows a failure', async () => {
    await withShell({}, async ({ page, context }) => {
      let requests = 0;
      let status = 200;
      await page.route('**/THIRD_PARTY_NOTICES.md', (route) => {
        requests++;
        return route.fulfill({ status, contentType: 'text/markdown', body: status === 200 ? '# Notices\nReact — MIT' : 'gone' });
      });
      const openLicenses = async () => {
        await page.getByTestId('file-menu').click();
        await page.getByRole('menuitem', { name: 'About' }).click();
        await page.getByRole('button', { name: 'View licenses' }).click();
      };
      await openLicenses();
      await page.getByText('React — MIT').waitFor();
      await page.keyboard.press('Escape');
      status = 500;
      await openLicenses();
      await page.getByText('Could not load THIRD_PARTY_NOTICES.md: HTTP 500').waitFor();
      assert.equal(requests, 2);
    });
  });

  test('the layer context menu stays 8 px inside the window and offers the tools of image layers', async () => {
    await withShell({}, async ({ page, context }) => {
      await page.evaluate(() => {
        const object = { type: 'image', id: 'img1', set() {} };
        const { layers } = window.__qsTest.stores;
        layers.setState({ layers: [{ id: 'img1', name: 'Image 1', visible: true, locked: false, opacity: 100, blendMode: 'source-over', object }], activeLayerId: 'img1' });
        layers.getState().setContextMenu({ x: 1430, y: 100, layerId: 'img1' });
      });
      const menu = page.getByTestId('layer-context-menu');
      await menu.waitFor();
      await page.waitForTimeout(50);
      const box = await menu.boundingBox();
      assert.equal(Math.round(box.x + box.width), 1440 - 8);
      const items = await menu.textContent();
      assert.equal(await menu.getByRole('group', { name: 'Orvelo Tools' }).count(), 1);
      for (const label of ['Rename', 'Orvelo Tools', 'Magic cut (remove background)', 'Select subject', 'Denoise (strong)', 'AI Model', 'Duplicate', 'Lock', 'Hide', 'Delete']) {
        assert.ok(items.includes(label), `${label} in ${items}`);
      }
      await page.mouse.click(200, 400);
      assert.equal(await menu.count(), 0);
    });
  });
});
