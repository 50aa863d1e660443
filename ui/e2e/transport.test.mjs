// Byte arrays between the page and the dev host in headless Chromium: the page's invoke sends
// byte buffers in binary frames and takes byte answers as Uint8Array; the JSON form still works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browser, host, useSharedHost } from './devhost.mjs';
import { openHandlePage } from './renderer-page.mjs';

const checks = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'transport-checks.js'), 'utf8');
useSharedHost();

test('byte arrays cross in binary both ways, the JSON form still accepted', async () => {
  writeFileSync(path.join(host.home, 'empty.bin'), Buffer.alloc(0));
  const { page, problems } = await openHandlePage(browser, host);
  const sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/invoke/')) sent.push([decodeURIComponent(r.url().split('/invoke/')[1]), r.headers()['content-type']]);
  });
  const lines = await page.evaluate(`(async () => { ${checks}; return await transportChecks(window.__qsCanvasTest, ${JSON.stringify(host.home)}); })()`);
  assert.deepEqual(lines.filter((l) => !l.startsWith('PASS')), [], lines.join('\n'));
  assert.equal(lines.length, 8);
  // Byte buffers went as frames, arrays of numbers as JSON.
  const typeOf = (cmd) => sent.filter(([c]) => c === cmd).map(([, t]) => t);
  assert.deepEqual(typeOf('create_pyramid_with_id_command'), ['application/x-orvelo-frame', 'application/x-orvelo-frame', 'application/json']);
  assert.deepEqual(typeOf('psd_save_command'), ['application/x-orvelo-frame']);
  assert.deepEqual(problems, []);
  await page.close();
});
