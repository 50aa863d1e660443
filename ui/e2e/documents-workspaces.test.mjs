// Documents across workspaces, saves, project loads, the exit guard and the export panels, in
// headless Chromium against the dev host, driven the way a person does it: camera-size photos
// opened from File > Open (the native dialogs answered from the dev host's queue), shapes drawn
// with the tool rail, the workspace bar, the menus, the shortcut keys and the panels' buttons.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { browser, host, useSharedShell, withAlertingShell, waitFor as waitUntil } from './shell-host.mjs';

let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'shots');
    mkdirSync(dir, { recursive: true });
  },
});

const waitFor = (check, ms = 30000) => waitUntil(check, ms);

const withShell = (fn) => withAlertingShell(browser, host, fn);

// An Exif APP1 segment naming the camera, as a camera writes it (little-endian TIFF, IFD0 with
// Make and Model).
function exifSegment(make, model) {
  const strings = [make, model].map((x) => Buffer.from(`${x}\0`, 'latin1'));
  const ifdSize = 2 + strings.length * 12 + 4;
  const tiff = Buffer.alloc(8 + ifdSize + strings.reduce((n, b) => n + b.length, 0));
  tiff.write('II', 0, 'latin1');
  tiff.writeUInt16LE(42, 2);
  tiff.writeUInt32LE(8, 4);
  tiff.writeUInt16LE(strings.length, 8);
  let data = 8 + ifdSize;
  strings.forEach((b, i) => {
    const e = 10 + i * 12;
    tiff.writeUInt16LE([0x010f, 0x0110][i], e);
    tiff.writeUInt16LE(2, e + 2);
    tiff.writeUInt32LE(b.length, e + 4);
    tiff.writeUInt32LE(data, e + 8);
    b.copy(tiff, data);
    data += b.length;
  });
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

// A JPEG of the given size with a gradient and a grain of detail (a flat colour would compress
// to nothing), made by the browser's encoder, with the camera's Exif segment after the SOI.
async function photo(page, name, width, height) {
  const b64 = await page.evaluate(
    ([w, h]) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, w, h);
      grad.addColorStop(0, '#2a5d8f');
      grad.addColorStop(1, '#d8a24a');
      g.fillStyle = grad;
      g.fillRect(0, 0, w, h);
      g.fillStyle = 'rgba(255,255,255,0.25)';
      for (let y = 0; y < h; y += 40) for (let x = (y / 40) % 2 ? 20 : 0; x < w; x += 40) g.fillRect(x, y, 6, 6);
      return c.toDataURL('image/jpeg', 0.9).split(',')[1];
    },
    [width, height],
  );
  const jpeg = Buffer.from(b64, 'base64');
  const file = path.join(dir, name);
  writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), exifSegment('Orvelo Test Camera', 'OT-24'), jpeg.subarray(2)]));
  return file;
}

const tabsOf = (page) => page.evaluate(() => window.__qsTest.stores.tabs.getState().tabs.map((t) => ({ tabId: t.tabId, name: t.name, kind: t.kind, dirty: t.dirty })));
const tabButton = (page, name) => page.locator('[data-testid="tab-strip"] [role="tab"]', { hasText: name });
const statusCanvas = (page) => page.getByTestId('status-canvas').innerText();
// What the active canvas holds: its user objects, whether it shows the empty-canvas placeholder,
// and whether it shows a pyramid.
const canvasState = (page) =>
  page.evaluate(() => {
    const api = window.__QS_CANVAS_API__;
    const all = api?.getCanvas()?.getObjects() ?? [];
    return {
      objects: (api?.getObjects() ?? []).map((o) => o.type),
      placeholder: all.some((o) => o.text === 'Drop image here to start editing'),
      pyramid: !!api?.isPyramidMode?.(),
    };
  });

async function openFromMenu(page, file) {
  await host.queueAnswer('plugin:dialog|open', file);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: /^Open/ }).first().click();
}

async function openMenuEntry(page, name) {
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name }).click();
}

const workspace = (page, id) => page.locator(`[data-workspace-id="${id}"]`).click();

async function drawRect(page) {
  await page.locator('[data-testid="tool-rail"] [data-tool="rect"]').click();
  await page.waitForTimeout(100);
  const r = await page.evaluate(() => window.__QS_CANVAS_API__.getCanvas().upperCanvasEl.getBoundingClientRect().toJSON());
  const from = { x: r.left + r.width * 0.4, y: r.top + r.height * 0.4 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 60, from.y + 30, { steps: 4 });
  await page.mouse.move(from.x + 120, from.y + 70, { steps: 4 });
  await page.mouse.up();
  await page.locator('[data-testid="tool-rail"] [data-tool="select"]').click();
}

const savedJson = (file) => {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};
const projectObjects = (p) => (p?.panes?.__pane_0?.canvas?.objects ?? []).filter((o) => !o._qsIsCanvasBackground).map((o) => o.type);

describe('the open document across workspaces', () => {
  test('a 1600 x 1200 photo with a drawn rectangle keeps both through Browse and back; the project save writes them; export offers the photo', async () => {
    await withShell(async ({ page, problems }) => {
      const shot = await photo(page, 'street.jpg', 1600, 1200);
      await openFromMenu(page, shot);
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image');
      await drawRect(page);
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image,rect');
      await waitFor(async () => (await tabsOf(page))[0]?.dirty === true);

      await workspace(page, 'browse');
      // The library is the inspector's browse tab; the photo stays on the canvas beside it.
      await page.getByTestId('library-browser').waitFor();
      assert.deepEqual(await canvasState(page), { objects: ['image', 'rect'], placeholder: false, pyramid: false });
      await workspace(page, 'studio');
      assert.deepEqual(await canvasState(page), { objects: ['image', 'rect'], placeholder: false, pyramid: false });
      assert.match(await statusCanvas(page), /1600 × 1200/);
      assert.equal(await page.locator('.qs-layer').count(), 2);

      const file = path.join(dir, 'street.qsproj');
      await host.queueAnswer('plugin:dialog|save', file);
      await page.locator('[data-pane-id="__pane_0"]').click({ position: { x: 5, y: 5 } });
      await page.keyboard.press('Control+Shift+S');
      await waitFor(() => savedJson(file)?.version === '1.0');
      assert.deepEqual(projectObjects(savedJson(file)), ['image', 'rect']);
      await waitFor(async () => (await tabsOf(page))[0].dirty === false);

      await page.getByRole('button', { name: 'Export', exact: true }).click();
      const dialog = page.locator('[aria-labelledby="qs-export-title"]');
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /output 1600 × 1200 px/);
      // The canvas chain writes no metadata, and the dialog says so beside those fields.
      assert.equal(await page.getByTestId('export-canvas-metadata').innerText(), 'Canvas export writes no metadata: the metadata policy, artist and copyright apply only to original-resolution export.');
      assert.deepEqual(problems, []);
    });
  });

  test('a 6000 x 4000 photo opens as a pyramid and is still shown after Browse; an image opened from the library lands beside it', async () => {
    await withShell(async ({ page, problems }) => {
      const big = await photo(page, 'big.jpg', 6000, 4000);
      await openFromMenu(page, big);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'pyramid', 60000);
      await waitFor(async () => (await canvasState(page)).pyramid);
      assert.match(await statusCanvas(page), /6000 × 4000/);

      await workspace(page, 'browse');
      await page.getByTestId('library-browser').waitFor();
      assert.equal((await canvasState(page)).pyramid, true);
      await workspace(page, 'studio');
      assert.deepEqual(await canvasState(page), { objects: [], placeholder: false, pyramid: true });

      // From the library: pick the folder, click the other photo's cell.
      const small = await photo(page, 'small.jpg', 1200, 800);
      await workspace(page, 'browse');
      await host.queueAnswer('plugin:dialog|open', dir);
      await page.getByTestId('library-browser').getByRole('button', { name: 'Pick Folder' }).click();
      const cell = page.getByTestId('library-browser').locator('[data-testid="library-cell"][title="small.jpg"]');
      await cell.waitFor();
      // The picture's top right corner: the rating, label and flag controls cover the rest on hover.
      const box = await cell.boundingBox();
      await cell.click({ position: { x: box.width - 8, y: 8 } });
      await waitFor(async () => (await tabsOf(page)).length === 2);
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image');
      assert.equal(await page.locator('#qs-app-root').getAttribute('data-workspace'), 'browse');
      await tabButton(page, 'big.jpg').click();
      await waitFor(async () => (await canvasState(page)).pyramid);
      assert.deepEqual(problems, []);
    });
  });

  test('a rectangle drawn on the second of two photos is undone and redone from the top bar after a trip to the first tab and back', async () => {
    await withShell(async ({ page, problems }) => {
      await openFromMenu(page, await photo(page, 'first.jpg', 6000, 4000));
      await waitFor(async () => (await canvasState(page)).pyramid, 60000);
      await openFromMenu(page, await photo(page, 'second.jpg', 1600, 1200));
      await waitFor(async () => (await tabsOf(page)).length === 2 && (await canvasState(page)).objects.join() === 'image');
      await drawRect(page);
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image,rect');

      await tabButton(page, 'first.jpg').click();
      await waitFor(async () => (await canvasState(page)).pyramid);
      await tabButton(page, 'second.jpg').click();
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image,rect');
      const undo = page.getByTestId('topbar').getByRole('button', { name: 'Undo', exact: true });
      const redo = page.getByTestId('topbar').getByRole('button', { name: 'Redo', exact: true });
      await undo.click();
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image');
      await redo.click();
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image,rect');
      assert.deepEqual(problems, []);
    });
  });
});

describe('saving and loading', () => {
  test('a project whose pyramid photo is gone names the file after the load; the load question is singular for one document', async () => {
    const file = path.join(dir, 'trip.qsproj');
    let gone;
    await withShell(async ({ page, alerts }) => {
      gone = await photo(page, 'gone.jpg', 6000, 4000);
      await openFromMenu(page, gone);
      await waitFor(async () => (await tabsOf(page))[0]?.kind === 'pyramid', 60000);
      await host.queueAnswer('plugin:dialog|save', file);
      await openMenuEntry(page, /Save Project/);
      await waitFor(() => savedJson(file)?.version === '1.0');
      assert.deepEqual(alerts, []);
    });
    rmSync(gone);
    await withShell(async ({ page, alerts }) => {
      const other = await photo(page, 'other.jpg', 1600, 1200);
      await openFromMenu(page, other);
      await waitFor(async () => (await canvasState(page)).objects.join() === 'image');
      await drawRect(page);
      await waitFor(async () => (await tabsOf(page))[0]?.dirty === true);

      await host.queueAnswer('plugin:dialog|open', file);
      await openMenuEntry(page, /Load Project/);
      const overlay = page.getByTestId('load-dirty-overlay');
      await overlay.waitFor();
      assert.match(await overlay.innerText(), /^1 open document has unsaved changes: other\.jpg\. Save it before loading the project\?$/m);
      await page.getByTestId('load-dirty-discard').click();
      await waitFor(async () => (await tabsOf(page)).map((t) => t.name).join() === 'gone.jpg');
      await waitFor(() => alerts.length > 0);
      assert.deepEqual(alerts, [`The project was loaded, but these files of its tabs are missing, so their tabs stay empty:\n${gone}`]);
    });
  });

  test('a blank Untitled document restored after a reload stays clean when clicked, and the window closes without asking', async () => {
    await withShell(async ({ page }) => {
      await page.getByTestId('home-screen').getByRole('button', { name: /Instagram/ }).click();
      await waitFor(async () => (await tabsOf(page)).length === 1);
      // The autosave record is written 5 s after the last change.
      await waitFor(() => page.evaluate(() => (JSON.parse(localStorage.getItem('qs:autosave:v1') ?? 'null')?.tabs ?? []).length === 1), 15000);
      await page.reload();
      for (let i = 0; i < 50 && !(await page.locator('#qs-app-root').count()); i++) {
        await host.invoke('plugin:event|emit', { event: 'loading-progress', payload: { phase: 'ready', percent: 100, label: 'ready', stage_class: 'stage-ready' } });
        await page.waitForTimeout(200);
      }
      await waitFor(async () => (await tabsOf(page)).length === 1);
      const tab = page.locator('[data-testid="tab-strip"] [role="tab"]').first();
      await tab.click();
      await page.waitForTimeout(300);
      await page.locator('[data-pane-id="__pane_0"]').click({ position: { x: 40, y: 40 } });
      await page.waitForTimeout(300);
      assert.deepEqual((await tabsOf(page)).map((t) => t.dirty), [false]);
      assert.doesNotMatch(await tab.getAttribute('aria-label'), /Unsaved/);

      await host.reset();
      await page.getByRole('button', { name: 'Close', exact: true }).last().click();
      await waitFor(async () => (await host.calls()).some((c) => c.cmd === 'plugin:window|destroy'), 10000);
      assert.equal(await page.getByTestId('exit-dialog').count(), 0);
    });
  });
});

describe('batch export panel', () => {
  test('a click where Cancel was as the run ends starts nothing; Start later exports only the rows not yet written', async () => {
    await withShell(async ({ page }) => {
      const out = path.join(dir, 'batch');
      mkdirSync(out, { recursive: true });
      const files = [];
      for (const n of ['a', 'b', 'c', 'd']) files.push(await photo(page, path.join('batch', `${n}.jpg`), 2400, 1600));
      await openMenuEntry(page, 'Batch Export');
      await page.getByTestId('batch-panel').waitFor();
      await host.queueAnswer('plugin:dialog|open', files.slice(0, 3));
      await page.getByTestId('batch-add').click();
      await waitFor(async () => (await page.getByTestId('batch-row').count()) === 3);
      await waitFor(async () => !(await page.getByTestId('batch-start').isDisabled()));
      await page.getByTestId('batch-start').click();
      await page.getByTestId('batch-cancel').waitFor();
      await page.getByTestId('batch-summary').waitFor({ timeout: 60000 });
      // A click meant for Cancel as the run ends lands on the button that took its place.
      const there = await page.getByTestId('batch-start').boundingBox();
      await page.mouse.click(there.x + there.width / 2, there.y + there.height / 2);
      await page.waitForTimeout(2500);
      const exported = () => readdirSync(out).filter((f) => f.includes('-export')).sort();
      assert.deepEqual(exported(), ['a-export.jpg', 'b-export.jpg', 'c-export.jpg']);
      assert.equal(await page.getByTestId('batch-start').isDisabled(), true);

      await host.queueAnswer('plugin:dialog|open', [files[3]]);
      await page.getByTestId('batch-add').click();
      await waitFor(async () => (await page.getByTestId('batch-row').count()) === 4);
      await page.getByTestId('batch-start').click();
      await waitFor(() => existsSync(path.join(out, 'd-export.jpg')), 60000);
      await waitFor(async () => /^Finished：1 succeeded \/ 0 failed/.test(await page.getByTestId('batch-summary').innerText().catch(() => '')), 60000);
      assert.deepEqual(exported(), ['a-export.jpg', 'b-export.jpg', 'c-export.jpg', 'd-export.jpg']);
    });
  });
});
