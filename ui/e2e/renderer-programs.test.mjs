// The develop renderer builds its program with only the steps whose settings are not neutral.
// Each case develops the same fixture twice, with that trimmed program and with every step
// compiled in, in headless Chromium (WebGL2 on SwiftShader): the bytes must be identical, in the
// preview (crop included), the bake and a pyramid frame, and across settings changes that
// switch between programs on one renderer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions, startHttpDevhost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

const checks = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'renderer-programs-checks.js'), 'utf8');

let host;
let browser;
let page;
let every;
let cases;
before(async () => {
  browser = await chromium.launch(chromiumOptions);
  host = await startHttpDevhost();
  ({ page } = await openHandlePage(browser, host));
  await page.evaluate(`${checks}; installProgramChecks();`);
  ({ every, cases } = await page.evaluate(() => window.__programCases));
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const assertEqual = (res, names) =>
  res.forEach((r, k) => {
    assert.ok(r.bytes > 0, `${names[k]}: nothing read`);
    assert.equal(r.firstDiff, -1, `${names[k]}: the trimmed program differs at byte ${r.firstDiff}`);
  });

describe('trimmed programs draw the same bytes as every step compiled in', () => {
  for (const mode of ['preview', 'bake']) {
    test(`${mode}: each case on its own renderer`, async () => {
      for (const [name, s] of Object.entries(cases)) assertEqual(await page.evaluate(([l, m]) => window.__developBoth(l, m), [[s], mode]), [name]);
    });
  }

  test('one renderer switching steps on and off again', async () => {
    const list = [
      { exposure: 0.5 },
      { develop: { sharpen: 30 } },
      { hsl: { green: { s: 40 } }, curves: every.curves },
      { exposure: 0, develop: { sharpen: 0, vignette: 30 } },
      { hsl: null, curves: null, lut: 0.4 },
      { lut: null, develop: { vignette: 0 } },
    ];
    const res = await page.evaluate(([l]) => window.__developBoth(l, 'preview'), [list]);
    assertEqual(res, list.map((s) => JSON.stringify(s)));
    // The settings took effect: the first result differs from the last (the defaults again).
    assert.notDeepEqual(res[0].sample, res[5].sample);
  });

  test('a pyramid frame with every step and with the defaults', async () => {
    const list = [{}, every];
    assertEqual(await page.evaluate(([l]) => window.__developBoth(l, 'pyramid'), [list]), ['pyramid defaults', 'pyramid every step']);
  });
});
