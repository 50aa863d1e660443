// The export dialog and the batch export panel in headless Chromium against the dev host, driven
// through the Export button, File > Batch and the dialogs' own controls; documents and tabs are
// set up through the test handles, files are written into the dev host's home and read back by
// the browser's decoders, OpenCV and exiftool.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor as waitUntil } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';

useSharedShell();

const waitFor = (check, ms = 15000) => waitUntil(check, ms);

// Decodes an image file: size, the mean of R, G and B and the RGB of the given points, and the
// largest sample in a box. PNG, JPEG and WebP are decoded by the browser, TIFF by OpenCV
// (Debian's python3-opencv).
let decoderPage = null;
async function decode(file, points = [], box = null) {
  if (/\.tiff?$/i.test(file)) {
    const py = `
import cv2, json, sys
img = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
h, w = img.shape[:2]
m = img[:, :, :3].reshape(-1, 3).mean(axis=0)
pts = json.loads(sys.argv[2])
print(json.dumps({"width": w, "height": h, "mean": [m[2], m[1], m[0]],
  "points": [[int(img[y, x, 2]), int(img[y, x, 1]), int(img[y, x, 0])] for x, y in pts]}))
`;
    return JSON.parse(execFileSync('/usr/bin/python3', ['-c', py, file, JSON.stringify(points)], { encoding: 'utf8' }));
  }
  if (!decoderPage) decoderPage = await (await browser.newContext()).newPage();
  return decoderPage.evaluate(
    async ([b64, points, box]) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const c = document.createElement('canvas');
      c.width = bmp.width;
      c.height = bmp.height;
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(bmp, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const mean = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) mean[k] += d[i + k];
      const n = d.length / 4;
      const at = (x, y) => Array.from(d.subarray((y * c.width + x) * 4, (y * c.width + x) * 4 + 3));
      let max = 0;
      if (box) for (let y = box[1]; y < box[3]; y++) for (let x = box[0]; x < box[2]; x++) max = Math.max(max, ...at(x, y));
      return { width: c.width, height: c.height, mean: mean.map((v) => v / n), points: points.map(([x, y]) => at(x, y)), max };
    },
    [readFileSync(file).toString('base64'), points, box],
  );
}

const regionMax = async (file, x0, y0, x1, y1) => (await decode(file, [], [x0, y0, x1, y1])).max;

const near = (a, b, tol = 10) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

let outCounter = 0;
function outPath(ext) {
  const dir = path.join(host.home, 'exports');
  mkdirSync(dir, { recursive: true });
  return path.join(dir, `out-${++outCounter}.${ext}`);
}

async function withEditor(fn, viewport = { width: 1100, height: 700 }) {
  const shell = await openShell(browser, host, {
    viewport,
    init: (p) => p.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1')),
  });
  const alerts = [];
  shell.page.on('dialog', (d) => {
    alerts.push(d.message());
    void d.accept(d.type() === 'prompt' ? 'Mine' : undefined);
  });
  try {
    await shell.page.waitForFunction(() => window.__QS_CANVAS_API__ && window.__qsExportTest);
    await fn({ ...shell, alerts });
  } finally {
    await shell.context.close();
  }
}

// A w x h image of four quadrants (red, green, blue, white), or one colour, put into the pane's
// document as its only layer.
async function setDocument(page, { width = 1000, height = 800, fill = null, noise = false } = {}) {
  await page.evaluate(
    async ([w, h, fill, noise]) => {
      const api = window.__QS_CANVAS_API__;
      api.clearAll();
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      if (noise) {
        const img = g.createImageData(w, h);
        let seed = 3;
        for (let i = 0; i < img.data.length; i++) {
          seed = (seed * 1103515245 + 12345) >>> 0;
          img.data[i] = i % 4 === 3 ? 255 : (seed >>> 16) & 255;
        }
        g.putImageData(img, 0, 0);
      } else if (fill) {
        g.fillStyle = fill;
        g.fillRect(0, 0, w, h);
      } else {
        const q = [['#ff0000', 0, 0], ['#00ff00', w / 2, 0], ['#0000ff', 0, h / 2], ['#ffffff', w / 2, h / 2]];
        for (const [col, x, y] of q) {
          g.fillStyle = col;
          g.fillRect(x, y, w / 2, h / 2);
        }
      }
      await api.addImage(c);
    },
    [width, height, fill, noise],
  );
  await page.waitForFunction(() => window.__QS_CANVAS_API__.getDocumentDimensions()?.width > 0);
  await page.waitForTimeout(400);
}

async function openExport(page) {
  await page.locator('.qs-export-btn').click();
  await page.getByTestId('export-dialog').waitFor();
}

async function exportTo(page, ext, setup = async () => {}) {
  const file = outPath(ext);
  await openExport(page);
  await setup();
  await host.queueAnswer('plugin:dialog|save', file);
  await page.getByTestId('export-submit').click();
  await waitFor(async () => (await page.getByTestId('export-dialog').count()) === 0 || (await page.getByTestId('export-error').count()) > 0);
  const err = await page.getByTestId('export-error').count();
  if (err) throw new Error(await page.getByTestId('export-error').innerText());
  await waitFor(() => existsSync(file));
  return file;
}

describe('canvas chain', () => {
  test('a 1000 x 800 document in a small pane exports 1000 x 800 at 20 % and at 100 % zoom', async () => {
    await withEditor(async ({ page, problems }) => {
      await setDocument(page);
      const pane = await page.evaluate(() => [window.__QS_CANVAS_API__.getCanvas().getWidth(), window.__QS_CANVAS_API__.getCanvas().getHeight()]);
      assert.ok(pane[0] < 1000 && pane[1] < 800, `pane ${pane} is smaller than the document`);
      for (const zoom of [20, 100]) {
        await page.evaluate((z) => window.__QS_CANVAS_API__.setZoom(z), zoom);
        const file = await exportTo(page, 'png');
        const d = await decode(file, [[2, 2], [250, 200], [750, 200], [250, 600], [750, 600], [997, 797]]);
        assert.equal(d.width, 1000, `zoom ${zoom}`);
        assert.equal(d.height, 800, `zoom ${zoom}`);
        const want = [[255, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255], [255, 255, 255]];
        d.points.forEach((p, i) => assert.ok(near(p, want[i], 12), `zoom ${zoom} point ${i}: ${p}`));
        assert.equal(readFileSync(file).subarray(1, 4).toString('latin1'), 'PNG');
      }
      assert.deepEqual(problems, []);
    });
  });

  test('JPEG quality, resize by pixels and percent with prevent upscale, and the watermark text', async () => {
    await withEditor(async ({ page }) => {
      await setDocument(page, { noise: true });
      const jpg = async (setup) =>
        exportTo(page, 'jpg', async () => {
          await page.getByTestId('export-format-jpg').check();
          await setup();
        });
      const low = await jpg(() => page.getByTestId('export-quality').fill('20'));
      const high = await jpg(() => page.getByTestId('export-quality').fill('98'));
      assert.equal(readFileSync(low).subarray(0, 3).toString('hex'), 'ffd8ff');
      assert.ok(statSync(low).size < statSync(high).size * 0.5, `quality 20 (${statSync(low).size}) smaller than 98 (${statSync(high).size})`);

      const sized = async (mode, field, value, prevent) =>
        await decode(
          await jpg(async () => {
            await page.getByTestId('export-resize-mode').selectOption(mode);
            await page.getByTestId(field).fill(String(value));
            if (!prevent) await page.getByTestId('export-prevent-upscale').uncheck();
          }),
        );
      for (const [mode, field, value, prevent, w, h] of [
        ['long_edge', 'export-pixels', 500, true, 500, 400],
        ['short_edge', 'export-pixels', 2000, true, 1000, 800],
        ['percentage', 'export-percent', 50, true, 500, 400],
        ['percentage', 'export-percent', 150, true, 1000, 800],
        ['percentage', 'export-percent', 150, false, 1500, 1200],
      ]) {
        const d = await sized(mode, field, value, prevent);
        assert.deepEqual([d.width, d.height], [w, h], `${mode} ${value} prevent=${prevent}`);
      }

      await setDocument(page, { fill: '#000000' });
      const marked = await jpg(async () => {
        await page.getByTestId('export-watermark-enable').check();
        await page.getByTestId('export-watermark-text').fill('ORVELO');
      });
      assert.ok(await regionMax(marked, 600, 650, 1000, 800) > 120, 'watermark in the bottom right');
      assert.ok(await regionMax(marked, 0, 0, 400, 400) < 40, 'nothing in the top left');
    });
  });

  test('WebP output is WebP, and the own encoder round-trips through the browser decoder', async () => {
    await withEditor(async ({ page }) => {
      await setDocument(page);
      const file = await exportTo(page, 'webp', () => page.getByTestId('export-format-webp').check());
      const b = readFileSync(file);
      assert.equal(b.subarray(0, 4).toString('latin1'), 'RIFF');
      assert.equal(b.subarray(8, 12).toString('latin1'), 'WEBP');
      const d = await decode(file, [[250, 200], [750, 600]]);
      assert.deepEqual([d.width, d.height], [1000, 800]);
      assert.ok(near(d.points[0], [255, 0, 0], 20) && near(d.points[1], [255, 255, 255], 20));

      // The lossless encoder that WebKitGTK needs: random, smooth and flat content, odd sizes.
      const results = await page.evaluate(async () => {
        const out = [];
        for (const [w, h, kind] of [[1, 1, 'flat'], [37, 23, 'noise'], [300, 200, 'ramp'], [17, 5, 'two']]) {
          const px = new Uint8ClampedArray(w * h * 4);
          let seed = 7;
          for (let i = 0; i < w * h; i++) {
            const x = i % w;
            const y = Math.floor(i / w);
            seed = (seed * 1103515245 + 12345) >>> 0;
            const v = kind === 'noise' ? [seed & 255, (seed >>> 8) & 255, (seed >>> 16) & 255] : kind === 'ramp' ? [x & 255, y & 255, (x + y) & 255] : kind === 'two' ? (x < 8 ? [0, 0, 0] : [255, 128, 1]) : [12, 200, 99];
            px.set([...v, 255], i * 4);
          }
          const bytes = window.__qsExportTest.encodeWebpLossless(px, w, h);
          const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/webp' }));
          const c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          const g = c.getContext('2d');
          g.drawImage(bmp, 0, 0);
          const back = g.getImageData(0, 0, w, h).data;
          let diff = 0;
          for (let i = 0; i < back.length; i++) diff = Math.max(diff, Math.abs(back[i] - px[i]));
          out.push({ kind, w: bmp.width, h: bmp.height, diff, size: bytes.length });
        }
        return out;
      });
      for (const r of results) assert.equal(r.diff, 0, `${r.kind}: ${JSON.stringify(r)}`);
      assert.ok(results[2].size < 300 * 200 * 4 / 4, `a smooth ramp compresses: ${results[2].size}`);
    });
  });

  test('a destination of another type is refused and shown; TIFF is not offered without the full-resolution chain', async () => {
    await withEditor(async ({ page }) => {
      await setDocument(page);
      await openExport(page);
      assert.equal(await page.getByTestId('export-format-tiff').count(), 0);
      assert.equal(await page.getByTestId('export-fullres').count(), 0);
      await page.getByTestId('export-format-jpg').check();
      const wrong = outPath('png');
      await host.queueAnswer('plugin:dialog|save', wrong);
      await page.getByTestId('export-submit').click();
      await page.getByTestId('export-error').waitFor();
      assert.match(await page.getByTestId('export-error').innerText(), /^Export failed \(JPG\): Choose a destination ending with \.jpg\./);
      assert.equal(existsSync(wrong), false);
      assert.equal(await page.getByTestId('export-dialog').count(), 1);
    });
  });
});

function makeDng(file, w, h) {
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/export_make_dng.py'), file, String(w), String(h), '1']);
}

describe('full-resolution chain', () => {
  test('a RAW document offers TIFF; the TIFF follows the develop settings, the JPEG keeps the LUT, artist and copyright', async () => {
    const dng = path.join(host.home, 'shot.dng');
    makeDng(dng, 96, 64);
    await withEditor(async ({ page, alerts }) => {
      await setDocument(page, { width: 96, height: 64, fill: '#808080' });
      await page.evaluate((p) => window.__qsExportTest.openTab({ tabId: 'raw-tab', filePath: p, kind: 'raw', name: 'shot.dng' }), dng);
      await page.evaluate(() => window.__qsExportTest.setGlobalParam('exposure', 1));
      const full = (ext, setup) =>
        exportTo(page, ext, async () => {
          await page.getByTestId('export-fullres').check();
          await page.getByTestId(`export-format-${ext}`).check();
          await setup();
        });
      await openExport(page);
      assert.equal(await page.getByTestId('export-format-tiff').count(), 0);
      await page.getByTestId('export-fullres').check();
      assert.equal(await page.getByTestId('export-format-tiff').count(), 1);
      await page.locator('.qs-export-dialog').getByRole('button', { name: 'Cancel' }).click();

      const tiff = await full('tiff', () => page.getByTestId('export-format-tiff').check());
      assert.ok(['II', 'MM'].includes(readFileSync(tiff).subarray(0, 2).toString('latin1')));
      assert.match(alerts.at(-1), /^Exported 96×64 to /);
      // the same recipe sent straight to the native side
      const direct = outPath('png');
      await host.invoke('export_pyramid_full_resolution_with_id_command', { imageId: 'raw-tab', outputPath: direct, recipe: { exposure_ev: 1 }, options: { format: 'png' }, sourcePath: dng });
      const neutral = outPath('png');
      await host.invoke('export_pyramid_full_resolution_with_id_command', { imageId: 'raw-tab', outputPath: neutral, recipe: {}, options: { format: 'png' }, sourcePath: dng });
      const t = await decode(tiff, [[10, 30], [90, 30]]);
      const p = await decode(direct, [[10, 30], [90, 30]]);
      const n = await decode(neutral);
      assert.deepEqual([t.width, t.height], [96, 64]);
      assert.ok(near(t.mean, p.mean, 1) && near(t.points[0], p.points[0], 1) && near(t.points[1], p.points[1], 1), `TIFF ${JSON.stringify(t)} vs ${JSON.stringify(p)}`);
      assert.ok(t.mean[1] > n.mean[1] + 20, 'exposure +1 brightens');

      // an inverting LUT kept in the recipe, the metadata fields in the comment segment
      const inv = [];
      for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) inv.push(255 * (1 - r), 255 * (1 - g), 255 * (1 - b), 255);
      await page.evaluate(() => window.__qsExportTest.setGlobalParam('exposure', 0));
      const plain = await full('jpg', async () => {});
      await page.evaluate((rgba8) => window.__qsExportTest.setLut({ size: 2, rgba8, strength: 1 }), inv);
      const withLut = await full('jpg', async () => {
        await page.getByTestId('export-artist').fill('Ada Artist');
        await page.getByTestId('export-copyright').fill('(c) Orvelo Tests');
      });
      const a = (await decode(plain)).mean;
      const l = (await decode(withLut)).mean;
      assert.ok(a.every((v, i) => Math.abs(255 - v - l[i]) < 12), `LUT inverts: ${a} vs ${l}`);
      const tags = JSON.stringify(JSON.parse(execFileSync('exiftool', ['-j', '-a', withLut], { encoding: 'utf8' }))[0]);
      assert.match(tags, /Ada Artist/);
      assert.match(tags, /\(c\) Orvelo Tests/);

      // WebP with the full-resolution chain exports JPEG to a .jpg destination
      const before = (await host.calls()).length;
      const jpgOut = await full('jpg', () => page.getByTestId('export-format-webp').check());
      const save = (await host.calls()).slice(before).find((c) => c.cmd === 'plugin:dialog|save');
      assert.match(JSON.stringify(save), /untitled\.jpg/);
      assert.equal(readFileSync(jpgOut).subarray(0, 3).toString('hex'), 'ffd8ff');
    });
  });

  test('a pyramid tab exports through the full-resolution chain, and without a pyramid it refuses', async () => {
    await withEditor(async ({ page, alerts }) => {
      const [jpeg] = await makeJpegs(page, path.join(host.home, 'pyr'), ['big.jpg'], { width: 1200, height: 900 });
      await page.evaluate((p) => window.__qsExportTest.openTab({ tabId: 'pyr-tab', filePath: p, kind: 'pyramid' }), jpeg);
      await page.evaluate((p) => window.__qsExportTest.loadPyramid('pyr-tab', p), jpeg);
      const file = await exportTo(page, 'png', async () => {
        assert.equal(await page.getByTestId('export-fullres').isChecked(), true);
        assert.equal(await page.getByTestId('export-fullres').isDisabled(), true);
        assert.match(await page.getByTestId('export-modes').innerText(), /1200 × 900 px, lossless/);
      });
      assert.deepEqual(((d) => [d.width, d.height])(await decode(file)), [1200, 900]);
      assert.match(alerts.at(-1), /^Exported 1200×900 to /);

      await page.evaluate(() => window.__qsExportTest.openTab({ tabId: 'lost-tab', filePath: null, kind: 'pyramid' }));
      await openExport(page);
      const nothing = outPath('png');
      await host.queueAnswer('plugin:dialog|save', nothing);
      await page.getByTestId('export-submit').click();
      await page.getByTestId('export-error').waitFor();
      assert.match(await page.getByTestId('export-error').innerText(), /Open or create a document first/);
      assert.equal(existsSync(nothing), false);
      await host.reset();
    });
  });

  test('a failure of the chain is shown and nothing is reported exported', async () => {
    await withEditor(async ({ page, alerts }) => {
      await setDocument(page, { width: 64, height: 48 });
      const missing = path.join(host.home, 'gone.nef');
      await page.evaluate((p) => window.__qsExportTest.openTab({ tabId: 'gone', filePath: p, kind: 'raw' }), missing);
      await openExport(page);
      await page.getByTestId('export-fullres').check();
      const file = outPath('png');
      await host.queueAnswer('plugin:dialog|save', file);
      await page.getByTestId('export-submit').click();
      await page.getByTestId('export-error').waitFor();
      assert.match(await page.getByTestId('export-error').innerText(), /^Full-resolution export failed: PNG: /);
      assert.match(alerts.at(-1), /^Full-resolution export failed: PNG: /);
      assert.equal(alerts.some((m) => m.startsWith('Exported')), false);
      assert.equal(existsSync(file), false);
    });
  });
});

// JPEG files made by the browser's encoder.
async function makeJpegs(page, dir, names, { width = 320, height = 240 } = {}) {
  mkdirSync(dir, { recursive: true });
  for (const [i, name] of names.entries()) {
    const b64 = await page.evaluate(
      ([w, h, i]) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const g = c.getContext('2d');
        g.fillStyle = `hsl(${i * 90}, 70%, 50%)`;
        g.fillRect(0, 0, w, h);
        return c.toDataURL('image/jpeg', 0.9).split(',')[1];
      },
      [width, height, i],
    );
    writeFileSync(path.join(dir, name), Buffer.from(b64, 'base64'));
  }
  return names.map((n) => path.join(dir, n));
}

async function openBatch(page) {
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: 'Batch Export' }).click();
  await page.getByTestId('batch-panel').waitFor();
}

const rowStatuses = (page) => page.getByTestId('batch-row').evaluateAll((rows) => rows.map((r) => r.dataset.status));

describe('batch export panel', () => {
  test('Add Files on three JPEGs, the second corrupt: ok / failed / ok, 2 and 1, and Retry sends the failed one', async () => {
    await withEditor(async ({ page }) => {
      const dir = path.join(host.home, 'batch1');
      const files = await makeJpegs(page, dir, ['a.jpg', 'b.jpg', 'c.jpg']);
      writeFileSync(files[1], Buffer.concat([readFileSync(files[1]).subarray(0, 200), Buffer.alloc(100)]));
      await openBatch(page);
      await host.queueAnswer('plugin:dialog|open', files);
      await page.getByTestId('batch-add').click();
      await waitFor(async () => (await page.getByTestId('batch-row').count()) === 3);
      assert.match(await page.getByTestId('batch-rows').innerText(), /a\.jpg\s*→ a-export\.jpg/);
      await waitFor(async () => !(await page.getByTestId('batch-start').isDisabled()));
      await page.getByTestId('batch-start').click();
      await page.getByTestId('batch-summary').waitFor();
      assert.deepEqual(await rowStatuses(page), ['ok', 'failed', 'ok']);
      assert.match(await page.getByTestId('batch-summary').innerText(), /^Finished：2 succeeded \/ 1 failed（\d+\.\ds）$/);
      assert.match(await page.getByTestId('batch-rows').innerText(), /decode standard image/);
      assert.ok(existsSync(path.join(dir, 'a-export.jpg')) && existsSync(path.join(dir, 'c-export.jpg')));
      assert.equal((await decode(path.join(dir, 'a-export.jpg'))).width, 320);

      assert.equal(await page.getByTestId('batch-retry').innerText(), 'Retry Failed（1）');
      await page.getByTestId('batch-retry').click();
      await waitFor(async () => /0 succeeded \/ 1 failed/.test(await page.getByTestId('batch-summary').innerText().catch(() => '')));
      assert.equal(await page.getByTestId('batch-row').count(), 1);
      assert.deepEqual(await rowStatuses(page), ['failed']);
    });
  });

  // The output name each row shows after its arrow, by input file name.
  const proposed = async (page) =>
    Object.fromEntries((await page.getByTestId('batch-row').allInnerTexts()).map((t) => t.match(/^\s*(\S+)\s*→ (\S+)/).slice(1)));
  const finished = (page, n) =>
    waitFor(async () => new RegExp(`^Finished：${n} succeeded / 0 failed`).test(await page.getByTestId('batch-summary').innerText().catch(() => '')), 60000);
  const addFiles = async (page, files) => {
    await host.queueAnswer('plugin:dialog|open', files);
    await page.getByTestId('batch-add').click();
    await waitFor(async () => (await page.getByTestId('batch-row').count()) === files.length);
  };

  test('20 JPEGs beside an existing p07-export.jpg: 20 written, none overwritten; a second pass writes 20 more under -export-2', async () => {
    await withEditor(async ({ page }) => {
      const dir = path.join(host.home, 'batch-names');
      const stems = Array.from({ length: 20 }, (_, i) => `p${String(i + 1).padStart(2, '0')}`);
      const files = await makeJpegs(page, dir, stems.map((s) => `${s}.jpg`));
      const existing = path.join(dir, 'p07-export.jpg');
      writeFileSync(existing, 'made before the export');
      await openBatch(page);
      await addFiles(page, files);
      assert.deepEqual(await proposed(page), Object.fromEntries(stems.map((s) => [`${s}.jpg`, s === 'p07' ? 'p07-export-2.jpg' : `${s}-export.jpg`])));
      await waitFor(async () => !(await page.getByTestId('batch-start').isDisabled()));
      await page.getByTestId('batch-start').click();
      await finished(page, 20);
      assert.deepEqual(await rowStatuses(page), stems.map(() => 'ok'));
      const first = stems.map((s) => path.join(dir, s === 'p07' ? 'p07-export-2.jpg' : `${s}-export.jpg`));
      for (const f of first) assert.equal((await decode(f)).width, 320, f);
      assert.equal(readFileSync(existing, 'utf8'), 'made before the export');
      const firstBytes = first.map((f) => readFileSync(f));

      await page.getByTestId('batch-clear').click();
      await addFiles(page, files);
      assert.deepEqual(await proposed(page), Object.fromEntries(stems.map((s) => [`${s}.jpg`, s === 'p07' ? 'p07-export-3.jpg' : `${s}-export-2.jpg`])));
      await page.getByTestId('batch-start').click();
      // The first job's summary may still show until the second job starts: wait for its files.
      const second = stems.map((s) => path.join(dir, s === 'p07' ? 'p07-export-3.jpg' : `${s}-export-2.jpg`));
      await waitFor(() => second.every((f) => existsSync(f)), 60000);
      await finished(page, 20);
      for (const f of second) assert.ok(existsSync(f), f);
      assert.equal(readdirSync(dir).length, 20 + 1 + 20 + 20);
      first.forEach((f, i) => assert.ok(readFileSync(f).equals(firstBytes[i]), `${f} unchanged`));
      assert.equal(readFileSync(existing, 'utf8'), 'made before the export');
    });
  });

  test('files that appear after Add Files: caught before Start, or refused for their row only and renamed at the next Start', async () => {
    await withEditor(async ({ page }) => {
      const dir = path.join(host.home, 'batch-race');
      const files = await makeJpegs(page, dir, ['a.jpg', 'b.jpg', 'c.jpg']);
      await openBatch(page);
      await addFiles(page, files);
      assert.deepEqual(await proposed(page), { 'a.jpg': 'a-export.jpg', 'b.jpg': 'b-export.jpg', 'c.jpg': 'c-export.jpg' });
      // Made after the proposal, before Start: Start picks the next free name.
      writeFileSync(path.join(dir, 'a-export.jpg'), 'someone else');
      // Made after the check at Start, just before the job reaches the native side.
      await page.route('**/invoke/submit_export_job', async (route) => {
        writeFileSync(path.join(dir, 'b-export.jpg'), 'someone else, later');
        await route.continue();
      });
      await waitFor(async () => !(await page.getByTestId('batch-start').isDisabled()));
      await page.getByTestId('batch-start').click();
      await page.getByTestId('batch-summary').waitFor();
      assert.deepEqual(await proposed(page), { 'a.jpg': 'a-export-2.jpg', 'b.jpg': 'b-export.jpg', 'c.jpg': 'c-export.jpg' });
      assert.deepEqual(await rowStatuses(page), ['', 'failed', '']);
      assert.match(await page.getByTestId('batch-row').nth(1).innerText(), new RegExp(`export output already exists \\(no overwrite\\): ${path.join(dir, 'b-export.jpg')}`));
      assert.equal(await page.getByTestId('batch-summary').innerText(), 'Not started: the export check refused 1 of 3 outputs (see the row); the other images were not queued. Start Export tries again.');
      assert.equal(await page.getByTestId('batch-retry').count(), 0);
      assert.deepEqual(await page.getByTestId('batch-row').evaluateAll((rows) => rows.map((r) => !!r.querySelector('button[aria-label="Remove"]'))), [true, true, true]);
      assert.ok(!existsSync(path.join(dir, 'a-export-2.jpg')) && !existsSync(path.join(dir, 'c-export.jpg')), 'nothing was queued');

      await page.unroute('**/invoke/submit_export_job');
      await page.getByTestId('batch-start').click();
      await finished(page, 3);
      assert.deepEqual(await proposed(page), { 'a.jpg': 'a-export-2.jpg', 'b.jpg': 'b-export-2.jpg', 'c.jpg': 'c-export.jpg' });
      for (const f of ['a-export-2.jpg', 'b-export-2.jpg', 'c-export.jpg']) assert.equal((await decode(path.join(dir, f))).width, 320, f);
      assert.equal(readFileSync(path.join(dir, 'a-export.jpg'), 'utf8'), 'someone else');
      assert.equal(readFileSync(path.join(dir, 'b-export.jpg'), 'utf8'), 'someone else, later');
    });
  });

  test('Cancel while the job runs ends it as cancelled', async () => {
    await withEditor(async ({ page }) => {
      const dir = path.join(host.home, 'batch2');
      // One photo copied many times: enough work that the job is still going when its cancel lands.
      const [first] = await makeJpegs(page, dir, ['p0.jpg'], { width: 2400, height: 1600 });
      const files = [first];
      for (let i = 1; i < 120; i++) {
        files.push(path.join(dir, `p${i}.jpg`));
        copyFileSync(first, files[i]);
      }
      await openBatch(page);
      await host.queueAnswer('plugin:dialog|open', files);
      await page.getByTestId('batch-add').click();
      await waitFor(async () => (await page.getByTestId('batch-row').count()) === 120);
      // The submit is held until Cancel has been pressed, so the cancel goes out right behind the job's acceptance.
      let release;
      const cancelPressed = new Promise((r) => (release = r));
      await page.route('**/invoke/submit_export_job', async (route) => {
        await cancelPressed;
        await route.continue();
      });
      await page.getByTestId('batch-start').click();
      await page.getByTestId('batch-cancel').click();
      release();
      await page.getByTestId('batch-summary').waitFor({ timeout: 60000 }).catch(async (e) => {
        // What the panel showed instead: each row's status and the panel's own text.
        throw new Error(`${e.message}\nrows: ${(await rowStatuses(page)).join(' ')}\npanel: ${await page.getByTestId('batch-panel').innerText()}`);
      });
      assert.match(await page.getByTestId('batch-summary').innerText(), /^Cancelled, processed \d+ images$/);
      assert.equal(await page.getByTestId('batch-retry').count(), 0);
    });
  });
});
