// The batch export panel's 20 x 24-megapixel batch, end to end from a press on Start until the
// summary shows, against the same job (the same recipes and options) submitted straight to the
// native export queue from the same page, waiting for its job_done. Runs alternate, the order
// swapped each round (INFO lines on standard error); the median of each side is printed:
// "BENCH name ours peer" (milliseconds), then "RATIOS" with each round's ours / peer.
// usage: node bench/ui-export.mjs INPUT_DIR   (INPUT_DIR inside the dev host's home or /tmp)
import { readdirSync, rmSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, openShell, startShellHost } from '../ui/e2e/shell-host.mjs';

const inDir = process.argv[2];
const rounds = Number(process.env.UI_EXPORT_BENCH_ROUNDS ?? 5);
const inputs = readdirSync(inDir).filter((f) => /^p\d+\.jpg$/.test(f)).sort().map((f) => path.join(inDir, f));

const host = await startShellHost();
const browser = await launchBrowser();
try {
  const { page } = await openShell(browser, host, { init: (p) => p.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1')) });
  await page.waitForFunction(() => window.__qsExportTest);
  await page.getByTestId('file-menu').click();
  await page.getByRole('menuitem', { name: 'Batch Export' }).click();
  await page.getByTestId('batch-panel').waitFor();

  const clearOutputs = () => {
    for (const f of readdirSync(inDir)) if (f.includes('-export')) rmSync(path.join(inDir, f));
  };

  async function ours() {
    clearOutputs();
    if (await page.getByTestId('batch-row').count()) await page.getByTestId('batch-clear').click();
    await host.queueAnswer('plugin:dialog|open', inputs);
    await page.getByTestId('batch-add').click();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="batch-row"]').length === n, inputs.length);
    await page.waitForFunction(() => !document.querySelector('[data-testid="batch-start"]').disabled);
    return page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const t0 = performance.now();
          const obs = new MutationObserver(() => {
            const s = document.querySelector('[data-testid="batch-summary"]');
            if (!s) return;
            obs.disconnect();
            if (!/20 succeeded \/ 0 failed/.test(s.textContent)) reject(new Error(s.textContent));
            else resolve(performance.now() - t0);
          });
          obs.observe(document.body, { childList: true, subtree: true, characterData: true });
          document.querySelector('[data-testid="batch-start"]').click();
        }),
    );
  }

  let peerRun = 0;
  async function peer() {
    const outDir = path.join(inDir, 'direct');
    peerRun++;
    rmSync(outDir, { recursive: true, force: true });
    mkdirSync(outDir);
    return page.evaluate(
      async ([files, outDir, id]) => {
        const T = window.__qsExportTest;
        const recipe = T.buildRenderRecipe({}, { lut_size: 0, lut_rgba8: [], lut_strength: 0 });
        const options = T.defaultExportOptions();
        const items = files.map((f, i) => ({ input: f, output: `${outDir}/p${i}.jpg`, params: recipe, options }));
        let done;
        const finished = new Promise((r) => (done = r));
        const unlisten = await T.listen('export-progress', (e) => {
          if (e.payload.job_id === id && e.payload.type === 'job_done') done(e.payload);
        });
        const t0 = performance.now();
        await T.invoke('submit_export_job', { job: { job_id: id, items } });
        const end = await finished;
        const ms = performance.now() - t0;
        unlisten();
        if (end.succeeded !== files.length) throw new Error(JSON.stringify(end));
        return ms;
      },
      [inputs, outDir, `bench-direct-${peerRun}`],
    );
  }

  // Both sides write next to the inputs' folder on the same disk, and each side's outputs are gone
  // before it runs, so neither finds the other's files in the page cache or overwrites them.
  // One untimed run first, so the first timed side does not alone read the inputs from disk.
  console.error(`INFO warm-up ${Math.round(await peer())} ms`);
  const times = { ours: [], peer: [] };
  const ratios = [];
  for (let i = 0; i < rounds; i++) {
    const round = {};
    for (const side of i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours']) {
      const ms = side === 'ours' ? await ours() : await peer();
      console.error(`INFO round ${i + 1} ${side} ${Math.round(ms)} ms`);
      times[side].push(ms);
      round[side] = ms;
    }
    ratios.push(round.ours / round.peer);
  }
  clearOutputs();
  const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  console.error(`INFO ratios per round ${ratios.map((r) => r.toFixed(3)).join(' ')}, median ${median(ratios).toFixed(3)}`);
  console.log(`BENCH ui_export_batch_${inputs.length}_24mp_start_to_summary_ms_vs_native_queue ${Math.round(median(times.ours))} ${Math.round(median(times.peer))}`);
} finally {
  await browser.close();
  await host.stop();
}
