// The LUT commands through the dev host: .cube files from disk, applying tables, the built-in presets.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { Devhost, outsideDir } from './lib/devhost.mjs';

// Identity grid of edge 2, red fastest; the last entry's red is 0.5 so the rounding shows.
const dataLines = ['0 0 0', '1 0 0', '0 1 0', '1 1 0', '0 0 1', '1 0 1', '0 1 1', '0.5 1 1'];
const tableBytes = [0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 0, 255,
  0, 0, 255, 255, 255, 0, 255, 255, 0, 255, 255, 255, 128, 255, 255, 255];

// Standard error arrives on its own pipe, possibly after the reply.
async function stderrGets(dh, text, timeoutMs = 5000) {
  for (const start = Date.now(); Date.now() - start < timeoutMs;) {
    if (dh.stderr.includes(text)) return true;
    await new Promise((r) => setTimeout(r, 10));
  }
  return false;
}

describe('load_lut_file', () => {
  let dh;
  const write = (name, text) => {
    const p = path.join(dh.home, name);
    writeFileSync(p, text);
    return p;
  };
  before(() => { dh = new Devhost(); });
  after(() => dh.close());

  test('a CRLF file with title, comments and blank lines loads to the exact bytes', async () => {
    const text = ['# exported by hand', '', 'TITLE "Warm  Look"', 'LUT_3D_SIZE 2',
      ...dataLines.map((l, i) => (i % 2 ? `${l}   # entry ${i}` : l)), ''].join('\r\n');
    const r = await dh.invoke('load_lut_file', { path: write('warm.cube', text) });
    assert.deepEqual(Object.keys(r), ['size', 'title', 'rgba8']);
    assert.deepEqual(r, { size: 2, title: 'Warm Look', rgba8: tableBytes });
  });

  test('the title is null when absent or when the 127-byte cut splits a character', async () => {
    const body = ['LUT_3D_SIZE 2', ...dataLines, ''].join('\n');
    const cases = [
      ['plain.cube', body, null],
      ['quote.cube', 'TITLE "\n' + body, '"'],
      ['long.cube', `TITLE "${'a'.repeat(200)}"\n` + body, 'a'.repeat(127)],
      ['split.cube', `TITLE "${'a'.repeat(126)}é"\n` + body, null],
      ['fits.cube', `TITLE "${'a'.repeat(125)}é"\n` + body, 'a'.repeat(125) + 'é'],
    ];
    for (const [name, text, title] of cases) {
      const r = await dh.invoke('load_lut_file', { path: write(name, text) });
      assert.equal(r.title, title, name);
      assert.deepEqual(r.rgba8, tableBytes, name);
    }
  });

  test('a refused file answers its path as given followed by the parser\'s reason, which also goes to standard error', async () => {
    const body = dataLines.join('\n') + '\n';
    const cases = [
      ['bom.cube', '\ufeffLUT_3D_SIZE 2\n' + body, 'LUT data line must have exactly 3 floats: \ufeffLUT_3D_SIZE 2'],
      ['one.cube', 'LUT_3D_SIZE 1\n0 0 0\n', 'LUT_3D_SIZE out of range [2, 65]: 1'],
      ['big.cube', 'LUT_3D_SIZE 66\n' + body, 'LUT_3D_SIZE out of range [2, 65]: 66'],
      ['nosize.cube', body, 'LUT_3D_SIZE not declared'],
      ['oned.cube', 'LUT_1D_SIZE 2\n0 0 0\n1 1 1\n', 'LUT_1D_SIZE'],
    ];
    for (const [name, text, reason] of cases) {
      write(name, text);
      const given = `${dh.home}/./${name}`;  // not the canonical form
      const r = await dh.call('load_lut_file', { path: given });
      assert.ok(r.err.startsWith(`Failed to load LUT: ${given}: ${reason}`), `${name}: ${r.err}`);
      assert.ok(await stderrGets(dh, `[load_lut_from_path] error: ${reason}`), `${name}: ${dh.stderr}`);
    }
  });

  test('paths outside the allowed folders and missing files are refused by the scope check', async () => {
    const outside = path.join(outsideDir('lut-'), 'x.cube');
    writeFileSync(outside, ['LUT_3D_SIZE 2', ...dataLines, ''].join('\n'));
    assert.equal((await dh.call('load_lut_file', { path: outside })).err, `path outside allowed scope: ${outside}`);
    const missing = path.join(dh.home, 'missing.cube');
    const r = await dh.call('load_lut_file', { path: missing });
    assert.match(r.err, /^path canonicalize failed: /);
  });
});

describe('apply_lut_to_pixels', () => {
  let dh;
  before(() => { dh = new Devhost(); });
  after(() => dh.close());
  const identity = [0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 0, 255,
    0, 0, 255, 255, 255, 0, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255];
  const invert = [];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) invert.push(255 * (1 - r), 255 * (1 - g), 255 * (1 - b), 255);

  test('size and length checks come before the body', async () => {
    const cases = [
      [{ lutRgba8: [], lutSize: 1 }, 'lut_size must be at least 2'],
      [{ lutRgba8: [], lutSize: 0 }, 'lut_size must be at least 2'],
      [{ lutRgba8: [], lutSize: 66 }, 'LUT size must be between 2 and 65'],
      [{ lutRgba8: identity.slice(1), lutSize: 2 }, 'LUT data size mismatch: expected 32 bytes, got 31'],
      [{ lutRgba8: identity, lutSize: 3 }, 'LUT data size mismatch: expected 108 bytes, got 32'],
    ];
    for (const [args, err] of cases) {
      assert.equal((await dh.call('apply_lut_to_pixels', { pixels: [1, 2, 3, 4], channels: 4, ...args })).err, err);
    }
  });

  test('the identity table reproduces every pixel exactly and leaves alpha', async () => {
    const pixels = [10, 200, 255, 77, 0, 128, 1, 3];
    for (let v = 0; v < 256; v++) pixels.push(v, v, v, 255 - v);
    const out = await dh.invoke('apply_lut_to_pixels', { lutRgba8: identity, lutSize: 2, pixels, channels: 4 });
    assert.deepEqual(out, pixels);
  });

  test('channels below 3 change nothing; a trailing partial pixel stays', async () => {
    const pixels = [0, 0, 0, 9, 255, 255, 255, 9, 100, 100];
    assert.deepEqual(await dh.invoke('apply_lut_to_pixels', { lutRgba8: invert, lutSize: 2, pixels, channels: 2 }), pixels);
    assert.deepEqual(await dh.invoke('apply_lut_to_pixels', { lutRgba8: invert, lutSize: 2, pixels, channels: 4 }),
      [255, 255, 255, 9, 0, 0, 0, 9, 100, 100]);
    assert.deepEqual(await dh.invoke('apply_lut_to_pixels', { lutRgba8: invert, lutSize: 2, pixels: [], channels: 4 }), []);
  });
});

describe('list_lut_presets', () => {
  let dh;
  before(() => { dh = new Devhost(); });
  after(() => dh.close());

  test('six presets of size 9 in table order; a second call answers the same', async () => {
    const first = await dh.invoke('list_lut_presets');
    assert.deepEqual(first.map((p) => p.id), ['kodak_portra_400', 'fuji_velvia_50', 'ilford_hp5_bw',
      'cinematic_teal_orange', 'vintage_70s_fade', 'identity']);
    for (const p of first) {
      assert.deepEqual(Object.keys(p), ['id', 'filename', 'title', 'size', 'rgba8']);
      assert.equal(p.filename, `${p.id}.cube`);
      assert.equal(p.size, 9);
      assert.equal(p.rgba8.length, 2916);
    }
    assert.equal(first[2].title, 'Ilford HP5 B&W');
    const identity = first[5];
    assert.deepEqual(identity.rgba8.slice(4, 8), [32, 0, 0, 255]);
    assert.deepEqual(await dh.invoke('list_lut_presets'), first);
  });
});
