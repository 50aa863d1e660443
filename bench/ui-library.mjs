// Library browser in headless Chromium against the dev host: from the folder pick until the
// thumbnails of the first screen are drawn, and until every thumbnail of the folder has been drawn
// while the grid is scrolled one screen at a time as soon as the current screen is complete.
// Prints "BENCH <name> <ms>" lines and "SCREEN <count>" (thumbnails on the first screen).
//   usage: node bench/ui-library.mjs FOLDER COUNT RUNS
import { launchBrowser, openShell, startShellHost } from '../ui/e2e/shell-host.mjs';

const [folder, count, runs = '2'] = process.argv.slice(2);
const expected = Number(count);

// Runs in the page: clicks "Pick Folder", then follows the grid. Only the cells around the view
// are looked at each frame, so the watching costs little beside the browser's own work.
async function measure(expected) {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  document.querySelector('.qs-lib-pick').click();
  const all = () => document.querySelectorAll('[data-testid="library-cell"]');
  const scroller = document.querySelector('.qs-lib-scroll');
  const drawn = (c) => c.dataset.thumb === 'image' && c.querySelector('img')?.complete;
  // The first screen: the cells in view once the grid reaches past the view's bottom (the rest
  // of the grid may still be on its way), each showing its thumbnail.
  let first = null;
  let screen = 0;
  while (first === null) {
    const present = all();
    const view = scroller.getBoundingClientRect();
    const visible = [];
    let filled = present.length === expected && expected > 0;
    for (const c of present) {
      const r = c.getBoundingClientRect();
      if (r.top >= view.bottom) {
        filled = true;
        break;
      }
      if (r.bottom > view.top) visible.push(c);
    }
    if (filled && visible.every(drawn)) {
      first = performance.now() - t0;
      screen = visible.length;
    } else {
      await frame();
    }
  }
  while (all().length !== expected) await frame();
  const cells = [...all()];
  const cols = getComputedStyle(document.querySelector('.qs-lib-grid')).gridTemplateColumns.split(' ').length;
  const pitch = cells[cols].getBoundingClientRect().top - cells[0].getBoundingClientRect().top;
  for (;;) {
    const view = scroller.getBoundingClientRect();
    const row = Math.max(0, Math.floor(scroller.scrollTop / pitch) - 1);
    const rows = Math.ceil(view.height / pitch) + 2;
    const visible = cells.slice(row * cols, (row + rows) * cols).filter((c) => {
      const r = c.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    });
    if (visible.every(drawn)) {
      const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
      if (atEnd && cells.every(drawn)) return { first, all: performance.now() - t0, screen };
      scroller.scrollTop += scroller.clientHeight;
    }
    await frame();
  }
}

const browser = await launchBrowser();
const host = await startShellHost();
try {
  const firsts = [];
  const alls = [];
  let screen = 0;
  for (let i = 0; i < Number(runs); i++) {
    const { page, context } = await openShell(browser, host);
    await page.locator('[data-workspace-id="browse"]').click();
    await page.locator('.qs-lib-pick').waitFor();
    await host.queueAnswer('plugin:dialog|open', folder);
    const r = await page.evaluate(measure, expected);
    console.error(`ours: first screen (${r.screen}) ${r.first.toFixed(0)} ms, all ${r.all.toFixed(0)} ms`);
    firsts.push(r.first);
    alls.push(r.all);
    screen = r.screen;
    await context.close();
    await host.reset();
  }
  console.log(`SCREEN ${screen}`);
  console.log(`BENCH first ${Math.min(...firsts).toFixed(0)}`);
  console.log(`BENCH all ${Math.min(...alls).toFixed(0)}`);
} finally {
  await browser.close();
  await host.stop();
}
