// Byte arrays through the dev host's HTTP transport in binary: frames in, octet streams and
// frames out, beside the JSON form of the same calls.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { devhostBin } from './lib/devhost.mjs';

const FRAME = 'application/x-orvelo-frame';
let host;

before(async () => {
  const root = mkdtempSync(path.join(tmpdir(), 'orvelo-binary-'));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const proc = spawn(devhostBin, ['--http', '0', '--home', home, '--data-dir', path.join(root, 'data')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    proc.on('exit', (c) => reject(new Error(`exited ${c}`)));
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      const m = /^listening (\S+)$/.exec(l);
      if (m) resolve(new URL(m[1]));
    });
  });
  host = { proc, root, home, origin: url.origin, token: url.searchParams.get('token') };
});
after(async () => {
  host.proc.kill('SIGTERM');
  await new Promise((r) => host.proc.on('exit', r));
  rmSync(host.root, { recursive: true, force: true });
});

// u32 JSON length, u32 part count, u32 per part (little-endian), JSON, parts.
function frame(json, parts) {
  const text = Buffer.from(json);
  const head = Buffer.alloc(8 + 4 * parts.length);
  head.writeUInt32LE(text.length, 0);
  head.writeUInt32LE(parts.length, 4);
  parts.forEach((p, i) => head.writeUInt32LE(p.length, 8 + 4 * i));
  return Buffer.concat([head, text, ...parts.map((p) => Buffer.from(p.buffer, p.byteOffset, p.length))]);
}

function unframe(buf) {
  const n = buf.readUInt32LE(4);
  let at = 8 + 4 * n + buf.readUInt32LE(0);
  const json = buf.subarray(8 + 4 * n, at).toString();
  const parts = [];
  for (let i = 0; i < n; i++) {
    const len = buf.readUInt32LE(8 + 4 * i);
    parts.push(new Uint8Array(buf.subarray(at, at + len)));
    at += len;
  }
  assert.equal(at, buf.length, 'frame length');
  return JSON.parse(json, (_k, v) => (v && typeof v === 'object' && !Array.isArray(v) && '$bytes' in v ? parts[v.$bytes] : v));
}

// Arguments with Uint8Array values become a frame; `accept` asks for binary answers.
async function call(cmd, args, { accept = true, body } = {}) {
  const parts = [];
  const json = JSON.stringify(args, (_k, v) => (v instanceof Uint8Array ? { $bytes: parts.push(v) - 1 } : v));
  const binary = body !== undefined || parts.length > 0;
  const headers = { 'X-Orvelo-Token': host.token, 'Content-Type': binary ? FRAME : 'application/json' };
  if (accept) headers.Accept = `${FRAME}, application/octet-stream, application/json`;
  const res = await fetch(`${host.origin}/invoke/${encodeURIComponent(cmd)}`, { method: 'POST', headers, body: body ?? (binary ? frame(json, parts) : json) });
  const type = res.headers.get('content-type') ?? '';
  const buf = Buffer.from(await res.arrayBuffer());
  if (res.status !== 200) return { status: res.status, error: JSON.parse(buf.toString()).error };
  if (type.startsWith('application/octet-stream')) return { status: 200, type: 'bytes', value: new Uint8Array(buf) };
  if (type.startsWith(FRAME)) return { status: 200, type: 'frame', value: unframe(buf) };
  return { status: 200, type: 'json', value: JSON.parse(buf.toString()) };
}

const ramp = (n, k = 7) => Uint8Array.from({ length: n }, (_, i) => (i * k + (i >> 9)) & 255);

describe('byte arguments and answers', () => {
  test('each form of arguments gives the same answer, binary when accepted', async () => {
    const px = Uint8Array.from([0, 128, 255, 255, 10, 20, 30, 40]);
    const inverted = [255, 127, 0, 255, 245, 235, 225, 40];
    const args = (pixels) => ({ pixels, width: 2, height: 1, channels: 4 });
    for (const [name, pixels, accept, type, value] of [
      ['binary in, binary out', px, true, 'bytes', Uint8Array.from(inverted)],
      ['binary in, JSON out', px, false, 'json', inverted],
      ['JSON in, binary out', Array.from(px), true, 'bytes', Uint8Array.from(inverted)],
      ['JSON in, JSON out', Array.from(px), false, 'json', inverted],
    ]) {
      assert.deepEqual(await call('invert_pixels', args(pixels), { accept }), { status: 200, type, value }, name);
    }
  });

  test('a large image goes in binary and its tiles come back exact', async () => {
    const w = 1500, h = 1100;
    const px = ramp(w * h * 4);
    const meta = await call('create_pyramid_with_id_command', { imageId: 'big', pixels: px, width: w, height: h, channels: 4, tileSize: 512 });
    assert.deepEqual(meta.value, { original_width: w, original_height: h, tile_size: 512, num_levels: 3 });
    for (const [col, row, tw, th] of [[0, 0, 512, 512], [2, 2, w - 1024, h - 1024]]) {
      const tile = await call('get_tile_with_id_command', { imageId: 'big', level: 0, col, row });
      assert.equal(tile.type, 'bytes');
      assert.equal(tile.value.length, tw * th * 4);
      const expected = new Uint8Array(tw * th * 4);
      for (let y = 0; y < th; y++) {
        const from = ((row * 512 + y) * w + col * 512) * 4;
        expected.set(px.subarray(from, from + tw * 4), y * tw * 4);
      }
      assert.ok(Buffer.from(tile.value).equals(Buffer.from(expected)), `tile ${col},${row}`);
    }
    // The JSON form of the same tile holds the same numbers.
    const json = await call('get_tile_with_id_command', { imageId: 'big', level: 0, col: 2, row: 2 }, { accept: false });
    const bin = await call('get_tile_with_id_command', { imageId: 'big', level: 0, col: 2, row: 2 });
    assert.deepEqual(json.value, Array.from(bin.value));
  });

  test('empty byte arrays cross both ways', async () => {
    const file = path.join(host.home, 'empty.bin');
    writeFileSync(file, Buffer.alloc(0));
    assert.deepEqual(await call('read_image_bytes', { path: file }), { status: 200, type: 'bytes', value: new Uint8Array(0) });
    assert.deepEqual(await call('read_image_bytes', { path: file }, { accept: false }), { status: 200, type: 'json', value: [] });
    const sentence = 'invalid args `iccProfileData` for command `get_icc_description_command`: ';
    const empty = await call('get_icc_description_command', { iccProfileData: new Uint8Array(0) });
    const emptyJson = await call('get_icc_description_command', { iccProfileData: [] });
    assert.equal(empty.status, emptyJson.status);
    assert.deepEqual(empty, emptyJson);
    assert.ok(!String(empty.error ?? '').startsWith(sentence), 'an empty part is a byte array, not a wrong argument');
  });

  test('byte arrays inside records and inside answers: a PSD saved from binary layers reads back as frames', async () => {
    const out = path.join(host.home, 'layers.psd');
    const a = ramp(3 * 2 * 4, 11), b = Uint8Array.from([9, 8, 7, 255]);
    const layers = [
      { name: 'A', bounds: { left: 0, top: 0, width: 3, height: 2 }, pixels: a },
      { name: 'G', children: [{ name: 'B', bounds: { left: 1, top: 1, width: 1, height: 1 }, pixels: b }] },
    ];
    assert.deepEqual(await call('psd_save_command', { path: out, width: 3, height: 2, layers }), { status: 200, type: 'json', value: out });
    assert.equal((await call('psd_meta_command', { imageId: 'p', path: out })).value.layerCount, 3);
    const first = await call('psd_layer_pixels_command', { imageId: 'p', layerKey: 'L0' });
    assert.equal(first.type, 'frame');
    assert.deepEqual(first.value, [a, 3, 2]);
    const json = await call('psd_layer_pixels_command', { imageId: 'p', layerKey: 'L0' }, { accept: false });
    assert.deepEqual(json.value, [Array.from(a), 3, 2]);
  });
});

describe('refusals', () => {
  const invert = 'invert_pixels';
  test('a body whose length differs from its header is refused before the command runs', async () => {
    const whole = frame('{"pixels":{"$bytes":0},"width":1,"height":1,"channels":4}', [Uint8Array.from([1, 2, 3, 4])]);
    for (const [name, body, error] of [
      ['one byte short', whole.subarray(0, whole.length - 1), 'invalid binary request: the body holds 72 bytes, its header announces 73'],
      ['one byte over', Buffer.concat([whole, Buffer.from([0])]), 'invalid binary request: 1 bytes follow the parts it announces'],
      ['a cut header', whole.subarray(0, 10), 'invalid binary request: the body ends inside its header'],
      ['an absurd part count', Buffer.from([2, 0, 0, 0, 255, 255, 255, 255]), 'invalid binary request: it announces 4294967295 byte parts, at most 65536'],
    ]) {
      assert.deepEqual(await call(invert, {}, { body }), { status: 400, error }, name);
    }
  });

  test('a pixel buffer of the wrong length gets the sentence of the JSON form', async () => {
    const args = (pixels) => ({ pixels, width: 2, height: 1, channels: 4 });
    const bin = await call(invert, args(Uint8Array.from([1, 2, 3])));
    assert.deepEqual(bin, { status: 400, error: 'Buffer size mismatch: expected 8 bytes, got 3' });
    assert.deepEqual(await call(invert, args([1, 2, 3])), bin);
  });

  test('references are read only inside a frame, to parts that exist, once each', async () => {
    const one = Uint8Array.from([1, 2, 3, 4]);
    const pre = 'invalid args `pixels` for command `invert_pixels`: ';
    for (const [name, json, parts, error] of [
      ['in JSON', '{"pixels":{"$bytes":0},"width":1,"height":1,"channels":4}', null, `${pre}invalid type: map, expected a sequence`],
      ['a missing part', '{"pixels":{"$bytes":1},"width":1,"height":1,"channels":4}', [one], `${pre}byte part 1 is not in the request`],
      ['a bad index', '{"pixels":{"$bytes":"0"},"width":1,"height":1,"channels":4}', [one], `${pre}byte part "0" is not in the request`],
      ['another object', '{"pixels":{"bytes":0},"width":1,"height":1,"channels":4}', [one], `${pre}invalid type: map, expected a sequence`],
    ]) {
      const body = parts ? frame(json, parts) : json;
      const headers = { 'X-Orvelo-Token': host.token, 'Content-Type': parts ? FRAME : 'application/json' };
      const res = await fetch(`${host.origin}/invoke/${invert}`, { method: 'POST', headers, body });
      assert.deepEqual({ status: res.status, error: (await res.json()).error }, { status: 400, error }, name);
    }
    const twice = await call('apply_alpha_to_pixels_command', {}, {
      body: frame('{"pixels":{"$bytes":0},"alpha":{"$bytes":0},"width":1,"height":1}', [one]),
    });
    assert.deepEqual(twice, { status: 400, error: 'invalid args `alpha` for command `apply_alpha_to_pixels_command`: byte part 0 is used twice' });
  });
});
