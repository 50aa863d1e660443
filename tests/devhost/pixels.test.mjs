// invert_pixels and read_image_bytes through the dev host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync, symlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir } from './lib/devhost.mjs';

let dh;
before(() => { dh = new Devhost(); });
after(async () => { await dh.close(); });
const call = async (cmd, args) => { const { id, ...r } = await dh.call(cmd, args); return r; };

test('invert_pixels complements colour channels of RGB and RGBA and leaves others alone', async () => {
  const cases = [
    [{ pixels: [10, 20, 30, 40, 0, 255, 128, 7], width: 2, height: 1, channels: 4 }, [245, 235, 225, 40, 255, 0, 127, 7]],
    [{ pixels: [0, 1, 2, 3, 4, 5], width: 1, height: 2, channels: 3 }, [255, 254, 253, 252, 251, 250]],
    [{ pixels: [9, 8, 7, 6], width: 2, height: 1, channels: 2 }, [9, 8, 7, 6]],
    [{ pixels: [9, 8], width: 2, height: 1, channels: 1 }, [9, 8]],
    [{ pixels: [1, 2, 3, 4, 5], width: 1, height: 1, channels: 5 }, [1, 2, 3, 4, 5]],
  ];
  for (const [args, want] of cases) assert.deepEqual(await call('invert_pixels', args), { ok: want }, JSON.stringify(args));
});

test('invert_pixels refuses buffers that break the length rule, limits before length', async () => {
  const cases = [
    [{ pixels: [1, 2, 3], width: 0, height: 1, channels: 3 }, 'Image dimensions and channels must be non-zero'],
    [{ pixels: [1, 2, 3], width: 1, height: 1, channels: 0 }, 'Image dimensions and channels must be non-zero'],
    [{ pixels: [], width: 32769, height: 1, channels: 4 }, 'Image edge exceeds the 32768 pixel limit'],
    [{ pixels: [], width: 32768, height: 4578, channels: 4 }, 'Image exceeds the 150 megapixel limit'],
    [{ pixels: Array(15).fill(0), width: 2, height: 2, channels: 4 }, 'Buffer size mismatch: expected 16 bytes, got 15'],
    [{ pixels: Array(17).fill(0), width: 2, height: 2, channels: 4 }, 'Buffer size mismatch: expected 16 bytes, got 17'],
  ];
  for (const [args, err] of cases) assert.deepEqual(await call('invert_pixels', args), { err }, JSON.stringify(args));
});

test('invert_pixels arguments are read in table order before the body runs', async () => {
  assert.deepEqual(await call('invert_pixels', { height: 1, channels: 4 }),
    { err: 'invalid args `pixels` for command `invert_pixels`: command invert_pixels missing required key pixels' });
  for (const width of [1.5, -1]) {
    const r = await call('invert_pixels', { pixels: [1, 2, 3, 4], width, height: 1, channels: 4 });
    assert.match(r.err, /^invalid args `width` for command `invert_pixels`: /);
  }
});

test('read_image_bytes answers the whole file inside the granted folders', async () => {
  const dir = path.join(dh.home, 'bytes');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'photo.png');
  execFileSync('convert', ['-size', '300x200', 'gradient:', file]);
  const want = Array.from(execFileSync('cat', [file]));
  assert.deepEqual(await call('read_image_bytes', { path: file }), { ok: want });
  // Any file type, any size, even empty.
  writeFileSync(path.join(dir, 'empty.bin'), Buffer.alloc(0));
  assert.deepEqual(await call('read_image_bytes', { path: path.join(dir, 'empty.bin') }), { ok: [] });
  // A link into the home folder reads its target.
  symlinkSync(file, path.join(dir, 'link.png'));
  assert.deepEqual(await call('read_image_bytes', { path: path.join(dir, 'link.png') }), { ok: want });
});

test('read_image_bytes reports the scope check and read errors with the path as given', async () => {
  const outside = outsideDir();
  // A FIFO would block any read: the scope check must refuse before opening it.
  const fifo = path.join(outside, 'pipe.png');
  execFileSync('mkfifo', [fifo]);
  assert.deepEqual(await call('read_image_bytes', { path: fifo }), { err: `path outside allowed scope: ${realpathSync(fifo)}` });
  // A link inside the home folder that points outside is judged by its target.
  writeFileSync(path.join(outside, 'secret.png'), 'x');
  symlinkSync(path.join(outside, 'secret.png'), path.join(dh.home, 'escape.png'));
  assert.deepEqual(await call('read_image_bytes', { path: path.join(dh.home, 'escape.png') }),
    { err: `path outside allowed scope: ${realpathSync(path.join(outside, 'secret.png'))}` });
  const missing = path.join(dh.home, 'missing.png');
  assert.match((await call('read_image_bytes', { path: missing })).err, /^path canonicalize failed: /);
  mkdirSync(path.join(dh.home, 'adir'));
  const given = `${dh.home}/./adir`;
  assert.deepEqual(await call('read_image_bytes', { path: given }), { err: `Failed to read ${given}: Is a directory (os error 21)` });
});
