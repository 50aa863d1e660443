// What ships: a release build of the web assets carries no test-only code, a test build (the
// normal scripts/build) keeps the browser tests' handle chunks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { repoRoot } from './lib/devhost.mjs';

const ui = path.join(repoRoot, 'ui');

function build(mode) {
  const out = mkdtempSync(path.join(tmpdir(), `orvelo-assets-${mode}-`));
  execFileSync(path.join(ui, 'node_modules/.bin/vite'), ['build', '--mode', mode, '--outDir', out, '--emptyOutDir', '--logLevel', 'error'],
    { cwd: ui, stdio: ['ignore', 'ignore', 'inherit'] });
  const files = readdirSync(out, { recursive: true }).map(String).filter((f) => f.endsWith('.js'));
  const text = files.map((f) => readFileSync(path.join(out, f), 'utf8')).join('\n');
  rmSync(out, { recursive: true, force: true });
  return { files, text };
}

test('a release build leaves out the test handle and its chunk; a test build keeps them', { timeout: 240_000 }, () => {
  const release = build('release');
  assert.ok(release.files.length > 3, release.files.join(', '));
  assert.deepEqual(release.files.filter((f) => /testHandle/i.test(f)), []);
  assert.ok(!release.text.includes('qs:testHandle:v1'), 'the local-storage key is gone from the release bundle');
  assert.ok(!release.text.includes('__QS_CANVAS_API__.install') && !/testHandle/.test(release.text));

  const testing = build('production');
  assert.ok(testing.files.filter((f) => /testHandle/.test(f)).length >= 1, testing.files.join(', '));
  assert.ok(testing.text.includes('qs:testHandle:v1'));
});
