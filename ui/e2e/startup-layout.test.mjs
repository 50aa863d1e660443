// The start-up, the editor's layout and file picks outside the allowed folders, in headless
// Chromium against the dev host: the loading card covers the page until the editor is under it,
// switching tools from the tool rail never moves a camera-size photo, and an ICC profile, a .cube
// file, a .look file and a project picked outside the allowed folders ask for their folder and
// then load (or, for the project, save).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, openShell, startShellHost, waitFor } from './shell-host.mjs';
import { outsideDir } from '../../tests/devhost/lib/devhost.mjs';

let browser;
let dir;
let big;
let phone;
before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(path.join(tmpdir(), 'orvelo-startup-'));
  // Camera-size JPEGs, a grey frame around a red middle: 24 MP (a tile pyramid) and 12 MP (an
  // image layer, which the ICC panel needs).
  const jpeg = (name, w, h) => {
    const file = path.join(dir, name);
    execFileSync('convert', ['-size', `${w}x${h}`, 'xc:rgb(90,90,90)', '-fill', 'rgb(200,40,40)', '-draw', `rectangle ${w / 4},${h / 4} ${(3 * w) / 4},${(3 * h) / 4}`, '-quality', '90', file]);
    return file;
  };
  big = jpeg('camera.jpg', 6000, 4000);
  phone = jpeg('phone.jpg', 4000, 3000);
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// One dev host and page per test: a grant made in one test stays out of the next.
async function withEditor(fn) {
  const host = await startShellHost();
  const shell = await openShell(browser, host, { init: (p) => p.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1')) });
  const alerts = [];
  shell.page.on('dialog', async (d) => {
    alerts.push(d.message());
    await d.dismiss();
  });
  try {
    await shell.page.evaluate(() => window.__qsTest.stores.language.getState().setLanguage('en'));
    await fn({ ...shell, host, alerts });
  } finally {
    await shell.context.close();
    await host.stop();
  }
}

async function openFromMenu(page, host, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
}

// Wider than 4096 pixels: it opens as a tile pyramid.
async function openBigPhoto(page, host) {
  await openFromMenu(page, host, big);
  await waitFor(() => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs[0]?.kind === 'pyramid' && window.__QS_CANVAS_API__?.listPyramidImages().length === 1), 60000);
}

async function openPhonePhoto(page, host) {
  await openFromMenu(page, host, phone);
  await waitFor(() => page.evaluate(() => window.__QS_CANVAS_API__?.getObjects().some((o) => o.type === 'image' && o.width === 4000)), 60000);
}

describe('start-up', () => {
  test('the loading card covers the page in its colour until the editor is under it', async () => {
    const host = await startShellHost();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    try {
      // Every 10 ms from the first script on: the card's opacity, whether the editor is in the
      // page, and the page's own background.
      await page.addInitScript(() => {
        window.__frames = [];
        const sample = () => {
          const card = document.querySelector('[data-testid="loading-card"]');
          window.__frames.push({
            card: card ? Number(getComputedStyle(card).opacity) : null,
            editor: !!document.getElementById('qs-app-root'),
            page: document.body ? getComputedStyle(document.body).backgroundColor : null,
            t: Math.round(performance.now()),
          });
        };
        setInterval(sample, 10);
        // The moment the card starts to fade, from the DOM change itself.
        new MutationObserver(() => {
          const card = document.querySelector('[data-testid="loading-card"]');
          if (window.__fadeStart === undefined && card?.classList.contains('qs-loading-fading')) window.__fadeStart = { editor: !!document.getElementById('qs-app-root') };
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
      });
      await page.goto(host.url);
      await page.getByTestId('loading-card').waitFor();
      await waitFor(async () => {
        await host.invoke('plugin:event|emit', { event: 'loading-progress', payload: { phase: 'ready', percent: 100, label: 'ready', stage_class: 'stage-ready' } });
        return (await page.getByTestId('loading-card').getAttribute('data-finished')) === 'true';
      }, 15000);
      await page.getByTestId('loading-card').waitFor({ state: 'detached', timeout: 10000 });
      const frames = await page.evaluate(() => window.__frames);
      // From the card's first frame on, the card covers the page or the editor is under it.
      const shown = frames.slice(frames.findIndex((f) => f.card !== null));
      const bare = shown.filter((f) => (f.card === null || f.card < 1) && !f.editor);
      assert.deepEqual(bare.slice(0, 3), [], `${bare.length} of ${frames.length} frames show neither the card nor the editor`);
      const pages = [...new Set(frames.map((f) => f.page).filter(Boolean))];
      assert.deepEqual(pages, ['rgb(20, 20, 22)']);
      assert.deepEqual(await page.evaluate(() => window.__fadeStart), { editor: true }, 'the card fades over the editor');
      const bg = (await host.calls()).filter((c) => c.cmd === 'plugin:window|set_background_color');
      assert.deepEqual(
        bg.map((c) => c.args.color),
        ['#141416'],
      );
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe('tool options bar', () => {
  // The 12 MP photo is an image layer, where every tool of the rail works; on the 24 MP pyramid
  // only the view tools are enabled.
  const cases = [
    { name: '12 MP image layer', open: openPhonePhoto, tools: ['brush', 'select', 'text', 'stamp', 'warp', 'eraser', 'rect', 'healing', 'hand', 'brush', 'select'] },
    { name: '24 MP pyramid', open: openBigPhoto, tools: ['hand', 'zoom', 'select', 'crop', 'select'] },
  ];
  for (const c of cases)
  test(`switching tools from the tool rail never moves the canvas or the photo (${c.name})`, async () => {
    await withEditor(async ({ page, host, problems }) => {
      await c.open(page, host);
      // Where the photo is drawn: the canvas area, the renderer's canvas in it, the view's
      // transform and the zoom.
      const boxes = () =>
        page.evaluate(() => {
          const r = (b) => [b.left, b.top, b.width, b.height].map((v) => Math.round(v * 10) / 10);
          return {
            area: r(document.querySelector('.qs-canvas-container').getBoundingClientRect()),
            renderer: r(document.querySelector('.qs-canvas-webgl').getBoundingClientRect()),
            view: window.__QS_CANVAS_API__.getCanvas().viewportTransform.map((v) => Math.round(v * 100) / 100),
            zoom: document.querySelector('[data-testid="zoom-value"]').textContent,
          };
        });
      const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 150)))));
      await settle();
      const start = await boxes();
      const tools = await page.locator('[data-testid="tool-rail"] [data-tool]').evaluateAll((els) => els.map((e) => e.getAttribute('data-tool')));
      for (const tool of c.tools) {
        assert.ok(tools.includes(tool), `the rail has ${tool}: ${tools}`);
        await page.locator(`[data-testid="tool-rail"] [data-tool="${tool}"]`).click();
        await settle();
        assert.deepEqual(await boxes(), start, `after switching to ${tool}`);
      }
      const bar = page.getByTestId('tool-options');
      assert.equal((await bar.boundingBox()).height, 40);
      if (c.tools.includes('text')) {
        await page.locator('[data-testid="tool-rail"] [data-tool="text"]').click();
        assert.equal((await bar.boundingBox()).height, 40);
        assert.match(await bar.innerText(), /Font/);
      }
      // A refused command is answered 400, which the browser logs.
      assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    });
  });
});

describe('file picks outside the allowed folders', () => {
  const colord = '/usr/share/color/icc/colord';
  const cube = (title) => `TITLE "${title}"\nLUT_3D_SIZE 2\n${[0, 1].flatMap((b) => [0, 1].flatMap((g) => [0, 1].map((r) => `${1 - r} ${1 - g} ${1 - b}`))).join('\n')}\n`;
  const cases = [
    {
      name: 'Color > ICC > Load .icc profile',
      file: (folder) => {
        const f = path.join(folder, 'AdobeRGB1998.icc');
        copyFileSync(`${colord}/AdobeRGB1998.icc`, f);
        return f;
      },
      open: async (page) => {
        const load = page.getByRole('button', { name: 'Load .icc profile' });
        if (!(await load.isVisible())) {
          await page.locator('[data-tab-id="color"]').click();
          await page.getByRole('tab', { name: 'ICC Profile' }).click();
        }
        await load.click();
      },
      loaded: async (page) => {
        const card = page.getByTestId('icc-profile');
        await card.waitFor({ timeout: 15000 });
        assert.match(await card.innerText(), /File\s+AdobeRGB1998\.icc\s+.*Adobe RGB \(1998\)/);
      },
      none: async (page) => assert.equal(await page.getByTestId('icc-profile').count(), 0),
    },
    {
      name: 'LUT > Browse .cube file',
      file: (folder) => {
        const f = path.join(folder, 'far.cube');
        writeFileSync(f, cube('Far invert'));
        return f;
      },
      open: async (page) => {
        await page.locator('[data-tab-id="lut"]').click();
        await page.getByRole('button', { name: 'Browse .cube file' }).click();
      },
      loaded: async (page) => {
        const card = page.getByTestId('lut-card');
        await card.waitFor({ timeout: 15000 });
        assert.match(await card.innerText(), /Far invert\s+Cube 2 × 2 × 2/);
      },
      none: async (page) => assert.equal(await page.getByTestId('lut-card').count(), 0),
    },
    {
      name: 'Looks > Import .look',
      file: (folder) => {
        const f = path.join(folder, 'far.look');
        writeFileSync(f, JSON.stringify({ id: 'look_far', name: 'Far look', createdAt: '2026-01-02T03:04:05.000Z', params: { exposure: 0.3 }, tags: [] }, null, 2));
        return f;
      },
      open: async (page) => {
        await page.locator('[data-tab-id="looks"]').click();
        await page.getByRole('button', { name: 'Import .look' }).click();
      },
      loaded: async (page) => page.locator('.qs-look-card', { hasText: 'Far look' }).waitFor({ timeout: 15000 }),
      none: async (page) => assert.equal(await page.locator('.qs-look-card', { hasText: 'Far look' }).count(), 0),
    },
  ];

  for (const c of cases) {
    test(`${c.name}: No keeps it out with the alert, Yes allows the folder and it loads`, async () => {
      const folder = outsideDir('picks-');
      const file = c.file(folder);
      try {
        await withEditor(async ({ page, host, alerts }) => {
          await openPhonePhoto(page, host);
          await host.queueAnswer('plugin:dialog|open', file);
          await host.queueAnswer('plugin:dialog|message', false);
          await c.open(page);
          await waitFor(() => alerts.length === 1, 15000);
          assert.equal(alerts[0], 'Access was not granted, so the file was not opened.');
          await c.none(page);
          const asks = (await host.calls()).filter((x) => x.cmd === 'plugin:dialog|message');
          assert.equal(asks.length, 1);
          assert.equal(asks[0].args.title, 'Access permission');
          assert.match(asks[0].args.message, /^Allow Orvelo to access "\/var"\?/);

          await host.queueAnswer('plugin:dialog|open', file);
          await host.queueAnswer('plugin:dialog|message', true);
          await c.open(page);
          await c.loaded(page);
          assert.equal(alerts.length, 1);
        });
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    });
  }

  test('File > Save Project into it: No saves nothing, Yes allows the folder and saves; File > Open Project asks again in a fresh editor and loads', async () => {
    const folder = outsideDir('project-');
    const file = path.join(folder, 'far.qsproj');
    const menu = async (page, item) => {
      await page.getByTestId('file-menu').click();
      await page.getByRole('menuitem', { name: item }).click();
    };
    try {
      await withEditor(async ({ page, host, alerts }) => {
        await openPhonePhoto(page, host);
        await host.queueAnswer('plugin:dialog|save', file);
        await host.queueAnswer('plugin:dialog|message', false);
        await menu(page, /Save Project/);
        await waitFor(() => alerts.length === 1, 15000);
        assert.equal(alerts[0], 'Access was not granted, so the file was not saved.');
        assert.equal(existsSync(file), false);
        // The file does not exist yet: the folder it goes into is asked for.
        const ask = (await host.calls()).find((x) => x.cmd === 'plugin:dialog|message');
        assert.match(ask.args.message, /^Allow Orvelo to access "\/var"\?/);

        await host.queueAnswer('plugin:dialog|save', file);
        await host.queueAnswer('plugin:dialog|message', true);
        await menu(page, /Save Project/);
        await waitFor(() => existsSync(file), 15000);
        assert.equal(JSON.parse(readFileSync(file, 'utf8')).tabs.length, 1);
      });
      await withEditor(async ({ page, host, alerts }) => {
        await host.queueAnswer('plugin:dialog|open', file);
        await host.queueAnswer('plugin:dialog|message', true);
        await menu(page, /Open Project|Load Project/);
        await waitFor(() => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.length === 1), 30000);
        assert.equal((await host.calls()).filter((x) => x.cmd === 'plugin:dialog|message').length, 1);
        assert.deepEqual(alerts, []);
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
