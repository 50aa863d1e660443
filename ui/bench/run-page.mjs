// Runs a benchmark page script's "script" step in the dev host's page (headless Chromium, WebGL2
// on SwiftShader), joined after the same helpers the desktop run puts before it, and prints its
// "BENCH" and "INFO" lines. `prepare(host)` may add to the page's `arg` (a JSON object).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions, startHttpDevhost } from '../e2e/devhost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function runBenchPage(file, prepare = () => ({})) {
  const source = ['../../tests/desktop/page-prelude.js', 'page-helpers.js', file]
    .map((f) => readFileSync(path.join(here, f), 'utf8'))
    .join('\n');
  const browser = await chromium.launch(chromiumOptions);
  const host = await startHttpDevhost();
  try {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1'));
    await page.goto(host.url);
    await page.waitForFunction(() => !!window.__qsCanvasTest, null, { timeout: 15000 });
    const arg = { engine: 'chromium', ...prepare(host) };
    console.log(await page.evaluate(`(async (step, arg) => { ${source} })('script', ${JSON.stringify(JSON.stringify(arg))})`));
  } finally {
    await browser.close();
    await host.stop();
  }
}
