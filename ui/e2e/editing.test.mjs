// Everyday editing journeys in headless Chromium against the dev host, from the program's own
// controls: a photo opened from the File menu, a paint mask painted from its card, shapes and
// text started on the photo, the first history entry, the view following its pane, and the
// panels' readouts. The page's state is only read, never written.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browser, host, openShell, useSharedShell, waitFor as waitUntil } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';
import { encodePng } from '../../tests/devhost/lib/png.mjs';

const discScan = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'editing-disc.js'), 'utf8');

let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'editing');
    mkdirSync(dir, { recursive: true });
  },
});

const waitFor = (check, ms = 15000) => waitUntil(check, ms);

// An RGB photo whose pixel (x, y) is fn(x, y).
function photo(name, w, h, fn) {
  const samples = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) samples.set(fn(x, y), (y * w + x) * 3);
  const file = path.join(dir, name);
  writeFileSync(file, encodePng(w, h, samples));
  return file;
}

// Runs in the page: reads the active document, never changes it.
function installReaders() {
  const api = () => window.__QS_CANVAS_API__;
  window.__ed = {
    image: () => api()?.getObjects().find((o) => o.type === 'image') ?? null,
    objects: () => api().getObjects().map((o) => ({ type: o.type, left: o.left, top: o.top, width: o.width * o.scaleX, height: o.height * o.scaleY })),
    // What the image layer shows (its render canvas), in image pixels.
    shown(x, y, w = 1, h = 1) {
      const o = this.image();
      const el = o._renderCanvas ?? o.getElement();
      const c = document.createElement('canvas');
      c.width = el.width;
      c.height = el.height;
      const g = c.getContext('2d');
      g.drawImage(el, 0, 0);
      return Array.from(g.getImageData(x, y, w, h).data);
    },
    // The page point of image pixel (x, y).
    screen(x, y) {
      const o = this.image();
      const fc = api().getCanvas();
      const r = fc.upperCanvasEl.getBoundingClientRect();
      const vt = fc.viewportTransform;
      return { x: r.left + (o.left + x * o.scaleX) * vt[0] + vt[4], y: r.top + (o.top + y * o.scaleY) * vt[3] + vt[5] };
    },
    tool: () => window.__qsTest.stores.shell.getState().activeTool,
  };
}

async function withPhoto(file, fn, { viewport } = {}) {
  await host.reset();
  const shell = await openShell(browser, host, { viewport });
  const { page } = shell;
  const alerts = [];
  page.on('dialog', async (d) => {
    alerts.push(d.message());
    await d.dismiss();
  });
  try {
    await page.evaluate(installReaders);
    if (file) {
      await host.queueAnswer('plugin:dialog|open', file);
      await page.getByTestId('file-menu').click();
      await page.getByRole('menuitem', { name: /^Open/ }).first().click();
      await waitFor(() => page.evaluate(() => !!window.__ed.image()?._renderCanvas && window.__qsTest.stores.layers.getState().layers.length > 0));
      await page.waitForTimeout(400);
    }
    await fn({ ...shell, alerts });
  } finally {
    await shell.context.close();
  }
}

const ev = (page, fn, arg) => page.evaluate(fn, arg);
const at = (page, x, y) => ev(page, ([x, y]) => window.__ed.screen(x, y), [x, y]);
const shown = (page, x, y) => ev(page, ([x, y]) => window.__ed.shown(x, y), [x, y]);
async function drag(page, points) {
  await page.mouse.move(points[0].x, points[0].y);
  await page.mouse.down();
  for (const p of points.slice(1)) await page.mouse.move(p.x, p.y, { steps: 6 });
  await page.mouse.up();
  await page.waitForTimeout(80);
}
const inspectorTab = (page, id) => page.locator(`[data-tab-id="${id}"]`).click();
const toolButton = (page, id) => page.locator(`[data-testid="tool-rail"] [data-tool="${id}"]`).click();
const undoButton = (page) => page.getByRole('button', { name: /^Undo/ }).first();

describe('paint masks from the card', () => {
  test('Paint paints the mask where dragged, Erase takes it back, Stop gives the tool back, Undo restores exactly', async () => {
    const file = photo('grey.png', 300, 200, () => [100, 100, 100]);
    await withPhoto(file, async ({ page, problems }) => {
      await inspectorTab(page, 'adjust');
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      const card = page.getByTestId('mask-card');
      await card.waitFor();
      // The card's exposure to +3 EV from the keyboard (End, released once).
      await card.getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('End');
      await page.waitForTimeout(300);
      assert.deepEqual(await shown(page, 60, 100), [100, 100, 100, 255], 'an empty mask changes nothing');

      await card.getByRole('button', { name: 'Paint', exact: true }).click();
      await card.getByRole('button', { name: 'Stop' }).waitFor();
      assert.equal(await ev(page, () => window.__ed.tool()), 'mask-paint');
      await drag(page, [await at(page, 40, 100), await at(page, 120, 100)]);
      await page.waitForTimeout(500);
      const under = await shown(page, 80, 100);
      assert.ok(under[0] > 200, `painted: ${under}`);
      assert.deepEqual(await shown(page, 80, 20), [100, 100, 100, 255], 'above the stroke');
      assert.deepEqual(await shown(page, 200, 100), [100, 100, 100, 255], 'beyond its end');
      const [layerId, mask] = await ev(page, () => {
        const id = window.__ed.image().id;
        return [id, window.__qsTest.stores.params.getState().perLayer[id].masks[0]];
      });
      assert.equal(mask.type, 'paint');
      assert.equal(mask.paintedRev, 1);
      assert.equal(mask.paintedAlphaRef, `mask:${layerId}:${mask.id}`);

      await card.getByRole('button', { name: 'Erase' }).click();
      await drag(page, [await at(page, 90, 100), await at(page, 120, 100)]);
      await page.waitForTimeout(500);
      assert.deepEqual(await shown(page, 110, 100), [100, 100, 100, 255], 'erased');
      assert.ok((await shown(page, 60, 100))[0] > 200, 'the rest of the stroke stays');

      await card.getByRole('button', { name: 'Stop' }).click();
      await card.getByRole('button', { name: 'Paint', exact: true }).waitFor();
      assert.equal(await ev(page, () => window.__ed.tool()), 'select');

      await undoButton(page).click();
      await page.waitForTimeout(500);
      assert.ok((await shown(page, 110, 100))[0] > 200, 'undoing the erase brings the paint back');
      await undoButton(page).click();
      await page.waitForTimeout(600);
      for (const x of [40, 60, 80, 110]) assert.deepEqual(await shown(page, x, 100), [100, 100, 100, 255], `undone at ${x}`);
      assert.deepEqual(problems, []);
    });
  });

  test('a painted mask is saved with the project and shows again after loading it', async () => {
    const file = photo('grey-proj.png', 160, 100, () => [100, 100, 100]);
    const proj = path.join(dir, 'painted.qsproj');
    await withPhoto(file, async ({ page }) => {
      await inspectorTab(page, 'adjust');
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      const card = page.getByTestId('mask-card');
      await card.getByRole('slider', { name: /Exposure/ }).focus();
      await page.keyboard.press('End');
      await card.getByRole('button', { name: 'Paint', exact: true }).click();
      await drag(page, [await at(page, 20, 50), await at(page, 80, 50)]);
      await page.waitForTimeout(500);
      assert.ok((await shown(page, 50, 50))[0] > 200);
      await card.getByRole('button', { name: 'Stop' }).click();
      await host.queueAnswer('plugin:dialog|save', proj);
      await page.getByTestId('file-menu').click();
      await page.getByRole('menuitem', { name: /Save Project/ }).click();
      await waitFor(() => existsSync(proj) && readFileSync(proj, 'utf8').includes('maskImages'));
    });
    await withPhoto(null, async ({ page }) => {
      await host.queueAnswer('plugin:dialog|open', proj);
      await page.getByTestId('file-menu').click();
      await page.getByRole('menuitem', { name: /Open Project|Load Project/ }).click();
      await waitFor(() => ev(page, () => !!window.__ed.image()?._renderCanvas));
      await waitFor(async () => (await shown(page, 50, 50))[0] > 200, 8000);
      assert.deepEqual(await shown(page, 120, 50), [100, 100, 100, 255], 'outside the stroke');
      assert.deepEqual(await shown(page, 50, 10), [100, 100, 100, 255], 'above the stroke');
    });
  });

  test('painting ends when the mask is deleted or the adjust tab is left, and the tool comes back', async () => {
    const file = photo('grey-2.png', 120, 80, () => [90, 90, 90]);
    await withPhoto(file, async ({ page }) => {
      await toolButton(page, 'hand');
      await inspectorTab(page, 'adjust');
      await page.getByRole('button', { name: 'Local Adjustments' }).click();
      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      const card = page.getByTestId('mask-card');
      await card.getByRole('button', { name: 'Paint', exact: true }).click();
      assert.equal(await ev(page, () => window.__ed.tool()), 'mask-paint');
      await card.getByRole('button', { name: 'Delete Mask' }).click();
      await waitFor(() => ev(page, () => window.__ed.tool() === 'hand'));
      assert.equal(await ev(page, () => window.__qsTest.stores.shell.getState().paintMaskTarget), null);

      await page.getByRole('button', { name: 'Add Paint Mask' }).click();
      await page.getByTestId('mask-card').getByRole('button', { name: 'Paint', exact: true }).click();
      assert.equal(await ev(page, () => window.__ed.tool()), 'mask-paint');
      await inspectorTab(page, 'layers');
      await waitFor(() => ev(page, () => window.__ed.tool() === 'hand'));
      assert.equal(await ev(page, () => window.__qsTest.stores.shell.getState().paintMaskTarget), null);
    });
  });
});

describe('shapes and text on a photo', () => {
  test('a rectangle dragged on the photo has the dragged size, a text click adds a text, the photo stays; Select (V) moves it', async () => {
    const file = photo('field.png', 400, 300, (x, y) => [(x * 7) % 256, (y * 5) % 256, 120]);
    await withPhoto(file, async ({ page, problems }) => {
      const before = await ev(page, () => window.__ed.objects());
      assert.equal(before.length, 1);
      await toolButton(page, 'rect');
      const a = await at(page, 100, 80);
      await drag(page, [a, { x: a.x + 80, y: a.y + 50 }]);
      await toolButton(page, 'text');
      const p = await at(page, 200, 200);
      await page.mouse.click(p.x, p.y);
      await page.waitForTimeout(300);
      // A second press on that text is the text's own: no new text.
      await page.mouse.click(p.x + 4, p.y + 4);
      await page.waitForTimeout(300);
      const after = await ev(page, () => window.__ed.objects());
      assert.deepEqual(after.map((o) => o.type), ['image', 'rect', 'i-text']);
      assert.deepEqual([after[0].left, after[0].top], [before[0].left, before[0].top], 'the photo did not move');
      const zoom = await ev(page, () => window.__QS_CANVAS_API__.getCanvas().viewportTransform[0]);
      assert.ok(Math.abs(after[1].width * zoom - 80) <= 1 && Math.abs(after[1].height * zoom - 50) <= 1, JSON.stringify(after[1]));

      await page.keyboard.press('Escape');
      await page.locator('body').click({ position: { x: 2, y: 300 } });
      await page.keyboard.press('v');
      assert.equal(await ev(page, () => window.__ed.tool()), 'select');
      const q = await at(page, 350, 40);
      await drag(page, [q, { x: q.x + 30, y: q.y + 20 }]);
      const moved = await ev(page, () => window.__ed.objects()[0]);
      assert.ok(Math.abs(moved.left - before[0].left - 30 / zoom) <= 1 && Math.abs(moved.top - before[0].top - 20 / zoom) <= 1, JSON.stringify(moved));
      assert.deepEqual(problems, []);
    });
  });
});

describe('history of an opened photo', () => {
  test('the first entry is the photo as opened; redo to the last brings the edits back pixel for pixel', async () => {
    const file = photo('hist.png', 600, 400, (x, y) => [80 + (x % 50), 90, 60 + (y % 40)]);
    await withPhoto(file, async ({ page, problems }) => {
      const opened = await ev(page, () => window.__ed.shown(0, 0, 600, 400));
      await inspectorTab(page, 'adjust');
      await page.getByRole('slider', { name: 'Exposure' }).first().focus();
      await page.keyboard.press('End');
      await page.waitForTimeout(600);
      await toolButton(page, 'rect');
      const a = await at(page, 20, 20);
      await drag(page, [a, { x: a.x + 60, y: a.y + 40 }]);
      await page.waitForTimeout(600);
      const edited = await ev(page, () => ({ px: window.__ed.shown(0, 0, 600, 400), kinds: window.__ed.objects().map((o) => o.type) }));
      assert.deepEqual(edited.kinds, ['image', 'rect']);
      assert.notDeepEqual(edited.px, opened);

      await inspectorTab(page, 'history');
      const entries = page.getByTestId('history-entry');
      assert.match(await entries.first().innerText(), /^1\s*Initial/);
      await entries.first().click();
      await waitFor(() => ev(page, () => window.__QS_CANVAS_API__.getObjects().length === 1 && !!window.__ed.image()?._renderCanvas));
      await page.waitForTimeout(600);
      assert.match(await page.getByTestId('status-bar').innerText(), /Layers: 1/);
      assert.deepEqual(await ev(page, () => window.__ed.shown(0, 0, 600, 400)), opened, 'the photo as opened');
      assert.equal(await undoButton(page).isDisabled(), true, 'nothing below the opened photo');

      const redo = page.getByRole('button', { name: /^Redo/ }).first();
      while (!(await redo.isDisabled())) {
        await redo.click();
        await page.waitForTimeout(250);
      }
      await page.waitForTimeout(600);
      const back = await ev(page, () => ({ px: window.__ed.shown(0, 0, 600, 400), kinds: window.__ed.objects().map((o) => o.type) }));
      assert.deepEqual(back.kinds, edited.kinds);
      assert.ok(back.px.every((v, i) => v === edited.px[i]), 'the edits are back pixel for pixel');
      assert.deepEqual(problems, []);
    });
  });
});

describe('the view follows its pane', () => {
  const discBox = (page) => page.evaluate(`(() => { ${discScan}; return redDiscBox(); })()`);

  test('narrowing and widening the window keeps the disc round, whole and centred', async () => {
    const file = photo('disc.png', 2400, 1600, (x, y) => ((x - 1200) ** 2 + (y - 800) ** 2 < 700 ** 2 ? [230, 20, 20] : [245, 245, 245]));
    await withPhoto(file, async ({ page }) => {
      for (const width of [1440, 1100, 900, 1440]) {
        await page.setViewportSize({ width, height: 900 });
        await page.waitForTimeout(500);
        const b = await discBox(page);
        const dw = b.x1 - b.x0 + 1;
        const dh = b.y1 - b.y0 + 1;
        const at = `${width}: ${JSON.stringify(b)}`;
        assert.equal(b.cssW, b.w, `no stretching ${at}`);
        assert.equal(b.vt[0], b.vt[3], `one scale ${at}`);
        assert.ok(b.x0 > 0 && b.y0 > 0 && b.x1 < b.w - 1 && b.y1 < b.h - 1, `whole ${at}`);
        assert.ok(Math.abs(dw - dh) <= 2, `round ${at}`);
        assert.ok(Math.abs((b.x0 + b.x1) / 2 - b.w / 2) <= 3 && Math.abs((b.y0 + b.y1) / 2 - b.h / 2) <= 3, `centred ${at}`);
      }
    }, { viewport: { width: 1440, height: 900 } });
  });
});

describe('panels that tell the truth', () => {
  test('a PSD lists every layer by its PSD name', async () => {
    const require = createRequire(path.join(repoRoot, 'tests/psd/package.json'));
    const agpsd = require('ag-psd');
    agpsd.initializeCanvas(
      () => {
        throw new Error('no canvas');
      },
      (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
    );
    const img = (w, h, rgba) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).map((_, i) => rgba[i % 4]) });
    const file = path.join(dir, 'boxes.psd');
    writeFileSync(
      file,
      agpsd.writePsdBuffer({
        width: 40,
        height: 30,
        children: [
          { name: 'Red base', left: 0, top: 0, right: 40, bottom: 30, imageData: img(40, 30, [200, 0, 0, 255]) },
          { name: 'Blue box', left: 5, top: 5, right: 15, bottom: 15, imageData: img(10, 10, [0, 0, 200, 255]) },
        ],
      }),
    );
    await withPhoto(file, async ({ page }) => {
      await inspectorTab(page, 'layers');
      await waitFor(async () => (await page.locator('[data-testid="layer-row"] .qs-layer-name').allInnerTexts()).length === 2);
      const names = await page.locator('[data-testid="layer-row"] .qs-layer-name').allInnerTexts();
      assert.deepEqual([...names].sort(), ['Blue box', 'Red base']);
    });
  });

  test('the zoom readouts follow a zoom-tool click', async () => {
    const file = photo('zoom.png', 200, 100, () => [120, 120, 120]);
    await withPhoto(file, async ({ page }) => {
      await toolButton(page, 'zoom');
      const p = await at(page, 100, 50);
      await page.mouse.click(p.x, p.y);
      await waitFor(async () => (await page.getByTestId('zoom-value').innerText()) === '110%', 3000);
      assert.match(await page.getByTestId('status-bar').innerText(), /Zoom: 110%/);
      await page.keyboard.down('Alt');
      await page.mouse.click(p.x, p.y);
      await page.keyboard.up('Alt');
      await waitFor(async () => (await page.getByTestId('zoom-value').innerText()) === '100%', 3000);
    });
  });

  test('the export dialog says the canvas export includes the active LUT', async () => {
    const file = photo('export.png', 40, 30, () => [120, 120, 120]);
    await withPhoto(file, async ({ page }) => {
      await page.getByRole('button', { name: /^Export/ }).first().click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      const text = await dialog.innerText();
      assert.match(text, /3D LUT/);
      assert.doesNotMatch(text, /not applied/);
    });
  });

  test('a malformed .cube dropped on the LUT panel shows why it was refused', async () => {
    const file = photo('lut.png', 40, 30, () => [120, 120, 120]);
    const bad = path.join(dir, 'one-d.cube');
    writeFileSync(bad, 'LUT_3D_SIZE 2\n0 0 0\n1 1 1\n');
    await withPhoto(file, async ({ page }) => {
      await inspectorTab(page, 'lut');
      await page.getByTestId('lut-drop-zone').evaluate((zone, full) => {
        const dt = new DataTransfer();
        const f = new File(['x'], 'one-d.cube');
        Object.defineProperty(f, 'path', { value: full });
        dt.items.add(f);
        Object.defineProperty(dt, 'files', { value: [f] });
        zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, bad);
      const error = page.getByTestId('lut-error');
      await error.waitFor();
      const text = await error.innerText();
      assert.ok(text.includes(`Failed to load LUT: ${bad}: LUT data size mismatch: expected 24 floats, got 6`), text);
    });
  });
});
