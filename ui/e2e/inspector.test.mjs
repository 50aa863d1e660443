// The inspector in headless Chromium against the dev host: its tabs, layers, properties, the
// adjust sections with their commits, the histogram and the history list, driven through the
// panel's own controls on a document in the editor.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, startShellHost } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';
import { inPage, openTab, openWithImage } from './inspector-page.mjs';

let host;
let browser;
before(async () => {
  browser = await launchBrowser();
  host = await startShellHost({ models: path.join(repoRoot, 'models') });
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

async function withEditor(options, fn) {
  const shell = await openWithImage(browser, host, options);
  try {
    await fn(shell);
    assert.deepEqual(shell.problems, []);
  } finally {
    await shell.context.close();
  }
}

const historyLength = (page) => inPage(page, () => window.__qsTest.stores.params.getState().history.length);
const settled = (page, ms = 1200) => page.waitForTimeout(ms);

// Moves a range input with the keyboard: each press is a change, the key's release a commit.
async function nudge(page, testId, key, times = 1) {
  const input = page.locator(`[data-testid="${testId}"] input[type="range"]`);
  await input.focus();
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

// Drags a range input from its current value to `fraction` of its width with the mouse.
async function drag(page, testId, fraction) {
  const box = await page.locator(`[data-testid="${testId}"] input[type="range"]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(box.x + box.width * (0.5 + ((fraction - 0.5) * i) / 5), y);
  await page.mouse.up();
}

describe('tab bar', () => {
  test('arrow keys wrap, Home and End jump, the focus follows; the header names the tab', async () => {
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'layers');
      assert.equal(await page.getByTestId('inspector-sub').innerText(), '1 layers');
      assert.equal(await page.locator('[data-tab-id="layers"] .qs-badge').innerText(), '1');
      await page.locator('[data-tab-id="layers"]').focus();
      await page.keyboard.press('ArrowLeft');
      assert.equal(await inPage(page, () => document.activeElement?.dataset.tabId), 'browse');
      assert.equal(await inPage(page, () => window.__qsTest.stores.shell.getState().inspectorTab), 'browse');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.getByTestId('inspector-title').innerText(), 'History');
      const len = await historyLength(page);
      assert.equal(await page.getByTestId('inspector-sub').innerText(), `${len}/${len}`);
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.getByTestId('inspector-sub').innerText(), 'HSL');
      await page.getByRole('tab', { name: 'ICC Profile' }).click();
      assert.equal(await page.getByTestId('inspector-sub').innerText(), 'ICC');
      await openTab(page, 'lut');
      assert.equal(await page.getByTestId('inspector-sub').innerText(), '3D LUT');
      await openTab(page, 'looks');
      assert.equal(await page.getByTestId('inspector-sub').innerText(), 'BETA');
    });
  });
});

describe('layers tab', () => {
  test('toolbar adds layers; rows select, hide, reorder by drag and open the context menu', async () => {
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'layers');
      await page.getByRole('button', { name: 'New rectangle' }).click();
      await page.getByRole('button', { name: 'New circle' }).click();
      const rows = page.getByTestId('layer-row');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="layer-row"]').length === 3);
      const order = () => inPage(page, () => window.__QS_CANVAS_API__.getObjects().map((o) => o.type));
      assert.deepEqual(await order(), ['image', 'rect', 'ellipse']);
      assert.match(await rows.nth(0).innerText(), /Image 1\s+Image\s+100%/);
      assert.match(await rows.nth(1).innerText(), /Rectangle/);
      await rows.nth(0).click();
      assert.equal(await inPage(page, () => window.__qsTest.stores.layers.getState().layers[0].id === window.__qsTest.stores.layers.getState().activeLayerId), true);

      await rows.nth(1).getByTestId('layer-visibility').click();
      assert.equal(await inPage(page, () => window.__QS_CANVAS_API__.getObjects()[1].visible), false);
      assert.equal(await rows.nth(1).getByTestId('layer-visibility').getAttribute('aria-label'), 'Show');

      await rows.nth(2).dragTo(rows.nth(0));
      assert.deepEqual(await order(), ['ellipse', 'image', 'rect']);
      await rows.nth(0).dragTo(rows.nth(0));
      assert.deepEqual(await order(), ['ellipse', 'image', 'rect']);

      await rows.nth(1).click({ button: 'right' });
      const menu = page.getByTestId('layer-context-menu');
      await menu.waitFor();
      assert.match(await menu.textContent(), /Orvelo Tools/);
      await menu.getByRole('menuitem', { name: 'Lock' }).click();
      assert.equal(await rows.nth(1).locator('.qs-layer-lock').getAttribute('data-locked'), 'true');
    });
  });

  test('without layers: the empty state', async () => {
    await withEditor({}, async ({ page }) => {
      await inPage(page, () => {
        const api = window.__QS_CANVAS_API__;
        for (const o of api.getObjects().slice()) api.getCanvas().remove(o);
      });
      await openTab(page, 'layers');
      assert.match(await page.getByTestId('layers-empty').innerText(), /No layers yet\. Drop an image or click \+ below to add one\./);
    });
  });
});

describe('properties tab', () => {
  test('W of an object 100 wide: 200 scales it by 2 and leaving the field commits that scale', async () => {
    await withEditor({ w: 100, h: 50 }, async ({ page }) => {
      await openTab(page, 'properties');
      const before = await inPage(page, () => window.__QS_CANVAS_API__.getHistoryIndex());
      const w = page.getByTestId('prop-w');
      await w.fill('200');
      const o = () => inPage(page, () => ((i) => ({ width: i.width, scaleX: i.scaleX, scaleY: i.scaleY }))(window.__insp.image()));
      assert.deepEqual(await o(), { width: 100, scaleX: 2, scaleY: 1 });
      await w.press('Enter');
      await settled(page, 200);
      assert.deepEqual(await o(), { width: 100, scaleX: 2, scaleY: 1 });
      assert.equal(await w.inputValue(), '200');
      assert.ok((await inPage(page, () => window.__QS_CANVAS_API__.getHistoryIndex())) > before);

      // Opacity by keyboard: every press moves it, the release commits a canvas step.
      const steps = await inPage(page, () => window.__QS_CANVAS_API__.getHistoryIndex());
      await nudge(page, 'prop-opacity', 'ArrowLeft', 3);
      await settled(page, 200);
      assert.equal(await inPage(page, () => window.__insp.image().opacity), 0.97);
      assert.ok((await inPage(page, () => window.__QS_CANVAS_API__.getHistoryIndex())) > steps);
      assert.match(await page.locator('.qs-section', { hasText: 'Transform' }).locator('.qs-section-meta').innerText(), /^97%$/);

      await page.getByTestId('prop-blend').selectOption('multiply');
      assert.equal(await inPage(page, () => window.__insp.image().globalCompositeOperation), 'multiply');
    });
  });

  test('effects: a shadow colour that is not #rrggbb shows black; the shadow is drawn and written once', async () => {
    await withEditor({}, async ({ page }) => {
      await inPage(page, () => {
        const { params, layers } = window.__qsTest.stores;
        params.getState().setLayerParam(layers.getState().activeLayerId, 'effects', { shadow: { enabled: false, color: 'red' }, stroke: {} });
      });
      await openTab(page, 'properties');
      await page.getByTestId('effects-section').getByRole('button', { name: 'Effects' }).click();
      assert.equal(await page.getByTestId('shadow-color').inputValue(), '#000000');
      const n = await historyLength(page);
      await page.getByTestId('shadow-toggle').click();
      await page.getByRole('button', { name: 'Glow preset' }).click();
      assert.equal(await historyLength(page), n + 2);
      assert.deepEqual(await inPage(page, () => ((s) => s && { blur: s.blur, x: s.offsetX })(window.__insp.image().shadow)), { blur: 20, x: 0 });
      await page.getByRole('button', { name: 'Reset effects' }).click();
      assert.equal(await inPage(page, () => window.__insp.image().shadow), null);
      assert.equal(await page.getByRole('button', { name: 'Reset effects' }).isDisabled(), true);
    });
  });
});

describe('adjust tab', () => {
  test('each section changes the developed pixels and commits one history entry', async () => {
    await withEditor({ rgb: [100, 100, 100] }, async ({ page }) => {
      await openTab(page, 'adjust');
      const px = async () => {
        await settled(page);
        return (await inPage(page, () => window.__insp.pixel(5, 5))).slice(0, 3);
      };
      assert.deepEqual(await px(), [100, 100, 100]);

      // Exposure +1 EV by keyboard: ten presses in a row make one entry.
      let n = await historyLength(page);
      await nudge(page, 'adjust-exposure', 'ArrowRight', 10);
      assert.equal(await inPage(page, () => window.__qsTest.stores.params.getState().global.exposure), 1);
      const labels = (await inPage(page, () => window.__insp.historyLabels())).slice(n);
      assert.deepEqual(labels, ['Exposure 1.0 EV']);
      let p = await px();
      assert.ok(Math.abs(p[0] - 200) <= 2, `exposure +1: ${p}`);
      // Stepping back to where the steps began leaves no entry.
      await nudge(page, 'adjust-exposure', 'ArrowLeft', 10);
      assert.equal(await historyLength(page), n);
      p = await px();
      assert.ok(Math.abs(p[0] - 100) <= 1, `exposure back: ${p}`);

      // Brightness with the mouse: many changes, one entry.
      n = await historyLength(page);
      await drag(page, 'adjust-brightness', 0.75);
      assert.equal(await historyLength(page), n + 1);
      const b = await inPage(page, () => ((s) => s.perLayer[window.__qsTest.stores.layers.getState().activeLayerId].brightness)(window.__qsTest.stores.params.getState()));
      assert.ok(b > 0.3 && b < 0.7, `brightness ${b}`);
      p = await px();
      assert.ok(p[0] > 110, `brightened: ${p}`);
      await page.getByRole('button', { name: 'Reset Filters' }).click();
      p = await px();
      assert.ok(Math.abs(p[0] - 100) <= 1, `reset: ${p}`);

      // Mono on a coloured layer, changed and committed at once.
      await inPage(page, () => window.__QS_CANVAS_API__.updateActiveImagePixels(new Uint8Array(64 * 48 * 4).map((_, i) => [200, 40, 40, 255][i % 4]), 64, 48));
      await page.getByTestId('filter-effects-section').getByRole('button', { name: 'Effects' }).click();
      n = await historyLength(page);
      await page.getByTestId('adjust-grayscale').click();
      assert.equal(await historyLength(page), n + 1);
      p = await px();
      assert.ok(Math.abs(p[0] - p[1]) <= 2 && Math.abs(p[1] - p[2]) <= 2, `mono: ${p}`);
      await page.getByTestId('adjust-grayscale').click();

    });
  });

  test('the develop group: vignette darkens the corners, one entry on release', async () => {
    await withEditor({ rgb: [100, 100, 100] }, async ({ page }) => {
      await openTab(page, 'adjust');
      // Develop group: vignette darkens the corner, not the centre.
      await page.getByTestId('develop-section').getByRole('button', { name: 'RAW & Lens' }).click();
      const n = await historyLength(page);
      await nudge(page, 'develop-vignette', 'End');
      assert.equal(await historyLength(page), n + 1);
      assert.equal(await inPage(page, () => window.__insp.historyLabels().at(-1)), 'Adjust RAW/detail/effects');
      await settled(page);
      const [corner, centre] = await inPage(page, () => [window.__insp.pixel(0, 0), window.__insp.pixel(32, 24)]);
      const vignette = await inPage(page, () => window.__qsTest.stores.params.getState().global.develop.vignette);
      assert.equal(vignette, 100);
      assert.ok(corner[0] < centre[0] - 20, `vignette corner ${corner} centre ${centre}`);
    });
  });

  test('curves through the mounted editor, levels and shadows/highlights', async () => {
    await withEditor({ rgb: [128, 128, 128] }, async ({ page }) => {
      await openTab(page, 'adjust');
      await page.getByTestId('tone-section').getByRole('button', { name: 'Tone (Curves & Levels)' }).click();
      const graph = page.getByTestId('curves-graph');
      await graph.waitFor();
      const n = await historyLength(page);
      const box = await graph.boundingBox();
      const at = (x, y) => [box.x + (x / 255) * box.width, box.y + (1 - y / 255) * box.height];
      await page.mouse.click(...at(128, 128));
      await page.mouse.move(...at(128, 128));
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await page.mouse.move(...at(128, 128 + i * 10));
      await page.mouse.up();
      await settled(page);
      const curves = await inPage(page, () => ((s) => s.perLayer[window.__qsTest.stores.layers.getState().activeLayerId].curves)(window.__qsTest.stores.params.getState()));
      assert.equal(curves.RGB.length, 3);
      assert.ok(Math.abs(curves.RGB[1].y - 188) <= 2, JSON.stringify(curves.RGB));
      assert.deepEqual((await inPage(page, () => window.__insp.historyLabels())).slice(n), ['Adjust curves', 'Adjust curves']);

      await page.getByTestId('levels-outBlack').focus();
      await page.keyboard.press('End');
      assert.equal(await inPage(page, () => window.__insp.historyLabels().at(-1)), 'Adjust levels');
      assert.equal(await inPage(page, () => window.__qsTest.stores.params.getState().global.levels.outBlack), 255);

      await page.getByTestId('shadow-highlight-section').getByRole('button', { name: 'Shadows & Highlights' }).click();
      await page.getByTestId('shadow-highlight-editor').waitFor();
      const sh = page.getByTestId('shadow-highlight-editor').locator('input[type="range"]').first();
      await sh.focus();
      await page.keyboard.press('End');
      assert.equal(await inPage(page, () => window.__insp.historyLabels().at(-1)), 'Adjust shadow/highlight');
    });
  });

  test('local masks: add, a fifth linear one, paint disabled at four, fields clamp, delete', async () => {
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'adjust');
      const section = page.getByTestId('masks-section');
      await section.getByRole('button', { name: 'Local Adjustments' }).click();
      const masks = () => inPage(page, () => ((s) => s.perLayer[window.__qsTest.stores.layers.getState().activeLayerId]?.masks ?? [])(window.__qsTest.stores.params.getState()));
      const n = await historyLength(page);
      await section.getByRole('button', { name: 'Add Paint Mask' }).click();
      for (let i = 0; i < 3; i++) await section.getByRole('button', { name: 'Add Radial Mask' }).click();
      assert.equal(await section.getByRole('button', { name: 'Add Paint Mask' }).isDisabled(), true);
      await section.getByRole('button', { name: 'Add Linear Mask' }).click();
      assert.equal((await masks()).length, 5);
      assert.equal(await historyLength(page), n + 5);
      const cards = page.getByTestId('mask-card');
      assert.deepEqual(await cards.locator('.qs-mask-title').allInnerTexts(), ['Paint Mask', 'Add Radial Mask 2', 'Add Radial Mask 3', 'Add Radial Mask 4', 'Add Linear Mask 5']);

      await cards.nth(0).getByRole('button', { name: 'Paint', exact: true }).click();
      const target = () => inPage(page, () => window.__qsTest.stores.shell.getState().paintMaskTarget);
      assert.equal((await target()).mode, 'add');
      await cards.nth(0).getByRole('button', { name: 'Erase' }).click();
      assert.equal((await target()).mode, 'erase');

      const radius = cards.nth(1).getByLabel('Radius X');
      await radius.fill('1.7');
      await radius.press('Enter');
      assert.equal((await masks())[1].radiusX, 1);
      await cards.nth(1).getByRole('button', { name: 'Invert' }).click();
      assert.equal((await masks())[1].invert, true);

      await cards.nth(0).getByRole('button', { name: 'Delete Mask' }).click();
      assert.equal(await target(), null);
      assert.equal((await masks()).length, 4);
    });
  });

  // A drag sends a curve per frame and the layer's filters are applied again for each; every
  // application starts from the layer's own pixels, so the end shows the last curve once.
  test('a dragged curve is what the pixels show', async () => {
    await withEditor({ rgb: [128, 128, 128] }, async ({ page }) => {
      await openTab(page, 'adjust');
      await page.getByTestId('tone-section').getByRole('button', { name: 'Tone (Curves & Levels)' }).click();
      const graph = page.getByTestId('curves-graph');
      await graph.waitFor();
      const box = await graph.boundingBox();
      const at = (x, y) => [box.x + (x / 255) * box.width, box.y + (1 - y / 255) * box.height];
      await page.mouse.click(...at(128, 128));
      await page.mouse.move(...at(128, 128));
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await page.mouse.move(...at(128, 128 + i * 10));
      await page.mouse.up();
      await settled(page);
      const p = await inPage(page, () => window.__insp.pixel(5, 5));
      assert.ok(Math.abs(p[0] - 188) <= 3, `curved ${p}`);
    });
  });

  // Two grey layers: the bottom one 40, the active top one 100 (placed apart so both show).
  async function twoLayers(page) {
    await inPage(page, async () => {
      const I = window.__insp;
      const o = await I.api().addImage(I.solid(64, 48, [100, 100, 100]));
      o.set({ left: (o.left ?? 0) + 80 });
      o.setCoords();
      await I.sleep(400);
    });
  }
  const bottom = (page) => inPage(page, () => window.__insp.pixel(5, 5, window.__insp.api().getObjects().filter((o) => o.type === 'image')[0])[0]);
  const top = (page) => inPage(page, () => window.__insp.pixel(5, 5, window.__insp.api().getObjects().filter((o) => o.type === 'image')[1])[0]);
  const scope = (page, name) => page.getByRole('group', { name: 'Apply adjustments to' }).getByRole('button', { name, exact: true }).click();

  test('"Below all" carries exposure and brightness down; "Per-layer" gives the layer below its own pixels back', async () => {
    await withEditor({ rgb: [40, 40, 40] }, async ({ page }) => {
      await twoLayers(page);
      await openTab(page, 'adjust');
      await scope(page, 'Below all');
      await settled(page, 300);
      assert.equal(await inPage(page, () => window.__qsTest.stores.params.getState().global.adjustScope), 'below');
      await nudge(page, 'adjust-exposure', 'ArrowRight', 10);
      await settled(page);
      // 40 x 2 below, 100 x 2 on the active layer
      assert.ok(Math.abs((await bottom(page)) - 80) <= 1, `bottom ${await bottom(page)}`);
      assert.ok(Math.abs((await top(page)) - 200) <= 1, `top ${await top(page)}`);
      await nudge(page, 'adjust-brightness', 'ArrowRight', 10);
      await settled(page);
      // brightness 0.1 before the exposure: (40 / 255 + 0.1) x 2 x 255 = 131
      assert.ok(Math.abs((await bottom(page)) - 131) <= 2, `bottom with brightness ${await bottom(page)}`);
      await scope(page, 'Per-layer');
      await settled(page);
      assert.equal(await bottom(page), 40);
      assert.ok(Math.abs((await top(page)) - 251) <= 2, `top keeps its own ${await top(page)}`);
      const labels = await inPage(page, () => window.__insp.historyLabels());
      assert.deepEqual(labels.filter((l) => l.startsWith('Adjustment scope')), ['Adjustment scope: Below all', 'Adjustment scope: Per-layer']);
    });
  });

  test('"Below all" on the bottom layer, or with every adjustment neutral, changes nothing', async () => {
    await withEditor({ rgb: [40, 40, 40] }, async ({ page }) => {
      await twoLayers(page);
      await openTab(page, 'adjust');
      await scope(page, 'Below all');
      await settled(page);
      assert.equal(await bottom(page), 40);
      await openTab(page, 'layers');
      await page.getByTestId('layer-row').first().click();
      assert.equal(await inPage(page, () => window.__qsTest.stores.layers.getState().activeLayerId === window.__insp.api().getObjects().filter((o) => o.type === 'image')[0].id), true);
      await openTab(page, 'adjust');
      await nudge(page, 'adjust-exposure', 'ArrowRight', 10);
      await settled(page);
      assert.ok(Math.abs((await bottom(page)) - 80) <= 1);
      assert.equal(await top(page), 100);
    });
  });
});

describe('histogram', () => {
  // The column of the histogram canvas with the most drawn pixels near the top.
  const peakColumn = (page) =>
    inPage(page, () => {
      const c = document.querySelector('[data-testid="histogram-canvas"]');
      const d = c.getContext('2d').getImageData(0, 0, c.width, 30).data;
      const cols = new Array(c.width).fill(0);
      for (let y = 0; y < 30; y++) for (let x = 0; x < c.width; x++) cols[x] += d[(y * c.width + x) * 4 + 3];
      return cols.indexOf(Math.max(...cols));
    });

  test('follows the image: a grey of 100 peaks at 100, after +1 EV at 200', async () => {
    await withEditor({ rgb: [100, 100, 100] }, async ({ page }) => {
      await openTab(page, 'adjust');
      assert.match(await page.getByTestId('histogram').innerText(), /Real-time Histogram\s+0\s+128\s+255/);
      await settled(page);
      assert.ok(Math.abs((await peakColumn(page)) - Math.round((100 / 255) * 220)) <= 2, String(await peakColumn(page)));
      await nudge(page, 'adjust-exposure', 'ArrowRight', 10);
      await settled(page);
      assert.ok(Math.abs((await peakColumn(page)) - Math.round((200 / 255) * 220)) <= 3, String(await peakColumn(page)));
    });
  });

  test('pyramid mode: the chosen ratio, one request at a time, about thirty a second at most while it changes, one a second while not', async () => {
    await withEditor({}, async ({ page }) => {
      const asked = [];
      // While `vary` is set every answer differs from the one before it.
      let vary = true;
      await page.route('**/invoke/compute_pyramid_histogram_with_id_command', async (route) => {
        asked.push({ at: Date.now(), args: JSON.parse(route.request().postData()) });
        const response = await route.fetch();
        const body = await response.json();
        if (vary && Array.isArray(body.r)) body.r[0] += asked.length;
        await route.fulfill({ response, json: body });
      });
      await inPage(page, async () => {
        const api = window.__QS_CANVAS_API__;
        const w = 256;
        const h = 128;
        const px = new Uint8Array(w * h * 4).map((_, i) => (i % 4 === 3 ? 255 : (i >> 2) % 256));
        const meta = await window.__insp.invoke('create_pyramid_with_id_command', { imageId: 'pyr', pixels: Array.from(px), width: w, height: h, channels: 4, tileSize: 256 });
        meta.levels = [await window.__insp.invoke('get_level_meta_with_id_command', { imageId: 'pyr', level: 0 })];
        api.loadPyramidImageFor('pyr', meta);
        api.setActiveImage('pyr');
      });
      assert.equal(await inPage(page, () => window.__QS_CANVAS_API__.isPyramidMode()), true);
      await openTab(page, 'adjust');
      await page.getByTestId('histogram-ratio').waitFor({ timeout: 3000 });
      assert.match(await page.getByTestId('histogram').innerText(), /Real-time Histogram · Pyramid/);
      assert.equal(await page.getByTestId('histogram-ratio').inputValue(), '4');
      await page.getByTestId('histogram-ratio').selectOption('8');
      await settled(page, 300);
      const from = asked.length;
      const start = Date.now();
      // Panning while the histogram runs.
      const box = await page.locator('.qs-pane').first().boundingBox();
      await page.mouse.move(box.x + 100, box.y + 100);
      for (let i = 0; i < 20; i++) {
        await page.mouse.wheel(0, 10);
        await page.waitForTimeout(40);
      }
      await page.waitForTimeout(Math.max(0, 1000 - (Date.now() - start)));
      const seconds = (Date.now() - start) / 1000;
      const window1 = asked.slice(from);
      assert.ok(window1.length >= 3, `${window1.length} requests`);
      assert.ok(window1.length <= 31 * seconds + 1, `${window1.length} requests in ${seconds}s`);
      assert.ok(window1.every((r) => r.args.downsample === 8 && r.args.imageId === 'pyr'));
      const paint = await inPage(page, () => {
        const c = document.querySelector('[data-testid="histogram-canvas"]');
        return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
      });
      assert.equal(paint, true);
      // The same answer again and again: the native histogram is asked about once a second.
      vary = false;
      await page.waitForTimeout(1500);
      const idleFrom = asked.length;
      await page.waitForTimeout(3000);
      const idle = asked.length - idleFrom;
      assert.ok(idle >= 2 && idle <= 4, `${idle} requests in 3 s with the same answer`);
    });
  });
});

describe('history', () => {
  test('the list shows every entry; a click jumps back and the pixels follow', async () => {
    await withEditor({ rgb: [100, 100, 100] }, async ({ page }) => {
      await openTab(page, 'adjust');
      const base = await historyLength(page);
      // Five entries: one key step on the exposure slider at a time, the focus leaving it in
      // between (consecutive key steps on one control make one entry).
      for (let i = 0; i < 5; i++) {
        await nudge(page, 'adjust-exposure', 'ArrowRight', 1);
        await page.locator('[data-testid="adjust-contrast"] input[type="range"]').focus();
      }
      await settled(page);
      await openTab(page, 'history');
      const entries = page.getByTestId('history-entry');
      const total = await historyLength(page);
      assert.ok(total >= base + 5);
      assert.equal(await entries.count(), total);
      assert.match(await entries.nth(0).innerText(), /^1\s+Initial/);
      assert.match(await entries.nth(base + 4).innerText(), new RegExp(`^${base + 5}\\s+Exposure 0\\.5 EV`));
      assert.equal(await entries.nth(total - 1).getAttribute('aria-current'), 'step');
      assert.equal(await page.getByTestId('history-count').innerText(), `${total} / ${total}`);
      assert.equal(await page.getByRole('button', { name: 'Redo (Ctrl+Y)' }).isDisabled(), true);
      await entries.nth(base - 1).click();
      await settled(page);
      assert.equal(await page.getByTestId('history-count').innerText(), `${base} / ${total}`);
      assert.equal(await inPage(page, () => window.__qsTest.stores.params.getState().global.exposure), 0);
      assert.ok(Math.abs((await inPage(page, () => window.__insp.pixel(3, 3)))[0] - 100) <= 1);
      await page.getByRole('button', { name: 'Redo (Ctrl+Y)' }).click();
      assert.equal(await page.getByTestId('history-count').innerText(), `${base + 1} / ${total}`);
      assert.equal(await page.getByRole('button', { name: 'Undo (Ctrl+Z)' }).isDisabled(), false);
    });
  });
});
