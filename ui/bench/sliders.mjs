// Chromium half of the slider benchmarks: the dev host's page opens a photo from the File menu
// and runs the page steps of ui/e2e/sliders-webkit-page.js (the desktop run's), printing its
// "BENCH" and "INFO" lines. Usage: node ui/bench/sliders.mjs photo.jpg [photo2.jpg ...]
import { copyFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openShell, startShellHost } from '../e2e/shell-host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = ['../../tests/desktop/page-prelude.js', '../e2e/sliders-drive.js', '../e2e/sliders-webkit-page.js']
  .map((f) => readFileSync(path.join(here, f), 'utf8'))
  .join('\n');
const host = await startShellHost();
const browser = await launchBrowser();
try {
  for (const photo of process.argv.slice(2)) {
    const file = path.join(host.home, path.basename(photo));
    copyFileSync(photo, file);
    await host.reset();
    const { page, context } = await openShell(browser, host, { viewport: { width: 1600, height: 1000 } });
    page.on('dialog', (d) => d.dismiss());
    await page.evaluate(() => window.__qsTest.stores.language.getState().setLanguage('en'));
    const run = (step) => page.evaluate(`(async (step, arg) => { ${source} })(${JSON.stringify(step)}, ${JSON.stringify(path.basename(photo))})`);
    await host.queueAnswer('plugin:dialog|open', file);
    await run('openMenu');
    console.log(await run('script'));
    await context.close();
  }
} finally {
  await browser.close();
  await host.stop();
}
