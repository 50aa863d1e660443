// A photo of camera size (6000 x 4000, opened as a tile pyramid) beside a small one, in headless
// Chromium against the dev host, from the program's own controls: File > Open (the dialog
// answered from the dev host's queue), the tab strip, the inspector's Adjust tab, the tool rail,
// the zoom buttons and the export dialog.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { browser, host, useSharedShell, withAlertingShell, waitFor as waitUntil } from './shell-host.mjs';

let dir;
let big;
let small;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'photos');
    mkdirSync(dir, { recursive: true });
    big = path.join(dir, 'big.jpg');
    small = path.join(dir, 'small.jpg');
    // A grey photo with a darker band across its middle row of tiles; a blue-ish small one.
    execFileSync('convert', ['-size', '6000x4000', 'xc:rgb(100,110,120)', '-fill', 'rgb(60,60,60)', '-draw', 'rectangle 0,1900 5999,2100', '-quality', '95', big]);
    execFileSync('convert', ['-size', '600x400', 'xc:rgb(60,120,180)', '-quality', '95', small]);
    // As a camera writes them: with an EXIF block.
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Canon', '-Model=EOS 90D', '-ISO=200', '-FNumber=5.6', '-ExposureTime=1/125', big, small]);
  },
});

const waitFor = (check, ms = 20000) => waitUntil(check, ms);

const withShell = (fn) =>
  withAlertingShell(browser, host, async (shell) => {
    await fn(shell);
    assert.deepEqual(shell.problems, []);
  });

const tabsOf = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.map((t) => ({ tabId: t.tabId, kind: t.kind })));
const tabButton = (page, name) => page.locator('[data-testid="tab-strip"] [role="tab"]', { hasText: name });
const pyramidMode = (page) => page.evaluate(() => window.__QS_CANVAS_API__.isPyramidMode());

async function openFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
}

// Opens the 6000 x 4000 photo and waits until its pyramid view has drawn the centre.
async function openBig(page) {
  await openFromMenu(page, big);
  await waitFor(async () => (await tabsOf(page)).some((t) => t.kind === 'pyramid'));
  await waitFor(async () => (await screenPixel(page))?.[3] === 255);
}

async function openSmall(page) {
  const before = (await tabsOf(page)).length;
  await openFromMenu(page, small);
  await waitFor(async () => (await tabsOf(page)).length === before + 1 && (await shownPixel(page)) !== null);
}

// The centre of the pane's WebGL view (what a pyramid tab shows).
const screenPixel = (page, fx = 0.5, fy = 0.5) =>
  page.evaluate(
    ([fx, fy]) => {
      const gl = document.querySelector('.qs-canvas-webgl');
      if (!gl || !gl.width) return null;
      const c = document.createElement('canvas');
      c.width = gl.width;
      c.height = gl.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(gl, 0, 0);
      return Array.from(ctx.getImageData(Math.floor(gl.width * fx), Math.floor(gl.height * fy), 1, 1).data);
    },
    [fx, fy],
  );

// The centre of the small photo as the canvas shows it (develop settings baked in).
const shownPixel = (page) =>
  page.evaluate(() => {
    const img = window.__QS_CANVAS_API__?.getObjects().find((o) => o.type === 'image');
    const el = img?.getElement?.();
    if (!el) return null;
    const c = document.createElement('canvas');
    c.width = el.naturalWidth || el.width;
    c.height = el.naturalHeight || el.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(el, 0, 0);
    return Array.from(ctx.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data.slice(0, 3));
  });

async function openAdjust(page) {
  await page.locator('[data-tab-id="adjust"]').click();
  await page.getByTestId('adjust-tab').waitFor();
}

// Moves a range input with the keyboard: each press is a change, the key's release a commit.
async function nudge(page, testId, key, times) {
  const input = page.locator(`[data-testid="${testId}"] input[type="range"]`);
  await input.focus();
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

// The mean colour of a box of an image file and its size.
function decode(file, box) {
  const py = `
import cv2, json, sys
img = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
h, w = img.shape[:2]
x0, y0, x1, y1 = json.loads(sys.argv[2])
m = img[y0:y1, x0:x1].reshape(-1, 3).mean(axis=0)
print(json.dumps({"width": w, "height": h, "mean": [m[2], m[1], m[0]]}))
`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', py, file, JSON.stringify(box)], { encoding: 'utf8' }));
}

let outCounter = 0;
function outPath(ext) {
  const out = path.join(host.home, 'exports');
  mkdirSync(out, { recursive: true });
  return path.join(out, `out-${++outCounter}.${ext}`);
}

// Through the Export button and the dialog's own controls; answers the save dialog with a file.
async function exportTo(page, ext) {
  const file = outPath(ext);
  await page.locator('.qs-export-btn').click();
  await page.getByTestId('export-dialog').waitFor();
  await page.getByTestId(`export-format-${ext}`).check();
  await host.queueAnswer('plugin:dialog|save', file);
  await page.getByTestId('export-submit').click();
  await waitFor(async () => (await page.getByTestId('export-dialog').count()) === 0 || (await page.getByTestId('export-error').count()) > 0, 60000);
  if (await page.getByTestId('export-error').count()) throw new Error(await page.getByTestId('export-error').innerText());
  await waitFor(() => existsSync(file), 60000);
  return file;
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

describe('a large photo beside a small one', () => {
  test('after the pyramid, the small photo is developed, measured and exported as its own image', async () => {
    await withShell(async ({ page }) => {
      await openBig(page);
      // The large photo gets a curve pulling the middle tones down; it stays its own.
      await openAdjust(page);
      await page.getByTestId('tone-section').getByRole('button').first().click();
      const graph = await page.locator('[data-testid="curves-graph"]').boundingBox();
      await page.mouse.click(graph.x + (128 / 255) * graph.width, graph.y + (1 - 64 / 255) * graph.height);
      await waitFor(async () => (await screenPixel(page, 0.5, 0.3))[1] < 100);
      await page.waitForTimeout(300);
      const curved = (await screenPixel(page, 0.5, 0.3)).slice(0, 3);

      await openSmall(page);
      assert.equal(await pyramidMode(page), false);
      const source = await shownPixel(page);
      assert.ok(near(source, [60, 120, 180], 4), String(source));

      await openAdjust(page);
      await nudge(page, 'adjust-exposure', 'ArrowRight', 5);
      // +0.5 EV: 60 x 2^0.5 = 85.
      await waitFor(async () => near(await shownPixel(page), [85, 170, 255], 8));
      // A develop slider bakes the photo through the renderer: warmer, without the large photo's curve.
      await page.getByTestId('develop-section').getByRole('button').first().click();
      await nudge(page, 'develop-temperature', 'ArrowRight', 20);
      await waitFor(async () => (await shownPixel(page))[0] > 88);
      await page.waitForTimeout(500);
      const warm = await shownPixel(page);
      assert.ok(near(warm, [89, 170, 242], 8), String(warm));
      // The histogram is the small photo's, not the pyramid's.
      await page.waitForTimeout(1500);
      assert.equal(await page.getByTestId('histogram').getAttribute('data-mode'), 'canvas');
      assert.doesNotMatch(await page.getByTestId('histogram').innerText(), /Pyramid/);

      const file = await exportTo(page, 'jpg');
      const out = decode(file, [250, 150, 350, 250]);
      assert.deepEqual([out.width, out.height], [600, 400]);
      assert.ok(near(out.mean, warm, 8), JSON.stringify(out.mean));

      // Back on the large photo: its pyramid again with its own settings (its curve, no exposure).
      await tabButton(page, 'big.jpg').click();
      await waitFor(() => pyramidMode(page));
      await waitFor(async () => /Pyramid/.test(await page.getByTestId('histogram').innerText()), 5000);
      await waitFor(async () => near((await screenPixel(page, 0.5, 0.3)).slice(0, 3), curved, 4));
      // And the small one once more: its image, its settings.
      await tabButton(page, 'small.jpg').click();
      await waitFor(async () => (await pyramidMode(page)) === false && near((await shownPixel(page)) ?? [0, 0, 0], warm, 8));
    });
  });
});

describe('developing a large photo', () => {
  test('the Adjust tab reaches a pyramid tab; its sliders change the view and the full-resolution export', async () => {
    await withShell(async ({ page, alerts }) => {
      await openBig(page);
      await openAdjust(page);
      assert.equal(await page.getByText('Select an image layer to apply filters').count(), 0);
      await waitFor(async () => /Real-time Histogram · Pyramid/.test(await page.getByTestId('histogram').innerText()), 5000);
      const before = (await screenPixel(page, 0.5, 0.3)).slice(0, 3);
      assert.ok(near(before, [100, 110, 120], 6), String(before));

      await nudge(page, 'adjust-exposure', 'ArrowRight', 10);
      // +1 EV doubles the grey.
      await waitFor(async () => near((await screenPixel(page, 0.5, 0.3)).slice(0, 3), [200, 220, 240], 8));
      await page.getByTestId('develop-section').getByRole('button').first().click();
      await nudge(page, 'develop-temperature', 'ArrowRight', 20);
      await waitFor(async () => {
        const p = await screenPixel(page, 0.5, 0.3);
        return p[0] > 205 && p[2] < 235;
      });
      // A curve point pulling the middle tones down: the tone section works on a tab without layers.
      const warm = (await screenPixel(page, 0.5, 0.3)).slice(0, 3);
      await page.getByTestId('tone-section').getByRole('button').first().click();
      const graph = await page.locator('[data-testid="curves-graph"]').boundingBox();
      await page.mouse.click(graph.x + (128 / 255) * graph.width, graph.y + (1 - 64 / 255) * graph.height);
      await waitFor(async () => (await screenPixel(page, 0.5, 0.3))[1] < warm[1] - 10);
      assert.equal(await page.getByTestId('levels-editor').count(), 1);
      const screen = (await screenPixel(page, 0.5, 0.3)).slice(0, 3);
      const labels = await page.evaluate(() => window.__qsTest.stores.params.getState().history.map((e) => e.label));
      assert.ok(labels.includes('Exposure 1.0 EV'), JSON.stringify(labels));

      let sent = null;
      await page.route('**/invoke/export_pyramid_full_resolution_with_id_command', async (route) => {
        sent = JSON.parse(route.request().postData());
        await route.continue();
      });
      const file = await exportTo(page, 'jpg');
      assert.equal(sent.recipe.exposure_ev, 1);
      assert.equal(sent.recipe.develop.temperature, 20);
      assert.equal(sent.recipe.curves_lut[128], 64);
      assert.equal(sent.sourcePath, big);
      const out = decode(file, [2900, 1100, 3100, 1300]);
      assert.deepEqual([out.width, out.height], [6000, 4000]);
      // Export equals screen.
      assert.ok(near(out.mean, screen, 8), `export ${JSON.stringify(out.mean)}, screen ${screen}`);
      assert.match(alerts.at(-1), /^Exported 6000×4000 to /);
    });
  });
});

describe('tools and zoom on a pyramid tab', () => {
  test('pixel tools are disabled with a reason, view tools are not; the zoom readout is the view zoom', async () => {
    await withShell(async ({ page }) => {
      await openSmall(page);
      const rail = (tool) => page.locator(`[data-testid="tool-rail"] [data-tool="${tool}"]`);
      assert.equal(await rail('brush').isDisabled(), false);
      await rail('brush').click();
      await openBig(page);
      for (const tool of ['brush', 'eraser', 'stamp', 'healing', 'pen', 'rect', 'text', 'fill', 'lasso']) {
        assert.equal(await rail(tool).isDisabled(), true, tool);
        assert.match(await rail(tool).getAttribute('title'), /not available on a large image shown as a tile pyramid/, tool);
      }
      for (const tool of ['select', 'hand', 'zoom']) assert.equal(await rail(tool).isDisabled(), false, tool);
      // The brush that was active gives way to the selection.
      assert.match(await page.getByTestId('status-bar').innerText(), /Tool: Select/);

      const fit = await page.evaluate(() => {
        const gl = document.querySelector('.qs-canvas-webgl');
        return Math.min(gl.clientWidth / 6000, gl.clientHeight / 4000, 1);
      });
      const readout = async () => Number(/Zoom: (\d+)%/.exec(await page.getByTestId('status-bar').innerText())[1]);
      await waitFor(async () => (await readout()) === Math.round(100 * fit));
      assert.equal(await page.getByTestId('zoom-value').innerText(), `${Math.round(100 * fit)}%`);
      await page.getByRole('button', { name: 'Zoom In', exact: true }).click();
      await waitFor(async () => (await readout()) === Math.round(110 * fit));

      // The small photo's tab: its tools again and its own zoom.
      await tabButton(page, 'small.jpg').click();
      await waitFor(async () => !(await rail('brush').isDisabled()));
      assert.equal(await rail('brush').getAttribute('title'), 'Brush (B)');
    });
  });
});
