// The dev host with the page in headless Chromium, for the editor shell's tests: the loading
// card is finished by a "ready" event, window and dialog answers are queued through the dev
// host's test endpoints.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { chromiumOptions, repoRoot } from './devhost.mjs';

const devhostBin = process.env.ORVELO_DEVHOST ?? path.join(repoRoot, 'build/bin/orvelo-devhost');

export async function startShellHost({ models } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'orvelo-shell-'));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const args = ['--http', '0', '--home', home, '--data-dir', path.join(root, 'data')];
  if (models) args.push('--models', models);
  const proc = spawn(devhostBin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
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
  const u = new URL(url);
  const token = u.searchParams.get('token');
  const post = (p, body) =>
    fetch(`${u.origin}${p}`, { method: 'POST', headers: { 'X-Orvelo-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return {
    url,
    home,
    root,
    invoke: async (cmd, args = {}) => {
      const r = await post(`/invoke/${encodeURIComponent(cmd)}`, args);
      const text = await r.text();
      if (!r.ok) throw new Error(text);
      return text ? JSON.parse(text) : null;
    },
    queueAnswer: (cmd, ok) => post('/test/answers', { cmd, ok }),
    queueError: (cmd, err) => post('/test/answers', { cmd, err }),
    calls: async () => (await fetch(`${u.origin}/test/calls?token=${encodeURIComponent(token)}`)).json(),
    reset: () => post('/test/reset', {}),
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export const launchBrowser = () => chromium.launch(chromiumOptions);

// One dev host and one browser for a whole test file (node:test runs each file in its own
// process): `useSharedShell()` starts them before the file's tests and stops them after; `host`
// and `browser` are set from then on. `setup` runs once both are up (top-level hooks of one file
// are not run one after another, so set-up that needs the host goes here).
export let host = null;
export let browser = null;
export function useSharedShell({ setup, ...options } = {}) {
  before(async () => {
    browser = await launchBrowser();
    host = await startShellHost(options);
    await setup?.();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
}

// Polls `check` until it gives a truthy value (returned) or fails after `ms`.
export async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`condition not met in time: ${check.toString().slice(0, 160)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Opens the page and finishes the loading card with a "ready" event (sent until the editor shows,
// since the card subscribes a moment after the page loads).
export async function openShell(browser, host, { viewport = { width: 1440, height: 900 }, init } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  if (init) await init(page);
  await page.goto(host.url);
  await page.locator('[data-testid="loading-card"], [data-testid="start-screen"]').first().waitFor();
  for (let i = 0; i < 50; i++) {
    await host.invoke('plugin:event|emit', { event: 'loading-progress', payload: { phase: 'ready', percent: 100, label: '准备就绪', stage_class: 'stage-ready' } });
    if (await page.locator('#qs-app-root').count()) break;
    await page.waitForTimeout(200);
  }
  await page.locator('#qs-app-root').waitFor();
  return { page, context, problems };
}
