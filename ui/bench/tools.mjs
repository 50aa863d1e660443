// Chromium half of the tool benchmarks: runs ui/bench/tools-page.js in the dev host's page
// (headless Chromium, WebGL2 on SwiftShader) and prints its "BENCH" and "INFO" lines.
// Usage: node ui/bench/tools.mjs
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions, startHttpDevhost } from '../e2e/devhost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.join(here, 'tools-page.js'), 'utf8');
const browser = await chromium.launch(chromiumOptions);
const host = await startHttpDevhost();
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1'));
  await page.goto(host.url);
  await page.waitForFunction(() => !!window.__qsCanvasTest, null, { timeout: 15000 });
  const out = await page.evaluate(`(async (step, arg) => { ${source} })('script', ${JSON.stringify(JSON.stringify({ engine: 'chromium' }))})`);
  console.log(out);
} finally {
  await browser.close();
  await host.stop();
}
