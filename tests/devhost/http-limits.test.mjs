// The dev host's HTTP transport under hostile clients: requests refused on their headers are
// answered and closed with their bodies unread, oversized bodies get 413 at once, stalled
// connections are dropped, event streams are capped, and real calls keep being answered.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startHttpDevhost } from './lib/devhost.mjs';

let host;

// A raw connection: `text` is everything the server sent, `closed` resolves when it hangs up.
function connect() {
  const socket = net.connect(host.port, '127.0.0.1');
  const conn = { socket, text: '' };
  socket.on('data', (d) => { conn.text += d.toString('latin1'); });
  conn.closed = new Promise((resolve) => socket.on('close', resolve));
  socket.on('error', () => {});
  return conn;
}

const head = (method, target, headers) =>
  `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`;

async function call(cmd, args = {}) {
  const res = await fetch(`${host.origin}/invoke/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { 'X-Orvelo-Token': host.token },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: await res.text() };
}

describe('refused on the headers, before the body', () => {
  before(async () => { host = await startHttpDevhost(); });
  after(() => host.close());
  const cases = [
    ['no token', 'POST', '/invoke/set_dirty', { 'Content-Length': 1000000 }, 403, '{"error":"forbidden"}'],
    ['a wrong token', 'POST', '/invoke/set_dirty', { 'X-Orvelo-Token': 'nope', 'Content-Length': 1000000 }, 403, '{"error":"forbidden"}'],
    ['a wrong token waiting for 100 Continue', 'POST', '/invoke/set_dirty',
      { 'X-Orvelo-Token': 'nope', 'Content-Length': 1000000, Expect: '100-continue' }, 403, '{"error":"forbidden"}'],
    ['a queue entry without the token', 'POST', '/test/answers', { 'Content-Length': 1000000 }, 403, '{"error":"forbidden"}'],
    ['an unknown path', 'POST', '/upload', { 'Content-Length': 1000000 }, 404, '{"error":"not found"}'],
    ['another method', 'PUT', '/invoke/set_dirty', { 'Content-Length': 1000000 }, 405, '{"error":"method not allowed"}'],
    ['a 100 GB body', 'POST', '/invoke/set_dirty', { 'X-Orvelo-Token': 'TOKEN', 'Content-Length': 100 * 2 ** 30 }, 413,
      '{"error":"request body too large: the limit is 4 GiB"}'],
    ['a 100 GB body waiting for 100 Continue', 'POST', '/invoke/set_dirty',
      { 'X-Orvelo-Token': 'TOKEN', 'Content-Length': 100 * 2 ** 30, Expect: '100-continue' }, 413,
      '{"error":"request body too large: the limit is 4 GiB"}'],
    ['a length that is not a number', 'POST', '/invoke/set_dirty', { 'X-Orvelo-Token': 'TOKEN', 'Content-Length': '1e9' }, 400,
      '{"error":"invalid Content-Length"}'],
  ];
  for (const [what, method, target, headers, status, body] of cases) {
    test(`${what}: ${status}, then the connection is closed`, { timeout: 15000 }, async () => {
      const conn = connect();
      const h = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, v === 'TOKEN' ? host.token : v]));
      conn.socket.write(head(method, target, h) + 'x');
      await conn.closed;  // the server hangs up without waiting for the rest of the body
      assert.match(conn.text, new RegExp(`^HTTP/1\\.1 ${status} `));
      assert.ok(!conn.text.includes('100 Continue'), conn.text);
      assert.ok(conn.text.endsWith(`\r\n\r\n${body}`), conn.text);
    });
  }
});

describe('real calls are answered while hostile clients hold connections', () => {
  before(async () => { host = await startHttpDevhost(); });
  after(() => host.close());

  test('stalled bodies, dripped headers, anonymous bodies and open event streams', { timeout: 60000 }, async () => {
    const held = [];
    for (let i = 0; i < 20; i++) {
      // With the token: one byte of a 1000-byte body, then nothing.
      const a = connect();
      a.socket.write(head('POST', '/invoke/set_dirty', { 'X-Orvelo-Token': host.token, 'Content-Length': 1000 }) + '{');
      // Headers that never end.
      const b = connect();
      b.socket.write(`POST /invoke/set_dirty HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-${i}: `);
      // Without the token: one body byte.
      const c = connect();
      c.socket.write(head('POST', '/invoke/set_dirty', { 'Content-Length': 1000 }) + '{');
      // An event stream, kept open.
      const d = connect();
      d.socket.write(head('GET', `/events?token=${host.token}`, {}));
      held.push(a, b, c, d);
    }
    for (let i = 0; i < 5; i++) {
      assert.deepEqual(await call('set_dirty', { dirty: i % 2 === 0 }), { status: 200, body: 'null' });
      assert.deepEqual(await call('plugin:app|version'), { status: 200, body: '"1.0.18"' });
    }
    // The stalled connections are dropped by the server's read time-out; the streams stay open.
    const stalled = held.filter((_, i) => i % 4 !== 3);
    await Promise.all(stalled.map((c) => c.closed));
    for (const c of held.filter((_, i) => i % 4 === 3)) {
      assert.equal(c.socket.readyState, 'open');
      assert.match(c.text, /^HTTP\/1\.1 200 /);
      c.socket.destroy();
    }
  });

});

describe('clients that trickle their headers', () => {
  before(async () => { host = await startHttpDevhost(); });
  after(() => host.close());

  test('past the connection cap a 503 at once; a real call is answered once the slow heads run out of time', { timeout: 120000 }, async () => {
    const until = async (pred) => { while (!pred()) await new Promise((r) => setTimeout(r, 50)); };
    const slow = [];
    for (let i = 0; i < 300; i++) {
      const c = connect();
      c.socket.write('POST /invoke/set_dirty HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      // One header line every 5 s: each comes well within the time-out of a single read.
      const timer = setInterval(() => c.socket.write(`X-Slow-${i}: 1\r\n`), 5000);
      c.closed.then(() => clearInterval(timer));
      slow.push(c);
    }
    // 256 connections hold a thread each; the others are refused, not queued.
    const refused = () => slow.filter((c) => c.text.startsWith('HTTP/1.1 503 '));
    await until(() => refused().length >= 300 - 256);
    for (const c of refused()) {
      assert.match(c.text, /^HTTP\/1\.1 503 [^]*\r\nConnection: close\r\n/);
      assert.ok(c.text.endsWith('\r\n\r\n{"error":"too many connections: at most 256"}'), c.text);
    }
    // A real call is refused the same way while every thread is held, and answered once the
    // head deadline has dropped the slow clients, though they never stopped sending.
    let r;
    for (;;) {
      r = await call('set_dirty', { dirty: true }).catch((e) => ({ status: 'no answer', body: String(e.cause ?? e) }));
      if (r.status === 200) break;
      assert.ok(r.status === 503 || r.status === 'no answer', JSON.stringify(r));
      await new Promise((done) => setTimeout(done, 250));
    }
    assert.deepEqual(r, { status: 200, body: 'null' });
    await Promise.all(slow.map((c) => c.closed));
    assert.ok(slow.every((c) => !c.text.startsWith('HTTP/1.1 200')));
  });
});

describe('event streams', () => {
  before(async () => { host = await startHttpDevhost(); });
  after(() => host.close());

  test('past the cap a stream is refused, not queued, and a closed one frees its place', { timeout: 30000 }, async () => {
    const streams = [];
    for (let i = 0; i < 64; i++) {
      const s = connect();
      s.socket.write(head('GET', `/events?token=${host.token}`, {}));
      streams.push(s);
    }
    const until = async (pred) => { while (!pred()) await new Promise((r) => setTimeout(r, 20)); };
    await until(() => streams.every((s) => s.text.startsWith('HTTP/1.1 200 ')));
    const extra = connect();
    extra.socket.write(head('GET', `/events?token=${host.token}`, {}));
    await extra.closed;
    assert.match(extra.text, /^HTTP\/1\.1 503 [^]*\{"error":"too many event streams: at most 64"\}$/);
    assert.deepEqual(await call('plugin:app|version'), { status: 200, body: '"1.0.18"' });
    streams.pop().socket.destroy();
    for (;;) {
      const again = connect();
      again.socket.write(head('GET', `/events?token=${host.token}`, {}));
      await until(() => again.text.length > 12);
      if (again.text.startsWith('HTTP/1.1 200 ')) {
        again.socket.destroy();
        break;
      }
      await again.closed;
      await new Promise((r) => setTimeout(r, 250));
    }
    for (const s of streams) s.socket.destroy();
  });
});
