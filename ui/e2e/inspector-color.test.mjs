// The LUT, looks and ICC panels of the inspector in headless Chromium against the dev host:
// presets and .cube files on the document's renderer, looks saved, exported and imported into
// another document, and the ICC conversion of a JPEG's embedded profile.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, host, useSharedShell } from './shell-host.mjs';
import { addDocument, inPage, openTab, openWithImage } from './inspector-page.mjs';

useSharedShell();
let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), 'orvelo-inspector-'));
});
after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function withEditor(options, fn) {
  const shell = await openWithImage(browser, host, options);
  try {
    await fn(shell);
    // A refused command is answered 400, which the browser logs; the panels show those errors.
    assert.deepEqual(shell.problems.filter((p) => !/status of 400/.test(p)), []);
  } finally {
    await shell.context.close();
    await host.reset();
  }
}

const pixel = (page, x = 4, y = 4) => inPage(page, ([x, y]) => window.__insp.pixel(x, y).slice(0, 3), [x, y]);
// Waits until the displayed pixel satisfies `ok` (the develop result is baked after a pause).
async function pixelUntil(page, ok, what, ms = 5000) {
  const end = Date.now() + ms;
  let p;
  while (Date.now() < end) {
    p = await pixel(page);
    if (ok(p)) return p;
    await page.waitForTimeout(100);
  }
  assert.fail(`${what}: pixel ${p}`);
}
const grey = (p) => Math.abs(p[0] - p[1]) <= 6 && Math.abs(p[1] - p[2]) <= 6;
const near = (a, b, tol = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// A 2 x 2 x 2 cube that inverts every channel (red fastest).
function invertCube(title = 'Invert') {
  const rows = [];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) rows.push(`${1 - r} ${1 - g} ${1 - b}`);
  return `TITLE "${title}"\nLUT_3D_SIZE 2\n${rows.join('\n')}\n`;
}

describe('LUT panel', () => {
  test('a built-in LUT stays on the document while other tabs are open; strength and remove', async () => {
    await withEditor({ rgb: [200, 40, 40] }, async ({ page }) => {
      await openTab(page, 'lut');
      const presets = page.getByTestId('lut-presets');
      await presets.getByRole('button', { name: 'Presets' }).click();
      const bw = presets.locator('[data-preset-id="ilford_hp5_bw"]');
      await bw.waitFor();
      assert.equal(await presets.locator('[data-preset-id]').count(), 6);
      await bw.click();
      const card = page.getByTestId('lut-card');
      const size = /Cube (\d+) × \1 × \1/.exec(await card.innerText())?.[1];
      assert.ok(size, await card.innerText());
      assert.equal(await page.getByTestId('lut-size-badge').innerText(), `${size}³`);
      assert.equal(await bw.getAttribute('aria-pressed'), 'true');
      const graded = await pixelUntil(page, grey, 'black and white LUT');

      await openTab(page, 'layers');
      await page.waitForTimeout(800);
      assert.ok(near(await pixel(page), graded), 'still graded on the layers tab');
      await openTab(page, 'lut');
      await card.waitFor();
      await presets.getByRole('button', { name: 'Presets' }).click();
      assert.equal(await bw.getAttribute('aria-pressed'), 'true');
      assert.ok(near(await pixel(page), graded));

      const strength = page.locator('[data-testid="lut-strength"] input');
      await strength.focus();
      await page.keyboard.press('Home');
      assert.match(await page.getByTestId('lut-strength').innerText(), /Strength\s+0%/);
      await pixelUntil(page, (p) => near(p, [200, 40, 40]), 'strength 0');
      await page.keyboard.press('End');
      await pixelUntil(page, grey, 'strength 100%');
      await card.getByRole('button', { name: 'Remove' }).click();
      assert.equal(await card.count(), 0);
      await pixelUntil(page, (p) => near(p, [200, 40, 40]), 'removed');
    });
  });

  test('a .cube file from the open dialog; a broken one shows its error', async () => {
    const good = path.join(dir, 'invert.cube');
    writeFileSync(good, invertCube());
    const bad = path.join(dir, 'bad.cube');
    writeFileSync(bad, 'LUT_1D_SIZE 2\n0 0 0\n1 1 1\n');
    await withEditor({ rgb: [200, 40, 40] }, async ({ page }) => {
      await openTab(page, 'lut');
      await host.queueAnswer('plugin:dialog|open', good);
      await page.getByRole('button', { name: 'Browse .cube file' }).click();
      const card = page.getByTestId('lut-card');
      await card.waitFor();
      assert.match(await card.innerText(), /Invert\s+Cube 2 × 2 × 2/);
      await pixelUntil(page, (p) => near(p, [55, 215, 215]), 'inverted');

      await host.queueAnswer('plugin:dialog|open', bad);
      await page.getByRole('button', { name: 'Browse .cube file' }).click();
      const error = page.getByTestId('lut-error');
      await error.waitFor();
      assert.match(await error.innerText(), /^⚠ \S/);
      // The LUT that was there stays.
      assert.match(await card.innerText(), /Invert/);
      const opens = (await host.calls()).filter((c) => c.cmd === 'plugin:dialog|open');
      assert.deepEqual(opens.at(-1).args.filters, [{ name: 'Cube LUT', extensions: ['cube', 'CUBE'] }]);
    });
  });

  test('a file dropped without a full path is refused with the path message, nothing is sent', async () => {
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'lut');
      let sent = 0;
      await page.route('**/invoke/load_lut_file', (route) => {
        sent++;
        return route.continue();
      });
      const alerts = [];
      page.on('dialog', (d) => {
        alerts.push(d.message());
        d.dismiss();
      });
      await page.getByTestId('lut-drop-zone').evaluate((zone) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['LUT_3D_SIZE 2\n'], 'look.cube'));
        zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await page.waitForTimeout(300);
      assert.deepEqual(alerts, ["Unable to retrieve file path, please use the 'Browse' button"]);
      assert.equal(sent, 0);
    });
  });
});

describe('looks', () => {
  test('a built-in look applies with its fractional levels on the 0..255 scale, as one entry', async () => {
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'looks');
      await page.getByRole('tab', { name: /Built-in/ }).click();
      const card = page.locator('[data-look-id="cinematic_warm"]');
      await card.waitFor();
      assert.match(await card.innerText(), /Cinematic Warm\s+identity · 100%\s+exp \+0\.15 con \+0\.20 sat \+0\.10/);
      assert.equal(await card.getByRole('button', { name: 'Export' }).count(), 0);
      const before = await inPage(page, () => window.__qsTest.stores.params.getState().history.length);
      await card.getByRole('button', { name: 'Apply' }).click();
      const s = await inPage(page, () => {
        const st = window.__qsTest.stores.params.getState();
        const id = window.__qsTest.stores.layers.getState().activeLayerId;
        return { n: st.history.length, label: st.history.at(-1).label, exposure: st.global.exposure, levels: st.global.levels, sh: st.global.shadowHighlight, contrast: st.perLayer[id].contrast };
      });
      assert.deepEqual(s, {
        n: before + 1,
        label: 'Apply: Cinematic Warm',
        exposure: 0.15,
        levels: { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 },
        sh: { shadowAmount: 10, shadowWidth: 40, highlightAmount: -15, highlightWidth: 50 },
        contrast: 0.2,
      });
    });
  });

  test('save the current settings, export the look, import it into another document: same parameters', async () => {
    const file = path.join(dir, 'trip.look');
    await withEditor({ tabId: 'd1', rgb: [90, 120, 150] }, async ({ page }) => {
      // Settings through the adjust tab.
      await openTab(page, 'adjust');
      const exposure = page.locator('[data-testid="adjust-exposure"] input');
      await exposure.focus();
      for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
      const contrast = page.locator('[data-testid="adjust-contrast"] input');
      await contrast.focus();
      for (let i = 0; i < 15; i++) await page.keyboard.press('ArrowLeft');
      const gathered = () =>
        inPage(page, () => {
          const st = window.__qsTest.stores.params.getState();
          const id = window.__qsTest.stores.layers.getState().activeLayerId;
          const l = st.perLayer[id] ?? {};
          return { exposure: st.global.exposure, levels: st.global.levels, hsl: st.global.hsl, sh: st.global.shadowHighlight, develop: st.global.develop, contrast: l.contrast ?? 0, brightness: l.brightness ?? 0 };
        });
      const first = await gathered();
      assert.equal(first.exposure, 0.4);
      assert.equal(first.contrast, -0.15);

      await openTab(page, 'looks');
      await page.getByRole('button', { name: 'Save Current as Look' }).click();
      const form = page.getByTestId('look-save');
      assert.match(await form.getByLabel('Look name').inputValue(), /^Look \S/);
      await form.getByLabel('Look name').fill('Trip');
      await form.getByLabel('Tags (comma separated)').fill('a, ,b');
      await form.getByRole('button', { name: 'Save' }).click();
      const mine = page.getByTestId('look-card');
      assert.equal(await mine.count(), 1);
      assert.match(await mine.innerText(), /Trip[\s\S]*exp \+0\.40 con -0\.15 sat 0\.00[\s\S]*a\s*b/);
      assert.deepEqual(await mine.locator('.qs-tag').allInnerTexts(), ['a', 'b']);

      await host.queueAnswer('plugin:dialog|save', file);
      await mine.getByRole('button', { name: 'Export' }).click();
      for (let i = 0; i < 50 && !existsSync(file); i++) await page.waitForTimeout(100);
      const saved = (await host.calls()).filter((c) => c.cmd === 'plugin:dialog|save').at(-1);
      assert.equal(saved.args.defaultPath, 'trip.look');
      const text = readFileSync(file, 'utf8');
      assert.deepEqual(Object.keys(JSON.parse(text)), ['id', 'name', 'createdAt', 'params', 'tags']);
      assert.match(text, /^\{\n {2}"id": "look_/);

      // Another document with other pixels and fresh settings.
      await addDocument(page, { tabId: 'd2', rgb: [20, 200, 60] });
      const fresh = await gathered();
      assert.equal(fresh.exposure, 0);
      await host.queueAnswer('plugin:dialog|open', file);
      await page.getByRole('button', { name: 'Import .look' }).click();
      await page.getByRole('tab', { name: /Imported/ }).waitFor();
      const imported = page.locator('.qs-look-card', { hasText: 'Trip' });
      await imported.waitFor();
      await page.getByRole('tab', { name: /Imported/, selected: true }).waitFor();
      await imported.getByRole('button', { name: 'Apply' }).click();
      assert.deepEqual(await gathered(), first);

      // Delete asks first.
      await host.queueAnswer('plugin:dialog|message', true);
      await imported.getByRole('button', { name: 'Delete' }).click();
      await page.waitForFunction(() => window.__qsTest && !document.querySelector('.qs-look-card'));
      const ask = (await host.calls()).filter((c) => c.cmd === 'plugin:dialog|message').at(-1);
      assert.equal(ask.args.message, 'Delete this look?\n— Trip');
      assert.equal(ask.args.kind, 'warning');
    });
  });

  test('a broken .look file shows its error in the panel', async () => {
    const file = path.join(dir, 'broken.look');
    writeFileSync(file, '42');
    await withEditor({}, async ({ page }) => {
      await openTab(page, 'looks');
      await host.queueAnswer('plugin:dialog|open', file);
      await page.getByRole('button', { name: 'Import .look' }).click();
      const alert = page.getByTestId('look-manager').getByRole('alert');
      await alert.waitFor();
      assert.match(await alert.innerText(), /Invalid look JSON/);
      await alert.getByRole('button', { name: 'Close' }).click();
      assert.equal(await alert.count(), 0);
    });
  });
});

describe('ICC panel', () => {
  const colord = '/usr/share/color/icc/colord';

  test('a JPEG with an embedded profile is detected and its pixels converted to sRGB', async () => {
    const jpeg = path.join(dir, 'adobe.jpg');
    execFileSync('convert', ['-size', '16x16', 'xc:rgb(200,40,40)', '-strip', jpeg]);
    execFileSync('exiftool', ['-q', '-overwrite_original', `-ICC_Profile<=${colord}/AdobeRGB1998.icc`, jpeg]);
    await withEditor({ rgb: [200, 40, 40] }, async ({ page }) => {
      await openTab(page, 'color');
      await page.getByRole('tab', { name: 'ICC Profile' }).click();
      // What the document opener does after opening the JPEG. The panel hears the event only once
      // it listens, an effect after its first paint, so the event is sent until the card shows.
      await inPage(
        page,
        async (p) => {
          const r = await window.__insp.invoke('extract_icc_from_jpeg_bytes_command', { path: p });
          const send = () => window.dispatchEvent(new CustomEvent('qs:auto-icc-detected', { detail: { bytes: r.icc_bytes, description: r.description, source: r.source } }));
          for (let i = 0; i < 100 && !document.querySelector('[data-testid="icc-profile"]'); i++) {
            send();
            await new Promise((done) => setTimeout(done, 100));
          }
        },
        jpeg,
      );
      const card = page.getByTestId('icc-profile');
      await card.waitFor();
      assert.match(await card.innerText(), /Embedded\s+Embedded ICC \(embedded\)/);
      assert.match(await page.getByTestId('icc-description').innerText(), /Adobe RGB \(1998\)/);
      const before = await pixel(page);
      await card.getByRole('button', { name: 'Apply to current image' }).click();
      const result = page.getByTestId('icc-result');
      await result.waitFor();
      const layerId = await inPage(page, () => window.__qsTest.stores.layers.getState().activeLayerId);
      assert.match(await result.innerText(), new RegExp(`^Converted 64×48 \\(\\d+ bytes\\) → t1/${layerId}$`));
      const after = await pixelUntil(page, (p) => !near(p, before, 2), 'converted');
      // Adobe RGB red is more saturated than sRGB red.
      assert.ok(after[0] >= before[0] && after[1] < before[1], `${before} -> ${after}`);
    });
  });

  test('a profile from the open dialog; a conversion whose tab changed meanwhile is dropped', async () => {
    const icc = path.join(dir, 'AdobeRGB1998.icc');
    copyFileSync(`${colord}/AdobeRGB1998.icc`, icc);
    await withEditor({ rgb: [200, 40, 40] }, async ({ page }) => {
      await openTab(page, 'color');
      await page.getByRole('tab', { name: 'ICC Profile' }).click();
      await host.queueAnswer('plugin:dialog|open', icc);
      await page.getByRole('button', { name: 'Load .icc profile' }).click();
      const card = page.getByTestId('icc-profile');
      await card.waitFor();
      assert.match(await card.innerText(), /File\s+AdobeRGB1998\.icc\s+.*Adobe RGB \(1998\)\s+\d+\.\d KB/);
      await page.route('**/invoke/apply_icc_command', async (route) => {
        await inPage(page, () => window.__qsTest.stores.tabs.setState({ activeTabId: 'elsewhere' }));
        await route.continue();
      });
      const before = await pixel(page);
      await card.getByRole('button', { name: 'Apply to current image' }).click();
      const error = page.getByTestId('icc-error');
      await error.waitFor();
      const layerId = await inPage(page, () => window.__qsTest.stores.layers.getState().activeLayerId);
      assert.equal(await error.innerText(), `The target changed during conversion (t1/${layerId} → elsewhere/${layerId}); the result was discarded.`);
      await page.waitForTimeout(800);
      assert.deepEqual(await pixel(page), before);
    });
  });
});
