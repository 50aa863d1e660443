// The loading card, the update gate, the exit guard, the path-grant flow, the command palette and
// the shortcuts in headless Chromium against the dev host; dialogs and the updater are answered
// through the dev host's queue.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor } from './shell-host.mjs';

useSharedShell();

const UPDATE = { rid: 1, currentVersion: '1.0.18', version: '1.0.19', date: null, body: 'Faster exports', rawJson: {} };
const tab = (id, dirty = false) => ({ tabId: id, imageId: id, filePath: null, name: id, kind: 'std', dirty, revision: dirty ? 1 : 0, createdAt: 0, fabricSnapshot: null });
const withHandle = (page) => page.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1'));
const calls = async (cmd) => (await host.calls()).filter((c) => c.cmd === cmd);
const setTabs = (page, tabs) => page.evaluate((t) => window.__qsTest.stores.tabs.setState({ tabs: t, activeTabId: t[0]?.tabId ?? null }), tabs);

// A fresh editor page, closed whatever happens.
async function withShell(options, fn) {
  const shell = await openShell(browser, host, { ...options, init: async (p) => {
    await withHandle(p);
    await options.init?.(p);
  } });
  try {
    await shell.page.waitForFunction(() => window.__qsGatesTest !== undefined);
    await fn(shell);
  } finally {
    await shell.context.close();
  }
}

describe('loading card', () => {
  test('follows the loading events, shows its own ready text and hands over to the editor', async () => {
    await host.startupDone();
    await host.reset();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    try {
      await page.goto(host.url);
      const card = page.getByTestId('loading-card');
      await card.waitFor();
      assert.equal(await page.getByTestId('loading-version').innerText(), 'v1.0.18');
      // The page and the window keep the page's colour under the card.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(20, 20, 22)');
      const emit = (payload) => host.invoke('plugin:event|emit', { event: 'loading-progress', payload });
      // The listener comes a moment after the card: send until it shows.
      await waitFor(async () => {
        await emit({ phase: 'model', percent: 42.4, label: 'AI model', stage_class: 'stage-model' });
        return (await page.getByTestId('loading-percent').innerText()) === '42%';
      });
      assert.equal(await page.getByTestId('loading-label').innerText(), 'AI model');
      assert.match(await page.getByTestId('loading-bar').getAttribute('class'), /stage-model/);
      assert.equal(await page.getByTestId('loading-bar').evaluate((e) => e.style.width), '42.4%');
      // an unknown phase only moves the bar; an empty label keeps the last one
      await emit({ phase: 'font', percent: 60, label: '', stage_class: 'stage-font' });
      await waitFor(async () => (await page.getByTestId('loading-percent').innerText()) === '60%');
      assert.equal(await page.getByTestId('loading-label').innerText(), 'AI model');
      await emit({ phase: 'ready', percent: 100, label: 'native ready text', stage_class: 'stage-ready' });
      // The card hands over 450 ms after it finishes: read it in the page while it is there.
      await waitFor(() =>
        page.evaluate(() => {
          const text = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent;
          return document.querySelector('[data-testid="loading-card"]')?.getAttribute('data-finished') === 'true' && text('loading-label') === 'Ready' && text('loading-percent') === '100%';
        }),
      );
      await page.locator('#qs-app-root').waitFor({ timeout: 10000 });
      const bg = await calls('plugin:window|set_background_color');
      assert.equal(bg[0]?.args.color, '#141416');
    } finally {
      await context.close();
    }
  });

  test('a page that missed every event finishes by itself after 12 s', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      await page.addInitScript(() => {
        window.__labels = [];
        window.__at = [];
        new MutationObserver(() => {
          const l = document.querySelector('[data-testid="loading-label"]')?.textContent;
          if (l && l !== window.__labels.at(-1)) {
            window.__labels.push(l);
            window.__at.push(performance.now());
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      // The page never hears the native side: its event stream is cut.
      await page.route(/\/events\?/, (route) => route.abort());
      await page.goto(host.url);
      await page.locator('#qs-app-root').waitFor({ timeout: 25000 });
      const labels = await page.evaluate(() => window.__labels);
      assert.deepEqual(labels, ['Starting…', 'Startup timeout, continuing…']);
      // measured in the page, from the card's first text to the time-out text
      const [shown, timedOut] = await page.evaluate(() => window.__at);
      assert.ok(timedOut - shown >= 11500 && timedOut - shown < 13500, `finished after ${Math.round(timedOut - shown)} ms`);
    } finally {
      await context.close();
    }
  });
});

describe('command palette and shortcuts', () => {
  test('Ctrl+K opens the palette; "crop" and "裁剪" find the crop tool; Enter runs it', async () => {
    await withShell({}, async ({ page, problems }) => {
      await page.keyboard.press('Control+k');
      const search = page.getByTestId('palette-search');
      await search.waitFor();
      await page.waitForFunction(() => document.activeElement?.dataset.testid === 'palette-search');
      assert.equal(await page.getByTestId('palette-status').innerText(), 'Pinned first, then recently used. Search in English or Chinese.');
      await search.fill('crop');
      const first = page.locator('[role="option"]').first();
      assert.equal(await first.getAttribute('id'), 'qs-command-tool.crop');
      // without a document the tool is disabled with its reason, and Enter does nothing
      assert.match(await first.innerText(), /Open or create a document first/);
      await search.press('Enter');
      assert.equal(await search.count(), 1);
      await page.keyboard.press('Escape');
      await search.waitFor({ state: 'detached' });

      await setTabs(page, [tab('t1')]);
      await page.keyboard.press('Control+k');
      await search.fill('裁剪');
      assert.equal(await first.getAttribute('id'), 'qs-command-tool.crop');
      assert.equal(await page.getByTestId('palette-status').innerText(), `${await page.locator('[role="option"]').count()} results`);
      await search.press('Enter');
      await search.waitFor({ state: 'detached' });
      await waitFor(() => page.evaluate(() => window.__qsTest.stores.shell.getState().activeTool === 'crop'));
      await waitFor(() => page.evaluate(() => window.__qsTest.stores.workspace.getState().recent[0] === 'tool.crop'));
      // nothing matches: the empty state
      await page.keyboard.press('Control+k');
      await search.fill('zebra');
      await page.getByTestId('palette-empty').waitFor();
      assert.match(await page.getByTestId('palette-empty').innerText(), /No matching commands/);
      assert.deepEqual(problems, []);
    });
  });

  test('pinning stops at six; pinned commands show in the workspace bar', async () => {
    await withShell({}, async ({ page }) => {
      await page.evaluate(() => window.__qsTest.stores.workspace.setState({ pinned: [], recent: [] }));
      const search = page.getByTestId('palette-search');
      const pin = page.getByTestId('palette-pin');
      await page.getByRole('button', { name: 'Search commands' }).first().click();
      for (const q of ['open image', 'undo', 'redo', 'zoom in', 'zoom out', 'reset zoom']) {
        await search.fill(q);
        assert.equal(await pin.innerText(), 'Pin');
        await pin.click();
        assert.equal(await pin.innerText(), 'Unpin');
      }
      await search.fill('brush');
      assert.equal(await pin.isDisabled(), true);
      assert.equal(await pin.getAttribute('title'), 'Up to 6 commands can be pinned');
      // an empty query lists the pinned ones first
      await search.fill('');
      const rows = await page.locator('[role="option"]').evaluateAll((els) => els.slice(0, 6).map((e) => e.id));
      assert.deepEqual(rows, ['file.open', 'edit.undo', 'edit.redo', 'view.zoomIn', 'view.zoomOut', 'view.zoomReset'].map((id) => `qs-command-${id}`));
      await page.keyboard.press('Escape');
      const chips = page.getByTestId('workspace-bar').locator('.qs-workspace-context .qs-chip');
      assert.equal(await chips.count(), 6);
      assert.equal(await chips.first().innerText(), 'Open Image');
    });
  });

  test('"?" opens the shortcuts dialog; Ctrl+Shift+Z redoes; keys in a text field stay there', async () => {
    await withShell({}, async ({ page }) => {
      await page.keyboard.press('Shift+Slash');
      const dialog = page.getByTestId('shortcuts');
      await dialog.waitFor();
      assert.equal(await dialog.locator('h2').innerText(), 'Keyboard Shortcuts');
      assert.deepEqual(await dialog.locator('h3').allInnerTexts(), ['File', 'Edit', 'View', 'Tools', 'UI']);
      assert.deepEqual(await dialog.locator('[data-command="edit.redo"] kbd').allInnerTexts(), ['Ctrl+Y', 'Ctrl+Shift+Z']);
      await page.mouse.click(5, 890);
      await dialog.waitFor({ state: 'detached' });

      await page.waitForFunction(() => window.__QS_CANVAS_API__?.getCanvas?.());
      await page.evaluate(() => {
        window.__redos = 0;
        window.__undos = 0;
        const api = new Proxy({}, { get: (_t, name) => (name === 'then' ? undefined : name === 'canRedo' || name === 'canUndo' ? () => true : name === 'redo' ? () => window.__redos++ : name === 'undo' ? () => window.__undos++ : () => null) });
        window.__qsTest.registerCanvasApi('__pane_0', api);
      });
      await page.keyboard.press('Control+Shift+Z');
      await page.keyboard.press('Control+y');
      assert.deepEqual(await page.evaluate(() => [window.__redos, window.__undos]), [2, 0]);
      // the top bar's titles come from the same table
      assert.equal(await page.getByRole('button', { name: 'Redo' }).getAttribute('title'), 'Redo (Ctrl+Y / Ctrl+Shift+Z)');
    });
  });

  test('Delete removes the active layer unless a component already handled the key', async () => {
    await withShell({}, async ({ page }) => {
      // two layers in the pane's own canvas: copies of its background with layer ids
      await page.waitForFunction(() => window.__QS_CANVAS_API__?.getCanvas?.()?.getObjects?.().length > 0);
      await page.evaluate(async () => {
        const canvas = window.__QS_CANVAS_API__.getCanvas();
        for (const id of ['L1', 'L2']) {
          const copy = await new Promise((r) => canvas.getObjects()[0].clone(r));
          copy.set({ id, _qsIsCanvasBackground: false });
          canvas.add(copy);
        }
        // a component that handles Delete itself, added after the global handler
        window.addEventListener('keydown', (e) => {
          if (e.key === 'Delete' && window.__claim) e.preventDefault();
        });
      });
      const ids = () => page.evaluate(() => window.__QS_CANVAS_API__.getCanvas().getObjects().map((o) => o.id).filter((id) => /^L/.test(id ?? '')));
      const press = async (claim) => {
        await page.evaluate((c) => {
          window.__claim = c;
          window.__qsTest.stores.layers.setState({ activeLayerId: 'L2' });
        }, claim);
        await page.keyboard.press('Delete');
        await page.waitForTimeout(150);
      };
      await press(true);
      assert.deepEqual(await ids(), ['L1', 'L2']);
      await press(false);
      assert.deepEqual(await ids(), ['L1']);
    });
  });

  test('shortcuts do nothing behind the update gate', async () => {
    await host.reset();
    await host.queueAnswer('plugin:updater|check', UPDATE);
    await withShell({}, async ({ page }) => {
      await page.getByTestId('update-gate').waitFor();
      await page.keyboard.press('Control+k');
      await page.keyboard.press('Shift+Slash');
      await page.waitForTimeout(300);
      assert.equal(await page.getByTestId('palette-search').count(), 0);
      assert.equal(await page.getByTestId('shortcuts').count(), 0);
      assert.equal(await page.locator('#root').getAttribute('inert'), '');
    });
  });
});

describe('update gate', () => {
  test('with no tabs it installs and restarts without a save dialog', async () => {
    await host.reset();
    await host.queueAnswer('plugin:updater|check', UPDATE);
    await withShell({}, async ({ page }) => {
      const gate = page.getByTestId('update-gate');
      await gate.waitFor();
      assert.match(await gate.innerText(), /Mandatory Update\s+Orvelo 1\.0\.19 is required\s+Faster exports/i);
      assert.equal((await calls('plugin:updater|check'))[0].args.timeout, 15000);
      await page.getByTestId('update-install').click();
      await waitFor(async () => (await calls('plugin:process|restart')).length === 1);
      assert.equal((await calls('plugin:updater|download_and_install')).length, 1);
      assert.equal((await calls('plugin:dialog|save')).length, 0);
    });
  });

  test('with a dirty tab it asks for the save; a cancelled save installs nothing', async () => {
    await host.reset();
    await host.queueAnswer('plugin:updater|check', UPDATE);
    await withShell({}, async ({ page }) => {
      await page.getByTestId('update-gate').waitFor();
      await page.evaluate(() => {
        window.__saves = 0;
        window.__qsGatesTest.provide({ documents: { saveProject: async () => (window.__saves++, { status: 'cancelled' }) } });
      });
      await setTabs(page, [tab('t1', true)]);
      await page.getByTestId('update-install').click();
      await page.getByTestId('update-gate-error').waitFor();
      assert.equal(await page.getByTestId('update-gate-error').innerText(), 'Save cancelled — update not installed.');
      assert.equal(await page.evaluate(() => window.__saves), 1);
      assert.equal(await page.getByTestId('update-install').isDisabled(), false);
      assert.equal((await calls('plugin:updater|download_and_install')).length, 0);
      assert.equal((await calls('plugin:process|restart')).length, 0);
    });
  });

  test('a failed check shows the amber box; Retry checks again and the editor stays usable', async () => {
    await host.reset();
    await host.queueError('plugin:updater|check', 'update check timed out');
    await withShell({}, async ({ page }) => {
      const box = page.getByTestId('update-error');
      await box.waitFor();
      assert.match(await box.innerText(), /Update check failed\s+update check timed out/);
      await box.getByRole('button', { name: 'Retry' }).click();
      await box.waitFor({ state: 'detached' });
      // The box goes as the second check starts; the host records the call when it arrives.
      await waitFor(async () => (await calls('plugin:updater|check')).length === 2);
      assert.equal((await calls('plugin:updater|check')).length, 2);
      await page.keyboard.press('Control+k');
      await page.getByTestId('palette-search').waitFor();
    });
  });

  test('the amber box sits at the top right with its text and Retry in sight, in every skin', async () => {
    await host.reset();
    await host.queueError('plugin:updater|check', 'no update public key is configured');
    await withShell({}, async ({ page }) => {
      const box = page.getByTestId('update-error');
      await box.waitFor();
      for (const skin of ['carbon', 'riso', 'sumi']) {
        await page.getByTestId('skin-menu-button').click();
        await page.getByTestId('skin-menu').locator(`[data-skin-id="${skin}"]`).click();
        await page.keyboard.press('Escape');
        await waitFor(() => page.evaluate((s) => document.documentElement.dataset.skin === s, skin));
        const view = page.viewportSize();
        const r = await box.boundingBox();
        assert.ok(r.x >= view.width / 2 && r.x + r.width <= view.width && r.y >= 0 && r.y + r.height <= view.height / 2, `${skin}: ${JSON.stringify(r)}`);
        const retry = await box.getByRole('button', { name: 'Retry' }).boundingBox();
        const seen = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [retry.x + retry.width / 2, retry.y + retry.height / 2]);
        assert.equal(seen, 'Retry', skin);
        assert.match(await box.innerText(), /Update check failed\s+no update public key is configured/);
      }
    });
  });
});

describe('exit guard', () => {
  test('declares itself ready; close with a dirty tab asks, Cancel keeps the window, the dialog stacks above the gate', async () => {
    await host.reset();
    await host.queueAnswer('plugin:updater|check', UPDATE);
    await withShell({}, async ({ page }) => {
      await page.getByTestId('update-gate').waitFor();
      await setTabs(page, [tab('t1', true)]);
      // the window manager's close, as the native guard turns it into the event
      await host.invoke('plugin:event|emit', { event: 'show-exit-confirm', payload: null });
      const dialog = page.getByTestId('exit-dialog');
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /Exit Application\s+Save all open documents in one project before exiting\?/);
      const box = await dialog.boundingBox();
      const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[data-testid="exit-dialog"]'), [box.x + box.width / 2, box.y + 10]);
      assert.equal(onTop, true);
      await page.getByTestId('exit-cancel').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await calls('plugin:window|destroy')).length, 0);
      // again, and this time leave without saving
      await host.invoke('plugin:event|emit', { event: 'show-exit-confirm', payload: null });
      await page.getByTestId('exit-direct').click();
      await waitFor(async () => (await calls('plugin:window|destroy')).length === 1);
    });
  });

  test('save and quit: a cancelled save keeps the dialog, an unclean one says so, a clean one closes', async () => {
    await host.reset();
    await withShell({}, async ({ page }) => {
      await page.evaluate(() => {
        window.__answers = [{ status: 'cancelled' }, { status: 'saved', path: '/p.qsproj', tabIds: [], clean: true }, 'clean'];
        window.__qsGatesTest.provide({
          documents: {
            saveProject: async () => {
              const a = window.__answers.shift();
              if (a !== 'clean') return a;
              window.__qsGatesTest.tabs.setState({ tabs: [{ ...window.__qsGatesTest.tabs.getState().tabs[0], dirty: false }] });
              return { status: 'saved', path: '/p.qsproj', tabIds: ['t1'], clean: true };
            },
          },
        });
      });
      await setTabs(page, [tab('t1', true)]);
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      const dialog = page.getByTestId('exit-dialog');
      await dialog.waitFor();
      await page.getByTestId('exit-save').click();
      await waitFor(async () => (await page.getByTestId('exit-save').isEnabled()) && (await page.evaluate(() => window.__answers.length)) === 2);
      assert.equal(await page.getByTestId('exit-error').count(), 0);
      await page.getByTestId('exit-save').click();
      await page.getByTestId('exit-error').waitFor();
      assert.equal(await page.getByTestId('exit-error').innerText(), 'New or unsaved changes remain. Save again before exiting.');
      assert.equal((await calls('plugin:window|destroy')).length, 0);
      await page.getByTestId('exit-save').click();
      await waitFor(async () => (await calls('plugin:window|destroy')).length === 1);
    });
  });
});

describe('path-grant flow', () => {
  test('a refused read: No shows the alert; Yes grants the root and the file opens', async (t) => {
    let dir;
    try {
      dir = mkdtempSync(path.join('/var/tmp', 'orvelo-grant-'));
    } catch {
      t.skip('no /var/tmp');
      return;
    }
    const file = path.join(dir, 'photo.bin');
    writeFileSync(file, Buffer.alloc(1234, 7));
    try {
      await host.reset();
      await withShell({}, async ({ page }) => {
        const alerts = [];
        page.on('dialog', (d) => {
          alerts.push(d.message());
          void d.accept();
        });
        await host.queueAnswer('plugin:dialog|message', false);
        assert.equal(await page.evaluate((p) => window.__qsGatesTest.readWithGrant(p), file), null);
        assert.deepEqual(alerts, ['Access was not granted, so the file was not opened.']);
        const asked = await calls('plugin:dialog|message');
        assert.equal(asked[0].args.title, 'Access permission');
        assert.equal(asked[0].args.message, 'Allow Orvelo to access "/var"?\n\nAccess to this location will be remembered (read & write).');

        await host.queueAnswer('plugin:dialog|message', true);
        assert.equal(await page.evaluate((p) => window.__qsGatesTest.readWithGrant(p), file), 1234);
        const roots = path.join(host.root, 'data', 'allowed-roots.json');
        assert.ok(existsSync(roots));
        assert.match(readFileSync(roots, 'utf8'), /"\/var"/);
        assert.equal(alerts.length, 1);
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('new document dialog', () => {
  test('typed sizes stay as typed; they are clamped on leaving the field; text that is no number alerts on Create', async () => {
    await withShell({}, async ({ page }) => {
      const alerts = [];
      page.on('dialog', (d) => {
        alerts.push(d.message());
        void d.accept();
      });
      await page.evaluate(() => {
        window.__created = [];
        window.__qsGatesTest.provide({ documents: { createBlankDocument: (spec) => window.__created.push(spec) } });
      });
      await page.getByRole('button', { name: 'New Canvas' }).click();
      // The dialog moves focus into itself once, a frame after it opens; type after that.
      await waitFor(() => page.evaluate(() => !!document.querySelector('[data-testid="newdoc"]')?.contains(document.activeElement)));
      const width = page.getByTestId('newdoc-width');
      const height = page.getByTestId('newdoc-height');
      await width.fill('');
      await width.pressSequentially('1920');
      await waitFor(async () => (await width.inputValue()) === '1920');
      await height.fill('50000');
      await width.focus();
      assert.equal(await height.inputValue(), '32768');
      await height.fill('12abc');
      await page.getByTestId('newdoc-create').click();
      assert.equal(alerts.length, 1);
      assert.equal(await page.getByTestId('newdoc').count(), 1);
      await height.fill('1080');
      await page.getByTestId('newdoc-create').click();
      assert.deepEqual(await page.evaluate(() => window.__created), [{ width: 1920, height: 1080, name: 'Untitled' }]);
    });
  });
});
