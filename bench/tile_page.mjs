// A 512-pixel tile in the page: from the page's invoke to a Uint8Array the renderer can upload, in
// headless Chromium against the dev host (HTTP), for random full tiles of level 0 of FILE; then
// the same tiles requested from Node (fetch to the whole body: the transport without a page).
//   node tile_page.mjs DEVHOST HOME FILE [COUNT]  ->  "page_p50 page_p95 fetch_p50 fetch_p95" (ms)
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, '../ui/package.json'))('playwright-core');
const [devhost, home, file, countArg] = process.argv.slice(2);
const count = Number(countArg ?? 100);
const data = mkdtempSync(path.join(tmpdir(), 'orvelo-bench-tile-'));
const proc = spawn(devhost, ['--http', '0', '--home', home, '--data-dir', data], { stdio: ['ignore', 'pipe', 'ignore'] });
const url = await new Promise((resolve) =>
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    const m = /^listening (\S+)$/.exec(l);
    if (m) resolve(new URL(m[1]));
  }),
);
const browser = await chromium.launch({
  executablePath: process.env.ORVELO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1'));
  await page.goto(url.href);
  await page.waitForFunction(() => !!window.__qsCanvasTest, null, { timeout: 30000 });
  const tiles = await page.evaluate(async ({ file, count }) => {
    const T = window.__qsCanvasTest;
    await T.invoke('create_pyramid_from_path_with_id_command', { imageId: 'bench', filePath: file, tileSize: 512 });
    const lm = await T.invoke('get_level_meta_with_id_command', { imageId: 'bench', level: 0 });
    let seed = 12345;
    const rand = (n) => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff), seed % n);
    const out = [];
    for (let i = 0; i < count + 5; i++) {
      const col = rand(lm.cols - 1), row = rand(lm.rows - 1);
      const t0 = performance.now();
      const bytes = await T.invoke('get_tile_with_id_command', { imageId: 'bench', level: 0, col, row });
      const ms = performance.now() - t0;
      if (!(bytes instanceof Uint8Array) || bytes.length !== 512 * 512 * 4) throw new Error(`bad tile ${col},${row}`);
      T.giveBackBytes(bytes); // as the renderer does after its upload (nothing to reuse over HTTP)
      if (i >= 5) out.push({ col, row, ms });
    }
    return out;
  }, { file, count });
  const peer = [];
  for (const { col, row } of tiles) {
    const t0 = performance.now();
    const res = await fetch(`${url.origin}/invoke/get_tile_with_id_command`, {
      method: 'POST',
      headers: { 'X-Orvelo-Token': url.searchParams.get('token'), Accept: 'application/x-orvelo-frame, application/octet-stream' },
      body: JSON.stringify({ imageId: 'bench', level: 0, col, row }),
    });
    await res.arrayBuffer();
    peer.push(performance.now() - t0);
  }
  const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const ours = tiles.map((t) => t.ms);
  console.log([pct(ours, 0.5), pct(ours, 0.95), pct(peer, 0.5), pct(peer, 0.95)].map((v) => v.toFixed(2)).join(' '));
} finally {
  await browser.close();
  proc.kill('SIGTERM');
  rmSync(data, { recursive: true, force: true });
}
