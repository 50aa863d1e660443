// The dev host with the page in headless Chromium, for the editor shell's tests: the loading
// card is finished by a "ready" event, window and dialog answers are queued through the dev
// host's test endpoints.
import { chromium } from 'playwright-core';
import { chromiumOptions, spawnHttpDevhost, useSharedHost } from './devhost.mjs';

export async function startShellHost({ models } = {}) {
  const { url, root, home, stop, startedAt } = await spawnHttpDevhost({ prefix: 'orvelo-shell-', args: models ? ['--models', models] : [] });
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
    // The host's own start-up progress events (some 6 s of them) are over: its "ready" event
    // seen on the event stream, or the host up for 12 s, when a page's card stops waiting too.
    // Before that they mix with the progress a test sends.
    async startupDone() {
      const rest = startedAt + 12000 - Date.now();
      if (rest <= 0) return;
      const ac = new AbortController();
      const timer = setTimeout(() => ac.abort(), rest);
      try {
        const res = await fetch(`${u.origin}/events?token=${encodeURIComponent(token)}`, { signal: ac.signal });
        const decoder = new TextDecoder();
        let text = '';
        for await (const chunk of res.body) {
          text += decoder.decode(chunk, { stream: true });
          if (/"event":"loading-progress".*"phase":"ready"/.test(text)) return;
        }
      } catch (e) {
        if (e.name !== 'AbortError') throw e;
      } finally {
        clearTimeout(timer);
        ac.abort();
      }
    },
    stop,
  };
}

export const launchBrowser = () => chromium.launch(chromiumOptions);

// The shell's dev host and a browser for a whole test file (see useSharedHost).
export { browser, host } from './devhost.mjs';
export function useSharedShell({ setup, ...options } = {}) {
  useSharedHost({ start: () => startShellHost(options), setup });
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
export async function openShell(browser, host, { viewport = { width: 1440, height: 900 }, deviceScaleFactor, init } = {}) {
  const context = await browser.newContext({ viewport, ...(deviceScaleFactor ? { deviceScaleFactor } : {}) });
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

// A fresh page of the shared shell for one test: the host's queued answers cleared, the page's
// alerts and confirms dismissed and kept in `alerts`, the page closed after `fn`.
export async function withAlertingShell(browser, host, fn, options = {}) {
  await host.reset();
  const shell = await openShell(browser, host, options);
  const alerts = [];
  shell.page.on('dialog', async (d) => {
    alerts.push(d.message());
    await d.dismiss();
  });
  try {
    await fn({ ...shell, alerts });
  } finally {
    await shell.context.close();
  }
}
