// The library browser in headless Chromium against the dev host: a real folder of photos in a
// temporary folder, driven through the Browse workspace's own controls; sidecars read from disk.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor as waitUntil } from './shell-host.mjs';
import { repoRoot } from './devhost.mjs';

// The dev host's temporary-folder root is /tmp itself, whatever TMPDIR says.
const work = mkdtempSync('/tmp/orvelo-library-');
const OUTSIDE_ROOTS = '/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples';

function jpeg(file, { exif = [], thumb = false, colour = 'red' } = {}) {
  execFileSync('convert', ['-size', '320x240', `gradient:${colour}-blue`, file]);
  const args = [...exif];
  if (thumb) {
    const small = `${file}.thumb.jpg`;
    execFileSync('convert', ['-size', '160x120', 'xc:green', small]);
    args.push(`-ThumbnailImage<=${small}`);
  }
  if (args.length) execFileSync('exiftool', ['-q', '-overwrite_original', ...args, file]);
  rmSync(`${file}.thumb.jpg`, { force: true });
}

const camera = (make, model, when, iso) => [`-Make=${make}`, `-Model=${model}`, `-DateTimeOriginal=${when}`, `-ISO=${iso}`];

// with_thumb.jpg (Canon, 2024-05-01, EXIF thumbnail), no_thumb.jpg (Nikon, 2024-05-01, none),
// old_canon.jpg (Canon, 2023), plain.png, shot.dng (Canon, 2024-05-01), sub/inner.jpg.
function photoFolder(name) {
  const dir = path.join(work, name);
  mkdirSync(path.join(dir, 'sub'), { recursive: true });
  jpeg(path.join(dir, 'with_thumb.jpg'), { exif: camera('Canon', 'Canon EOS R5', '2024:05:01 10:00:00', 400), thumb: true });
  jpeg(path.join(dir, 'no_thumb.jpg'), { exif: camera('Nikon', 'NIKON Z 6', '2024:05:01 12:00:00', 800) });
  jpeg(path.join(dir, 'old_canon.jpg'), { exif: camera('Canon', 'Canon EOS 5D', '2023:01:02 10:00:00', 100) });
  execFileSync('convert', ['-size', '64x48', 'xc:orange', path.join(dir, 'plain.png')]);
  execFileSync('/usr/bin/python3', [
    path.join(repoRoot, 'tests/fixtures/make_dng.py'), path.join(dir, 'shot.dng'),
    '--make', 'Canon', '--model', 'Canon EOS R6', '--datetime', '2024:05:01 15:30:00', '--iso', '1600',
  ]);
  jpeg(path.join(dir, 'sub', 'inner.jpg'), { colour: 'yellow' });
  return dir;
}

useSharedShell();
after(() => rmSync(work, { recursive: true, force: true }));

const waitFor = (check, ms = 8000) => waitUntil(check, ms);

const sidecar = (photo) => {
  try {
    return JSON.parse(readFileSync(`${photo}.qsmeta.json`, 'utf8'));
  } catch {
    return null;
  }
};

async function withBrowse(fn) {
  const shell = await openShell(browser, host);
  try {
    await shell.page.locator('[data-workspace-id="browse"]').click();
    await shell.page.getByTestId('library-browser').waitFor();
    await fn(shell);
  } finally {
    await shell.context.close();
    await host.reset();
  }
}

async function pick(page, folder) {
  await host.queueAnswer('plugin:dialog|open', folder);
  await page.getByRole('button', { name: 'Pick Folder' }).click();
}

const cell = (page, file) => page.locator(`[data-testid="library-cell"][data-path="${file}"]`);
const cellNames = (page) => page.getByTestId('library-cell').evaluateAll((els) => els.map((e) => e.getAttribute('data-path').split('/').pop()).sort());

describe('library browser', () => {
  const dir = photoFolder('photos');

  test('a folder of photos shows the embedded thumbnail, placeholders for the rest, and its subfolders', async () => {
    await withBrowse(async ({ page, problems }) => {
      assert.equal(await page.locator('.qs-lib-empty').innerText(), 'Pick a folder to browse its images');
      await pick(page, dir);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 6);
      assert.deepEqual(await cellNames(page), ['inner.jpg', 'no_thumb.jpg', 'old_canon.jpg', 'plain.png', 'shot.dng', 'with_thumb.jpg']);
      await waitFor(async () => (await page.locator('[data-testid="library-cell"][data-thumb="loading"]').count()) === 0);
      const thumbOf = (f) => cell(page, path.join(dir, f)).getAttribute('data-thumb');
      assert.equal(await thumbOf('with_thumb.jpg'), 'image');
      for (const f of ['no_thumb.jpg', 'old_canon.jpg', 'plain.png', 'shot.dng']) assert.equal(await thumbOf(f), 'none', f);
      const img = cell(page, path.join(dir, 'with_thumb.jpg')).locator('img');
      assert.match(await img.getAttribute('src'), /^data:image\/jpeg;base64,\/9j\//);
      assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth === 160), 'the thumbnail decodes');
      assert.equal(await cell(page, path.join(dir, 'shot.dng')).locator('[data-badge="raw"]').innerText(), 'RAW');

      // The tree lists the subfolder; choosing it shows its photo alone, the root brings all back.
      const tree = page.getByTestId('library-tree');
      await tree.getByRole('button', { name: 'sub', exact: true }).click();
      await waitFor(async () => JSON.stringify(await cellNames(page)) === '["inner.jpg"]');
      assert.match(await tree.locator('.is-current').innerText(), /sub/);
      await tree.getByRole('button', { name: dir, exact: true }).click();
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 6);

      await page.getByRole('button', { name: 'Sidecar data view' }).click();
      const rows = page.getByTestId('library-table').locator('tbody tr');
      assert.equal(await rows.count(), 6);
      assert.deepEqual(await page.getByTestId('library-table').locator('th').allInnerTexts(), ['File', 'Rating', 'Tags']);
      assert.deepEqual(problems, []);
    });
  });

  test('rapid clicks on stars 3 then 4 leave 4 in the sidecar; clicking the current star clears it', async () => {
    await withBrowse(async ({ page, problems }) => {
      await pick(page, dir);
      for (const f of ['with_thumb.jpg', 'plain.png', 'shot.dng']) {
        const photo = path.join(dir, f);
        const c = cell(page, photo);
        await c.hover();
        // Both clicks land before either answer is back.
        await c.evaluate((el) => {
          el.querySelector('[data-star="3"]').click();
          el.querySelector('[data-star="4"]').click();
        });
        await waitFor(async () => sidecar(photo)?.rating === 4 && (await c.getAttribute('data-rating')) === '4');
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(sidecar(photo).rating, 4, f);
        assert.equal(await c.locator('[data-badge="rating"]').innerText(), '4');
      }
      const photo = path.join(dir, 'plain.png');
      await cell(page, photo).hover();
      await cell(page, photo).locator('[data-star="4"]').click();
      await waitFor(() => sidecar(photo)?.rating === 0);
      assert.equal(await cell(page, photo).locator('[data-badge="rating"]').count(), 0);

      // A cell never pointed at reaches its controls from the keyboard: Tab from the cell lands
      // on the first star, Enter rates it.
      const keyed = path.join(dir, 'old_canon.jpg');
      await cell(page, keyed).focus();
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-star')), '1');
      await page.keyboard.press('Enter');
      await waitFor(() => sidecar(keyed)?.rating === 1);
      assert.deepEqual(problems, []);
    });
  });

  test('labels, flags and tags round-trip through the sidecars and filter the grid', async () => {
    await withBrowse(async ({ page, problems }) => {
      await pick(page, dir);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 6);
      const a = path.join(dir, 'no_thumb.jpg');
      const b = path.join(dir, 'old_canon.jpg');
      await cell(page, a).hover();
      await cell(page, a).getByRole('button', { name: 'Green' }).click();
      await cell(page, a).getByRole('button', { name: 'Flag as pick' }).click();
      await waitFor(() => sidecar(a)?.colorLabel === 'green' && sidecar(a)?.flag === 'pick');
      await cell(page, b).hover();
      await cell(page, b).getByRole('button', { name: 'Flag as reject' }).click();
      await waitFor(() => sidecar(b)?.flag === 'reject');
      // Clicking the set flag again clears it.
      await cell(page, b).getByRole('button', { name: 'Flag as reject' }).click();
      await waitFor(() => sidecar(b) !== null && sidecar(b).flag === null);

      // Batch: two selected photos get the tags a and b from "a, ,b", replacing what they had.
      await page.getByTestId('library-browser').getByRole('button', { name: 'Select', exact: true }).click();
      await cell(page, a).click();
      await cell(page, b).click();
      const bar = page.getByTestId('batch-bar');
      assert.match(await bar.innerText(), /2 selected/);
      const field = bar.getByPlaceholder('Tags (comma separated)');
      await field.fill('old');
      await bar.getByRole('button', { name: 'Set tags (replaces existing)' }).click();
      await waitFor(async () => (await bar.getByTestId('batch-status').innerText()) === 'OK: 2 · Failed: 0');
      await field.fill('a, ,b');
      await bar.getByRole('button', { name: 'Set tags (replaces existing)' }).click();
      await waitFor(() => JSON.stringify(sidecar(b)?.tags) === '["a","b"]');
      assert.deepEqual(sidecar(a).tags, ['a', 'b']);
      await waitFor(async () => (await field.inputValue()) === '' && (await bar.getByTestId('batch-status').innerText()) === 'OK: 2 · Failed: 0');
      await bar.locator('[data-batch-rating="2"]').click();
      await waitFor(() => sidecar(a)?.rating === 2 && sidecar(b)?.rating === 2);
      assert.equal(sidecar(a).colorLabel, 'green', 'a batch rating leaves the label');
      assert.deepEqual(problems, []);
    });
    // A fresh page reads the same back from disk.
    await withBrowse(async ({ page, problems }) => {
      await pick(page, dir);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 6);
      const filters = page.getByTestId('library-filters');
      await filters.getByRole('button', { name: 'a', exact: true }).click();
      assert.deepEqual(await cellNames(page), ['no_thumb.jpg', 'old_canon.jpg']);
      await filters.getByRole('button', { name: 'a', exact: true }).click();
      assert.equal(await page.getByTestId('library-cell').count(), 6);
      await filters.getByLabel('Color label').selectOption('green');
      assert.deepEqual(await cellNames(page), ['no_thumb.jpg']);
      await filters.getByRole('button', { name: /Green ✕/ }).click();
      await filters.getByLabel('Flag', { exact: true }).selectOption('pick');
      assert.deepEqual(await cellNames(page), ['no_thumb.jpg']);
      await filters.getByLabel('Flag', { exact: true }).selectOption('reject');
      assert.equal(await page.getByText('No images in this folder').count(), 1);
      assert.deepEqual(problems, []);
    });
  });

  test('an EXIF search by camera and date finds the right files and filters the grid', async () => {
    await withBrowse(async ({ page, problems }) => {
      await pick(page, dir);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 6);
      await page.getByRole('button', { name: 'EXIF search' }).click();
      const form = page.getByTestId('exif-search');
      await form.getByLabel('Camera').fill(' canon ');
      await form.getByLabel('Taken after').fill('2024-05-01');
      await form.getByLabel('Taken before').fill('2024-05-01');
      await form.getByRole('button', { name: 'Search' }).click();
      await waitFor(async () => (await page.getByTestId('exif-hit-count').count()) === 1);
      assert.equal(await page.getByTestId('exif-hit-count').innerText(), '2 hits');
      const hits = page.getByTestId('exif-hits').locator('li');
      assert.deepEqual(await hits.locator('.qs-lib-hit-name').allInnerTexts(), ['shot.dng', 'with_thumb.jpg']);
      assert.match(await hits.nth(1).innerText(), /Canon EOS R5 · ISO 400 · 2024-05-01 10:00:00/);
      assert.deepEqual(await cellNames(page), ['shot.dng', 'with_thumb.jpg']);
      assert.equal(await page.getByTestId('exif-filter-chip').innerText(), 'EXIF filter: 2 hits ✕');

      // ISO digits only; ISO min 800 with the camera cleared: the Nikon and the DNG.
      await form.getByLabel('Camera').fill('');
      await form.getByLabel('Taken after').fill('');
      await form.getByLabel('Taken before').fill('');
      await form.getByLabel('ISO min').fill('8x00');
      assert.equal(await form.getByLabel('ISO min').inputValue(), '800');
      await form.getByRole('button', { name: 'Search' }).click();
      await waitFor(async () => (await page.getByTestId('exif-hit-count').innerText()) === '2 hits' && (await cellNames(page)).includes('no_thumb.jpg'));
      assert.deepEqual(await cellNames(page), ['no_thumb.jpg', 'shot.dng']);

      await form.getByLabel('Taken after').fill('2024-02-30');
      await form.getByRole('button', { name: 'Search' }).click();
      await page.getByText('EXIF search failed').waitFor();

      await page.getByTestId('exif-filter-chip').click();
      assert.equal(await page.getByTestId('library-cell').count(), 6);
      assert.equal(await form.getByLabel('ISO min').inputValue(), '');
      // The refused search is the only failed request.
      assert.deepEqual(problems, ['console error: Failed to load resource: the server responded with a status of 400 (Bad Request)']);
    });
  });

  test('a CSV of 3 selected of 40 photos has 3 rows; with none selected, 40', async () => {
    const forty = path.join(work, 'forty');
    mkdirSync(forty);
    const base = path.join(work, 'base.jpg');
    jpeg(base);
    for (let i = 0; i < 40; i++) copyFileSync(base, path.join(forty, `p${String(i).padStart(2, '0')}.jpg`));
    await withBrowse(async ({ page, problems }) => {
      await pick(page, forty);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 40);
      await page.getByTestId('library-browser').getByRole('button', { name: 'Select', exact: true }).click();
      for (const n of ['p03', 'p17', 'p39']) await cell(page, path.join(forty, `${n}.jpg`)).click();
      const out = path.join(work, 'three.csv');
      await host.queueAnswer('plugin:dialog|save', out);
      await page.getByRole('button', { name: 'Export CSV' }).click();
      await waitFor(async () => (await page.getByTestId('csv-status').count()) === 1);
      assert.equal(await page.getByTestId('csv-status').innerText(), `Exported 3 rows to ${out}`);
      const lines = readFileSync(out, 'utf8').split('\n');
      assert.equal(lines[0], '\uFEFFpath,fileName,rating,tags,colorLabel,flag,sizeBytes,modifiedMs,isRaw');
      assert.deepEqual(lines.slice(1, -1).map((l) => l.split(',')[1]).sort(), ['p03.jpg', 'p17.jpg', 'p39.jpg']);
      const save = (await host.calls()).find((c) => c.cmd === 'plugin:dialog|save');
      assert.equal(save.args.title, 'Save sidecar CSV');
      assert.equal(save.args.defaultPath, 'qsmeta-export.csv');
      assert.deepEqual(save.args.filters, [{ name: 'CSV', extensions: ['csv'] }]);

      await page.getByTestId('library-browser').getByRole('button', { name: 'Select', exact: true }).click();
      const all = path.join(work, 'all.csv');
      await host.queueAnswer('plugin:dialog|save', all);
      await page.getByRole('button', { name: 'Export CSV' }).click();
      await waitFor(async () => (await page.getByTestId('csv-status').innerText()).startsWith('Exported 40 rows'));
      assert.equal(readFileSync(all, 'utf8').split('\n').length, 42);

      // A cancelled dialog writes nothing; a bad destination shows the native sentence.
      const saves = async () => (await host.calls()).filter((c) => c.cmd === 'plugin:dialog|save').length;
      await page.getByRole('button', { name: 'Export CSV' }).click();
      await waitFor(async () => (await saves()) === 3 && (await page.getByRole('button', { name: 'Export CSV' }).isEnabled()));
      await host.queueAnswer('plugin:dialog|save', path.join(work, 'report.txt'));
      await page.getByRole('button', { name: 'Export CSV' }).click();
      await waitFor(async () => (await page.getByTestId('csv-status').innerText()).startsWith('CSV export failed'));
      assert.equal(await page.getByTestId('csv-status').innerText(), 'CSV export failed: CSV destination must have a .csv extension');
      assert.equal(existsSync(path.join(work, 'report.txt')), false);
      assert.deepEqual(problems, ['console error: Failed to load resource: the server responded with a status of 400 (Bad Request)']);
    });
  });

  test('a folder of 300 photos shows every one, thumbnails down to the last; another folder picked meanwhile shows only its own', async () => {
    const many = path.join(work, 'many');
    mkdirSync(many);
    const base = path.join(work, 'many-base.jpg');
    jpeg(base, { thumb: true });
    const names = [];
    for (let i = 0; i < 300; i++) {
      names.push(`m${String(i).padStart(3, '0')}.jpg`);
      copyFileSync(base, path.join(many, names[i]));
    }
    const small = photoFolder('small-after-many');
    await withBrowse(async ({ page }) => {
      await pick(page, many);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 300);
      assert.deepEqual(await cellNames(page), names);
      const last = page.getByTestId('library-cell').last();
      await last.scrollIntoViewIfNeeded();
      await waitFor(async () => (await last.getAttribute('data-thumb')) === 'image');

      // Picked while the big grid is still being built: only the new folder's cells remain.
      await pick(page, many);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) > 0);
      await pick(page, small);
      await waitFor(async () => (await cellNames(page)).includes('with_thumb.jpg'));
      await page.waitForTimeout(300);
      assert.equal(await page.getByTestId('library-cell').count(), 6);
    });
  });

  test('thumbnails are asked for only near the view, each photo once, and further down as the grid scrolls', async () => {
    const lazy = path.join(work, 'lazy');
    mkdirSync(lazy);
    const base = path.join(work, 'lazy-base.jpg');
    jpeg(base, { thumb: true });
    for (let i = 0; i < 150; i++) copyFileSync(base, path.join(lazy, `l${String(i).padStart(3, '0')}.jpg`));
    await withBrowse(async ({ page }) => {
      const asked = [];
      page.on('request', (r) => {
        if (r.url().includes('/invoke/read_thumbnail_command')) asked.push(JSON.parse(r.postData()).path);
      });
      // The cells within 120 px of the scrolled view, and those in it.
      const near = () =>
        page.evaluate(() => {
          const view = document.querySelector('.qs-lib-scroll').getBoundingClientRect();
          const within = (r, m) => r.bottom > view.top - m && r.top < view.bottom + m;
          const cells = [...document.querySelectorAll('[data-testid="library-cell"]')].map((c) => ({ path: c.dataset.path, r: c.getBoundingClientRect() }));
          return { near: cells.filter((c) => within(c.r, 120)).map((c) => c.path), shown: cells.filter((c) => within(c.r, 0)).map((c) => c.path) };
        });
      const settle = async () => {
        await waitFor(async () => {
          const { shown } = await near();
          return (await Promise.all(shown.map((p) => cell(page, p).getAttribute('data-thumb')))).every((t) => t === 'image');
        });
        await page.waitForTimeout(400);
      };
      await pick(page, lazy);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === 150);
      await settle();
      let view = await near();
      assert.ok(view.shown.length >= 6, 'a screen holds several rows');
      assert.deepEqual([...asked].sort(), [...view.near].sort(), 'the first screen asks for the cells near the view only');

      await page.locator('.qs-lib-scroll').evaluate((el) => (el.scrollTop += el.clientHeight));
      await settle();
      view = await near();
      assert.equal(new Set(asked).size, asked.length, 'no photo is asked for twice');
      for (const p of view.near) assert.ok(asked.includes(p), `${p} near the scrolled view is asked for`);
      assert.ok(asked.length < 60, `${asked.length} asked for after one screen of scrolling`);
    });
  });

  test('the CSV of photos and tags that start like formulas reads back as text in a spreadsheet reader', async () => {
    const odd = path.join(work, 'formulas');
    mkdirSync(odd);
    const base = path.join(work, 'odd-base.jpg');
    jpeg(base);
    const names = ['=cmd.jpg', '+plus.jpg', '-minus.jpg', '@at.jpg', 'plain.jpg'];
    for (const n of names) copyFileSync(base, path.join(odd, n));
    await withBrowse(async ({ page }) => {
      await pick(page, odd);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) === names.length);
      await page.getByTestId('library-browser').getByRole('button', { name: 'Select', exact: true }).click();
      await cell(page, path.join(odd, 'plain.jpg')).click();
      const bar = page.getByTestId('batch-bar');
      await bar.getByPlaceholder('Tags (comma separated)').fill('=HYPERLINK("http://x";"c")');
      await bar.getByRole('button', { name: 'Set tags (replaces existing)' }).click();
      await waitFor(async () => (await bar.getByTestId('batch-status').innerText()) === 'OK: 1 · Failed: 0');
      await page.getByTestId('library-browser').getByRole('button', { name: 'Select', exact: true }).click();
      const out = path.join(work, 'formulas.csv');
      await host.queueAnswer('plugin:dialog|save', out);
      await page.getByRole('button', { name: 'Export CSV' }).click();
      await waitFor(async () => (await page.getByTestId('csv-status').count()) === 1);
      assert.equal(await page.getByTestId('csv-status').innerText(), `Exported ${names.length} rows to ${out}`);
    });
    // Python's csv module reads the file as a spreadsheet would import it.
    const py = 'import csv, json, sys\nwith open(sys.argv[1], newline="", encoding="utf-8-sig") as f:\n    print(json.dumps(list(csv.reader(f))))';
    const [header, ...rows] = JSON.parse(execFileSync('/usr/bin/python3', ['-c', py, path.join(work, 'formulas.csv')], { encoding: 'utf8' }));
    assert.deepEqual(header, ['path', 'fileName', 'rating', 'tags', 'colorLabel', 'flag', 'sizeBytes', 'modifiedMs', 'isRaw']);
    const byName = Object.fromEntries(rows.map((r) => [r[1], r]));
    assert.deepEqual(Object.keys(byName).sort(), ["'+plus.jpg", "'-minus.jpg", "'=cmd.jpg", "'@at.jpg", 'plain.jpg']);
    assert.equal(byName['plain.jpg'][3], '\'=HYPERLINK("http://x";"c")');
    for (const r of rows) {
      assert.equal(r[0], path.join(odd, r[1].replace(/^'/, '')), 'the path column is the plain path');
      assert.match(r[6], /^\d+$/, 'sizes stay numbers');
    }
  });

  test('a folder outside the allowed roots asks for access; declined shows the list error, granted lists it', async () => {
    await withBrowse(async ({ page }) => {
      await host.queueAnswer('plugin:dialog|message', false);
      await pick(page, OUTSIDE_ROOTS);
      await page.getByTestId('list-error').waitFor();
      assert.equal(await page.getByTestId('list-error').innerText(), 'Failed to list folder');
      const ask = (await host.calls()).find((c) => c.cmd === 'plugin:dialog|message');
      assert.equal(ask.args.title, 'Access permission');
      assert.match(ask.args.message, /^Allow Orvelo to access "\/usr"\?/);

      await host.queueAnswer('plugin:dialog|message', true);
      await pick(page, OUTSIDE_ROOTS);
      await waitFor(async () => (await page.getByTestId('library-cell').count()) > 10);
      assert.equal(await page.getByTestId('list-error').count(), 0);
    });
  });
});
