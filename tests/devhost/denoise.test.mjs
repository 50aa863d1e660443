// magic_denoise_command through the dev host: checks before the body and what the filter answers.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Devhost } from './lib/devhost.mjs';

// A hard black/white edge down the middle, with a different alpha in every pixel.
function edgeImage(w, h) {
  const px = [];
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const v = x < w / 2 ? 0 : 255;
    px.push(v, v, v, (x * 13 + y * 7) % 256);
  }
  return px;
}

function noisyImage(w, h) {
  const px = [];
  let seed = 12345;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % 31; };
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const base = (x * 9 + y * 4) % 200;
    px.push(base + rnd(), base + rnd(), base + rnd(), 255);
  }
  return px;
}

describe('magic_denoise_command', () => {
  let dh;
  before(() => { dh = new Devhost(); });
  after(() => dh.close());

  test('buffer checks come first', async () => {
    assert.equal((await dh.call('magic_denoise_command', { pixels: new Array(15).fill(0), width: 2, height: 2 })).err,
      'Pixel buffer size mismatch: expected 16, got 15');
    const zero = await dh.call('magic_denoise_command', { pixels: [], width: 0, height: 2 });
    assert.ok(zero.err && !zero.err.startsWith('Pixel buffer size mismatch'), JSON.stringify(zero));
  });

  test('an edge stays sharp and alpha is copied at every strength', async () => {
    const w = 16, h = 6, px = edgeImage(w, h);
    for (const strength of [undefined, 1, 2, 3]) {
      const out = await dh.invoke('magic_denoise_command', { pixels: px, width: w, height: h, strength });
      assert.equal(out.length, px.length);
      for (let i = 0; i < px.length; i++) {
        if (i % 4 === 3) assert.equal(out[i], px[i]);
        else if (px[i] === 0) assert.equal(out[i], 0, `strength ${strength} byte ${i}`);
        else assert.ok(out[i] >= 254, `strength ${strength} byte ${i}: ${out[i]}`);
      }
    }
  });

  test('a uniform image comes back uniform, at most one level lower', async () => {
    const px = [];
    for (let i = 0; i < 9 * 9; i++) px.push(100, 180, 255, 42);
    const out = await dh.invoke('magic_denoise_command', { pixels: px, width: 9, height: 9, strength: 3 });
    for (let i = 0; i < px.length; i++) assert.ok(px[i] - out[i] === 0 || px[i] - out[i] === 1, `byte ${i}: ${out[i]}`);
  });

  test('strength 0, 2, 9 and none share the middle setting; 1 and 3 differ from it', async () => {
    const w = 24, h = 12, pixels = noisyImage(w, h);
    const run = (strength) => dh.invoke('magic_denoise_command', { pixels, width: w, height: h, strength });
    const normal = await run(undefined);
    for (const s of [0, 2, 9]) assert.deepEqual(await run(s), normal, `strength ${s}`);
    assert.notDeepEqual(await run(1), normal);
    assert.notDeepEqual(await run(3), normal);
    assert.notDeepEqual(normal, pixels);
  });
});
