// The embedded page, served by the dev host, in headless Chromium: it loads under the security
// policy without violations, a command crosses the bridge, and the loading events arrive until the
// editor takes over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, host, useSharedHost } from './devhost.mjs';

// The browser first: the loading events start with the dev host.
useSharedHost();

async function openPage() {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  await page.addInitScript(() => {
    window.__labels = [];
    new MutationObserver(() => {
      const label = document.querySelector('[data-testid="loading-label"]')?.textContent;
      const percent = document.querySelector('[data-testid="loading-percent"]')?.textContent;
      const text = label && percent ? `${label} (${percent})` : label;
      if (text && text !== window.__labels.at(-1)) window.__labels.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const response = await page.goto(host.url);
  return { page, problems, response };
}

test('the start screen loads under the policy, crosses the bridge and follows the loading events to the editor', async () => {
  const { page, problems, response } = await openPage();
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /^default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline' 'nonce-[0-9a-f]{32}'; script-src 'self'; connect-src 'self' ipc:$/);
  assert.equal(await page.title(), 'Orvelo');

  await page.locator('[data-testid="bridge-status"][data-state="ok"]').waitFor({ state: 'attached', timeout: 15000 });
  // The card follows the native labels, shows its own ready text at 100 % and hands over to the editor.
  await page.locator('#qs-app-root').waitFor({ timeout: 25000 });
  const labels = await page.evaluate(() => window.__labels);
  assert.ok(labels.some((l) => /^正在|^AI|^ICC|^WebGL|^插件/.test(l) && / \(\d+%\)$/.test(l)), JSON.stringify(labels));
  assert.equal(labels.at(-1), 'Ready (100%)');

  // The nonce admitted the page's own inline style; an injected one is refused.
  assert.equal(await page.evaluate(() => document.querySelector('style[nonce]').sheet !== null), true);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  assert.equal(await page.evaluate(() => window.__inline), undefined);
  assert.deepEqual(problems.filter((p) => !p.includes('Content Security Policy')), []);
  await page.close();
});

test('the page is served with a fresh nonce each time and the logo entries share their bytes', async () => {
  const { page } = await openPage();
  const [a, b] = await Promise.all([1, 2].map(() => fetch(host.url).then((r) => r.headers.get('content-security-policy'))));
  assert.notEqual(a, b);
  const logos = await page.evaluate(async () =>
    Promise.all(['/logo.png', '/app-icon.png', '/LOGO.png'].map(async (p) => {
      const r = await fetch(p);
      return { status: r.status, size: (await r.arrayBuffer()).byteLength };
    })),
  );
  assert.equal(logos[0].status, 200);
  assert.deepEqual(logos[1], logos[0]);
  assert.equal(logos[2].status, 404);
  await page.close();
});
