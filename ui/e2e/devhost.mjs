// Starts `orvelo-devhost --http 0` in a fresh home and data folder; resolves to its page URL.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const devhostBin = process.env.ORVELO_DEVHOST ?? path.join(repoRoot, 'build/bin/orvelo-devhost');

// Spawns the dev host on a port of its own with a fresh home and data folder in a new temporary
// folder (named from `prefix`), `args` after those; resolves once it prints its page URL.
// `stop()` ends it and removes the folder.
export async function spawnHttpDevhost({ prefix = 'orvelo-ui-', args = [] } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), prefix));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const proc = spawn(devhostBin, ['--http', '0', '--home', home, '--data-dir', path.join(root, 'data'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('dev host did not start')), 15000);
    proc.on('exit', (code) => reject(new Error(`dev host exited with ${code}`)));
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^listening (http:\/\/\S+)$/.exec(line);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
  });
  // A host that ends on its own (a crash) is said at once, not left for a later time-out to hide.
  let stopping = false;
  proc.on('exit', (code, signal) => {
    if (!stopping) console.error(`dev host ${devhostBin} ended unexpectedly: ${signal ?? `exit code ${code}`}`);
  });
  return {
    url,
    root,
    home,
    startedAt: Date.now(),
    async stop() {
      stopping = true;
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function startHttpDevhost() {
  const host = await spawnHttpDevhost();
  const u = new URL(host.url);
  return { url: host.url, origin: u.origin, token: u.searchParams.get('token'), home: host.home, stop: host.stop };
}

// One dev host (from `start`) and one browser for a whole test file (node:test runs each file in
// its own process): the browser first, then the host, before the file's tests; both stopped after.
// `host` and `browser` are set from then on. `setup` runs once both are up (top-level hooks of one
// file are not run one after another, so set-up that needs the host goes here).
export let host = null;
export let browser = null;
export function useSharedHost({ start = startHttpDevhost, setup } = {}) {
  before(async () => {
    browser = await chromium.launch(chromiumOptions);
    host = await start();
    await setup?.();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
}

// Debian's Chromium, headless; never a downloaded browser.
export const chromiumOptions = {
  executablePath: process.env.ORVELO_CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--use-angle=swiftshader',
    '--enable-unsafe-swiftshader',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
};
