// The dev host's HTTP transport as the page uses it: program and framework commands through
// /invoke, the capability check, the page's file scope, the test-controlled answers, events.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startHttpDevhost } from './lib/devhost.mjs';

// Outside the home folder and outside /tmp (the page scope holds both), wherever the clone is.
const outsideDir = () => mkdtempSync('/var/tmp/orvelo-outside-');

let host;

function invoke(cmd, args = {}, token = host.token) {
  return fetch(`${host.origin}/invoke/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { 'X-Orvelo-Token': token },
    body: JSON.stringify(args),
  });
}

async function value(cmd, args) {
  const res = await invoke(cmd, args);
  const text = await res.text();
  return { status: res.status, body: text === '' ? null : JSON.parse(text) };
}

const queue = (entry) =>
  fetch(`${host.origin}/test/answers`, { method: 'POST', headers: { 'X-Orvelo-Token': host.token }, body: JSON.stringify(entry) });
const calls = async () => (await fetch(`${host.origin}/test/calls?token=${host.token}`)).json();
const reset = () => fetch(`${host.origin}/test/reset`, { method: 'POST', headers: { 'X-Orvelo-Token': host.token } });

before(async () => {
  host = await startHttpDevhost();
});
after(() => host.close());

describe('routing and permissions', () => {
  test('a wrong token is refused before anything runs', async () => {
    assert.equal((await invoke('set_dirty', { dirty: true }, 'nope')).status, 403);
    assert.equal((await invoke('plugin:app|version', {}, 'nope')).status, 403);
  });

  for (const [cmd, args, status, body] of [
    ['plugin:app|version', {}, 200, '1.0.18'],
    ['plugin:app|identifier', {}, 200, 'com.orvelo.app'],
    ['plugin:window|set_title', { label: 'main', value: 'x' }, 400, { error: 'plugin:window|set_title not allowed on window main' }],
    ['plugin:process|exit', {}, 400, { error: 'plugin:process|exit not allowed on window main' }],
    ['plugin:shell|open', { path: '/bin/sh' }, 400, { error: 'plugin:shell|open not allowed on window main' }],
    // Commands without a handler are not granted, so none answers "not supported".
    ['plugin:fs|write_file', { path: '/tmp/x' }, 400, { error: 'plugin:fs|write_file not allowed on window main' }],
    ['plugin:fs|read_dir', { path: '/tmp' }, 400, { error: 'plugin:fs|read_dir not allowed on window main' }],
    ['plugin:window|activity_name', { label: 'main' }, 400, { error: 'plugin:window|activity_name not allowed on window main' }],
    ['plugin:event|listen', { event: 'bad name!' }, 400, { error: 'invalid event name: bad name!' }],
    ['plugin:event|listen', {}, 400, { error: 'invalid args for command plugin:event|listen: `event` must be a string' }],
    ['no_such_command', {}, 400, { error: 'Command no_such_command not found' }],
  ]) {
    test(`${cmd} ${JSON.stringify(args)} -> ${status}`, async () => {
      assert.deepEqual(await value(cmd, args), { status, body });
    });
  }
});

describe('file reads within the page scope', () => {
  test('a file in the home folder is read as bytes', async () => {
    const file = path.join(host.home, 'Downloads', 'a.bin');
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from([0, 1, 2, 255]));
    const res = await invoke('plugin:fs|read_file', { path: file });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/octet-stream');
    assert.deepEqual([...new Uint8Array(await res.arrayBuffer())], [0, 1, 2, 255]);
  });

  test('paths outside the scope are refused, however they are spelled', async () => {
    const outside = outsideDir();
    const secret = path.join(outside, 'secret.txt');
    writeFileSync(secret, 'x');
    const link = path.join(host.home, 'link-out');
    symlinkSync(outside, link);
    const dotted = `${host.home}/${'../'.repeat(host.home.split('/').length - 1)}${secret.slice(1)}`;
    for (const p of [secret, dotted, path.join(link, 'secret.txt'), 'relative.txt']) {
      assert.deepEqual(await value('plugin:fs|read_file', { path: p }), { status: 400, body: { error: `forbidden path: ${p}` } });
    }
    rmSync(outside, { recursive: true, force: true });
  });

  test('a missing file inside the scope is reported as missing', async () => {
    const p = path.join(host.home, 'missing.txt');
    const { status, body } = await value('plugin:fs|read_file', { path: p });
    assert.equal(status, 400);
    assert.match(body.error, new RegExp(`^failed to open file at path: ${p} with error: No such file or directory`));
  });

  test('a granted folder joins the page scope', async () => {
    const outside = outsideDir();
    writeFileSync(path.join(outside, 'ok.txt'), 'granted');
    const { body: proposal } = await value('prepare_path_grant_command', { rejectedPath: path.join(outside, 'ok.txt') });
    assert.equal((await value('grant_path_root_command', { root: proposal[0] })).status, 200);
    const res = await invoke('plugin:fs|read_file', { path: path.join(outside, 'ok.txt') });
    assert.equal(await res.text(), 'granted');
    rmSync(outside, { recursive: true, force: true });
  });
});

describe('the program\'s own folders', () => {
  test('the page\'s file read refuses them as the commands\' scope check does', async () => {
    // The data folder lies in the temporary folder, a root of both scopes; a grant writes its file
    // (unless an earlier test granted the folder already).
    const outside = outsideDir();
    writeFileSync(path.join(outside, 'a.jpg'), 'x');
    const proposal = await value('prepare_path_grant_command', { rejectedPath: path.join(outside, 'a.jpg') });
    if (proposal.status === 200) assert.equal((await value('grant_path_root_command', { root: proposal.body[0] })).status, 200);
    const data = realpathSync(path.join(host.root, 'data'));
    for (const file of [path.join(data, 'allowed-roots.json'), path.join(data, 'logs', 'Orvelo.log')]) {
      assert.ok(existsSync(file), file);
      assert.deepEqual(await value('plugin:fs|read_file', { path: file }), { status: 400, body: { error: `forbidden path: ${file}` } });
      assert.deepEqual(await value('read_image_bytes', { path: file }),
        { status: 400, body: { error: `path outside allowed scope: ${file}` } });
    }
    rmSync(outside, { recursive: true, force: true });
  });
});

describe('test-controlled answers', () => {
  test('queued answers are given in order, per command, then the default', async () => {
    await reset();
    assert.equal((await queue({ cmd: 'plugin:dialog|open', ok: '/a.png' })).status, 204);
    await queue({ cmd: 'plugin:dialog|open', err: 'dialog failed' });
    await queue({ cmd: 'plugin:dialog|message', ok: true });
    assert.deepEqual(await value('plugin:dialog|open', { title: 'Open' }), { status: 200, body: '/a.png' });
    assert.deepEqual(await value('plugin:dialog|open', {}), { status: 400, body: { error: 'dialog failed' } });
    assert.deepEqual(await value('plugin:dialog|open', {}), { status: 200, body: null });
    assert.deepEqual(await value('plugin:dialog|message', { message: 'Sure?', buttons: 'YesNo' }), { status: 200, body: true });
    assert.deepEqual(await value('plugin:window|is_maximized', { label: 'main' }), { status: 200, body: false });
    assert.deepEqual((await calls()).map((c) => c.cmd), [
      'plugin:dialog|open',
      'plugin:dialog|open',
      'plugin:dialog|open',
      'plugin:dialog|message',
      'plugin:window|is_maximized',
    ]);
    assert.deepEqual((await calls())[0].args, { title: 'Open' });
  });

  test('a malformed queue entry is refused', async () => {
    assert.equal((await queue({ cmd: 'plugin:dialog|open' })).status, 400);
    assert.equal((await queue({ cmd: 'plugin:dialog|open', ok: 1, err: 'x' })).status, 400);
  });

  test('a close request passes the close guard and emitted events reach the event stream', async () => {
    await reset();
    const controller = new AbortController();
    const res = await fetch(`${host.origin}/events?token=${host.token}`, { signal: controller.signal });
    const reader = res.body.getReader();
    const seen = [];
    const pump = (async () => {
      const dec = new TextDecoder();
      let buf = '';
      for (;;) {
        const { value: chunk, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        buf += dec.decode(chunk);
        for (let i; (i = buf.indexOf('\n\n')) >= 0; buf = buf.slice(i + 2)) {
          const line = buf.slice(0, i);
          if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)));
        }
      }
    })();
    const until = async (pred) => {
      for (let i = 0; i < 100 && !seen.some(pred); i++) await new Promise((r) => setTimeout(r, 50));
      return seen.find(pred);
    };

    await value('set_dirty', { dirty: true });
    await value('plugin:window|close', { label: 'main' });
    assert.ok(await until((m) => m.event === 'show-exit-confirm'));
    await value('set_dirty', { dirty: false });
    await value('plugin:window|close', { label: 'main' });
    assert.deepEqual((await calls()).map((c) => c.prevented), [true, false]);

    await value('plugin:event|emit', { event: 'smoke-ping', payload: { n: 1 } });
    assert.deepEqual(await until((m) => m.event === 'smoke-ping'), { event: 'smoke-ping', payload: { n: 1 } });
    controller.abort();
    await pump;
  });
});
