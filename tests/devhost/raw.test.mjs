// decode_raw_preview through the dev host, with LibRaw's dcraw_emu as the peer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir, repoRoot } from './lib/devhost.mjs';

process.env.TZ = 'UTC';

let dh;
let dir;
before(() => {
  dh = new Devhost();
  dir = path.join(dh.home, 'raw');
  mkdirSync(dir);
});
after(async () => {
  await dh.close();
});

function makeDng(name, args) {
  const out = path.join(dir, name);
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), out, ...args]);
  return out;
}

// Pixels of dcraw_emu's binary PPM.
function dcrawEmu(file, options) {
  const out = `${file}.peer.ppm`;
  execFileSync('dcraw_emu', [...options, '-Z', out, file]);
  const ppm = readFileSync(out);
  const m = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.subarray(0, 40).toString('latin1'));
  return { width: Number(m[1]), height: Number(m[2]), pixels: ppm.subarray(m[0].length) };
}

test('the preview is the half-size sRGB image dcraw_emu -h makes', async () => {
  for (const [name, args] of [
    ['bayer.dng', ['--kind', 'bayer', '--width', '96', '--height', '64', '--pattern', 'gradient']],
    ['linear.dng', ['--kind', 'linear', '--width', '40', '--height', '30']],
    ['turned.dng', ['--kind', 'bayer', '--width', '64', '--height', '48', '--orientation', '8']],
  ]) {
    const file = makeDng(name, args);
    const [bytes, width, height] = await dh.invoke('decode_raw_preview', { path: file });
    const peer = dcrawEmu(file, ['-h', '-o', '1', '-q', '0']);
    assert.equal(width, peer.width, name);
    assert.equal(height, peer.height, name);
    assert.equal(bytes.length, width * height * 3, name);
    assert.ok(Buffer.from(bytes).equals(peer.pixels), `${name} pixels`);
  }
});

test('errors of decode_raw_preview', async () => {
  const text = path.join(dir, 'notes.txt');
  writeFileSync(text, 'plain text, not a RAW file\n');
  const empty = path.join(dir, 'empty.dng');
  writeFileSync(empty, '');
  const outside = path.join(outsideDir(), 'a.dng');
  copyFileSync(makeDng('src.dng', []), outside);
  const cases = [
    [text, 'RAW decode failed: zero dimensions'],
    [empty, 'RAW decode failed: zero dimensions'],
    [outside, /^path outside allowed scope: /],
    [path.join(dir, 'missing.dng'), /^path canonicalize failed: /],
    // A folder passes the scope check and fails to read; the sentence names the path as given.
    [`${dir}/./`, new RegExp(`^Failed to read RAW file ${dir}/\\./: .+`)],
  ];
  for (const [p, want] of cases) {
    const r = await dh.call('decode_raw_preview', { path: p });
    if (typeof want === 'string') assert.equal(r.err, want, p);
    else assert.match(r.err, want, p);
  }
  assert.match((await dh.call('decode_raw_preview', {})).err, /missing required key path/);
});

test('previews decode in parallel', async () => {
  const file = makeDng('par.dng', ['--width', '128', '--height', '96', '--pattern', 'gradient']);
  const results = await Promise.all(Array.from({ length: 6 }, () => dh.invoke('decode_raw_preview', { path: file })));
  for (const r of results) assert.deepEqual(r, results[0]);
  assert.equal(results[0][1], 64);
});

// Tile streams cut short in a file of full length: LibRaw stops at the first cut tile without an
// error and never decodes the rest. That rest must be black on every call, whatever the frames of
// the previews decoded before it left in memory.
test('a DNG whose tiles are cut short previews the same on every call', async () => {
  const args = ['--kind', 'bayer', '--width', '512', '--height', '512', '--ljpeg-tile', '128'];
  const cut = makeDng('cut-tiles.dng', [...args, '--cut-tiles', '4']);
  const whole = makeDng('whole-tiles.dng', args);
  let first;
  for (let call = 0; call < 16; call++) {
    await dh.invoke('decode_raw_preview', { path: whole });  // a frame of the same size, mostly grey
    const [bytes, width, height] = await dh.invoke('decode_raw_preview', { path: cut });
    assert.deepEqual([width, height], [256, 256]);
    // Below the decoded top tile row (and the interpolation's reach) nothing but black.
    const below = bytes.slice(80 * 256 * 3);
    assert.ok(below.every((v) => v === 0), `call ${call}: ${below.filter((v) => v !== 0).length} samples not black`);
    first ??= bytes;
    assert.deepEqual(bytes, first, `call ${call}`);
  }
});
