// Pyramid commands through the dev host: creation checks, the image-id store, tiles, metadata,
// histograms, files under the decode budget, and reads running beside creations and drops.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync, realpathSync, readFileSync, truncateSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir } from './lib/devhost.mjs';
import { encodePng, pngHeader, pngSignature } from './lib/png.mjs';

let dh;
before(() => { dh = new Devhost(); });
after(async () => { await dh.close(); });
// {ok} or {err}, without the request id.
const call = async (cmd, args) => { const { id, ...r } = await dh.call(cmd, args); return r; };

// --- fixtures -----------------------------------------------------------------------------------

// A real PNG of interleaved 8-bit pixels.
const pngFile = (w, h, ch, px) => encodePng(w, h, px, { channels: ch });
// Only the header: probes see the size, decoding finds nothing.
const headerOnlyPng = (w, h) => Buffer.concat([pngSignature, pngHeader(w, h, 4)]);

// R = x, G = y, B = x + y, A from both (all mod 256).
function pattern(w, h, ch) {
  const px = new Uint8Array(w * h * ch);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const i = (y * w + x) * ch;
    px[i] = x & 255; px[i + 1] = y & 255; px[i + 2] = (x + y) & 255;
    if (ch === 4) px[i + 3] = 255 - ((x * 7 + y * 3) & 127);
  }
  return px;
}
// The part of an image a tile shows, as RGBA.
function region(px, w, ch, x0, y0, tw, th) {
  const out = [];
  for (let y = 0; y < th; y++) for (let x = 0; x < tw; x++) {
    const i = ((y0 + y) * w + x0 + x) * ch;
    out.push(px[i], px[i + 1], px[i + 2], ch === 4 ? px[i + 3] : 255);
  }
  return out;
}
const create = (imageId, w, h, ch, tileSize, pixels = Array.from(pattern(w, h, ch))) =>
  call('create_pyramid_with_id_command', { imageId, pixels, width: w, height: h, channels: ch, tileSize });

// --- creation from pixels -----------------------------------------------------------------------

test('creation from pixels checks id, parameters, tile size, limits and length in that order', async () => {
  const cases = [
    [{ imageId: '', width: 0, height: 0, channels: 2, tileSize: 1, pixels: [] }, 'image_id is empty'],
    [{ width: 2, height: 2, channels: 2, tileSize: 128, pixels: Array(8).fill(0) }, 'Invalid parameters'],
    [{ width: 2, height: 2, channels: 5, tileSize: 128, pixels: Array(20).fill(0) }, 'Invalid parameters'],
    [{ width: 0, height: 2, channels: 4, tileSize: 128, pixels: [] }, 'Invalid parameters'],
    [{ width: 2, height: 0, channels: 4, tileSize: 128, pixels: [] }, 'Invalid parameters'],
    [{ width: 2, height: 2, channels: 4, tileSize: 127, pixels: Array(16).fill(0) }, 'Invalid parameters'],
    [{ width: 2, height: 2, channels: 4, tileSize: 2049, pixels: Array(16).fill(0) }, 'Invalid parameters'],
    [{ width: 32769, height: 1, channels: 4, tileSize: 127, pixels: [] }, 'Invalid parameters'],
    [{ width: 32769, height: 1, channels: 4, tileSize: 128, pixels: [] }, 'Image edge exceeds the 32768 pixel limit'],
    [{ width: 32768, height: 4578, channels: 3, tileSize: 128, pixels: [] }, 'Image exceeds the 150 megapixel limit'],
    [{ width: 2, height: 2, channels: 4, tileSize: 128, pixels: Array(15).fill(0) }, 'Buffer size mismatch: expected 16 bytes, got 15'],
    [{ width: 2, height: 2, channels: 3, tileSize: 128, pixels: Array(13).fill(0) }, 'Buffer size mismatch: expected 12 bytes, got 13'],
  ];
  for (const [args, err] of cases) {
    assert.deepEqual(await call('create_pyramid_with_id_command', { imageId: 'checks', ...args }), { err }, JSON.stringify(args));
    if ('imageId' in args) continue;
    assert.deepEqual(await call('create_pyramid_command', args), { err }, `default: ${JSON.stringify(args)}`);
  }
  assert.deepEqual(await call('get_pyramid_meta_with_id_command', { imageId: 'checks' }),
    { err: "No pyramid loaded for image_id 'checks'" });
  for (const tileSize of [128, 2048]) {
    assert.deepEqual(await create('edges', 3, 2, 4, tileSize),
      { ok: { original_width: 3, original_height: 2, tile_size: tileSize, num_levels: 1 } });
  }
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'edges' });
});

test('answers keep the record field order', async () => {
  const r = await call('create_pyramid_with_id_command',
    { imageId: 'order', pixels: Array(300 * 200 * 4).fill(7), width: 300, height: 200, channels: 4, tileSize: 128 });
  assert.deepEqual(Object.keys(r.ok), ['original_width', 'original_height', 'tile_size', 'num_levels']);
  const lm = await dh.invoke('get_level_meta_with_id_command', { imageId: 'order', level: 0 });
  assert.deepEqual(Object.keys(lm), ['level', 'width', 'height', 'cols', 'rows']);
  const hist = await dh.invoke('compute_pyramid_histogram_with_id_command', { imageId: 'order', downsample: 4 });
  assert.deepEqual(Object.keys(hist), ['r', 'g', 'b']);
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'order' });
});

test('levels, tiles and truncating halves through the commands', async () => {
  // R = 10 + (x & 1) + 2 (y & 1): each 2 x 2 block averages 11.5, which truncates to 11.
  const w = 256, h = 256;
  const px = new Array(w * h * 3).fill(0);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) px[(y * w + x) * 3] = 10 + (x & 1) + 2 * (y & 1);
  assert.deepEqual((await create('half', w, h, 3, 128, px)).ok.num_levels, 2);
  const tile = await dh.invoke('get_tile_with_id_command', { imageId: 'half', level: 1, col: 0, row: 0 });
  assert.equal(tile.length, 128 * 128 * 4);
  for (let i = 0; i < tile.length; i += 4) assert.deepEqual(tile.slice(i, i + 4), [11, 0, 0, 255]);
  assert.deepEqual(await dh.invoke('get_tile_with_id_command', { imageId: 'half', level: 0, col: 1, row: 1 }),
    region(px, w, 3, 128, 128, 128, 128));

  // 1 x 1000: 1000, 500, 250, 125 high, all one pixel wide.
  assert.equal((await create('tall', 1, 1000, 4, 128)).ok.num_levels, 4);
  const levels = [];
  for (let level = 0; level <= 4; level++) levels.push(await dh.invoke('get_level_meta_with_id_command', { imageId: 'tall', level }));
  assert.deepEqual(levels, [
    { level: 0, width: 1, height: 1000, cols: 1, rows: 8 },
    { level: 1, width: 1, height: 500, cols: 1, rows: 4 },
    { level: 2, width: 1, height: 250, cols: 1, rows: 2 },
    { level: 3, width: 1, height: 125, cols: 1, rows: 1 },
    { level: 0, width: 0, height: 0, cols: 0, rows: 0 },
  ]);
  // The last row of tiles is smaller: 1000 - 7 x 128 = 104 rows.
  assert.equal((await dh.invoke('get_tile_with_id_command', { imageId: 'tall', level: 0, col: 0, row: 7 })).length, 104 * 4);
  for (const [level, col, row] of [[0, 1, 0], [0, 0, 8], [4, 0, 0]]) {
    assert.deepEqual(await call('get_tile_with_id_command', { imageId: 'tall', level, col, row }), { ok: [] });
  }
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'half' });
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'tall' });
});

test('histogram answers 256 counts per channel; downsample 0 counts like 1', async () => {
  const w = 200, h = 2;
  await create('hist', w, h, 4, 128);
  const full = await dh.invoke('compute_pyramid_histogram_with_id_command', { imageId: 'hist', downsample: 1 });
  assert.deepEqual(await dh.invoke('compute_pyramid_histogram_with_id_command', { imageId: 'hist', downsample: 0 }), full);
  for (const band of ['r', 'g', 'b']) {
    assert.equal(full[band].length, 256);
    assert.equal(full[band].reduce((a, b) => a + b, 0), w * h);
  }
  assert.deepEqual([full.g[0], full.g[1], full.g[2]], [200, 200, 0]);
  // Step 3 restarts in each tile: red 128 is sampled (second tile's corner), 129 is not.
  const s3 = await dh.invoke('compute_pyramid_histogram_with_id_command', { imageId: 'hist', downsample: 3 });
  assert.deepEqual([s3.r[126], s3.r[127], s3.r[128], s3.r[129], s3.r[131]], [1, 0, 1, 0, 1]);
  assert.equal(s3.r.reduce((a, b) => a + b, 0), 43 + 24);
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'hist' });
});

test('the id-less commands act on "__default"', async () => {
  const px = Array.from(pattern(300, 200, 4));
  const meta = { original_width: 300, original_height: 200, tile_size: 128, num_levels: 3 };
  assert.deepEqual(await call('create_pyramid_command', { pixels: px, width: 300, height: 200, channels: 4, tileSize: 128 }), { ok: meta });
  assert.deepEqual(await dh.invoke('get_pyramid_meta_with_id_command', { imageId: '__default' }), meta);
  assert.deepEqual(await dh.invoke('get_pyramid_meta'), meta);
  assert.deepEqual(await dh.invoke('get_level_meta', { level: 1 }), await dh.invoke('get_level_meta_with_id_command', { imageId: '__default', level: 1 }));
  const tile = await dh.invoke('get_tile', { level: 0, col: 2, row: 1 });
  assert.deepEqual(tile, region(px, 300, 4, 256, 128, 44, 72));
  assert.deepEqual(await dh.invoke('get_tile_with_id_command', { imageId: '__default', level: 0, col: 2, row: 1 }), tile);
  assert.deepEqual(await dh.invoke('compute_pyramid_histogram_command', { downsample: 2 }),
    await dh.invoke('compute_pyramid_histogram_with_id_command', { imageId: '__default', downsample: 2 }));

  // Replacing under the same id: metadata describe the second pyramid.
  await create('__default', 129, 1, 3, 128);
  assert.deepEqual(await dh.invoke('get_pyramid_meta'), { original_width: 129, original_height: 1, tile_size: 128, num_levels: 2 });
  assert.deepEqual(await dh.invoke('get_level_meta', { level: 1 }), { level: 1, width: 65, height: 1, cols: 1, rows: 1 });

  assert.deepEqual(await call('drop_pyramid'), { ok: null });
  const gone = { err: "No pyramid loaded for image_id '__default'" };
  assert.deepEqual(await call('get_pyramid_meta'), gone);
  assert.deepEqual(await call('get_pyramid_meta_with_id_command', { imageId: '__default' }), gone);
  assert.deepEqual(await call('drop_pyramid'), { ok: null });
});

test('an id never created answers the no-pyramid sentence; dropping it succeeds', async () => {
  const err = "No pyramid loaded for image_id 'nope'";
  const calls = [
    ['get_tile_with_id_command', { level: 0, col: 0, row: 0 }],
    ['get_pyramid_meta_with_id_command', {}],
    ['get_level_meta_with_id_command', { level: 0 }],
    ['compute_pyramid_histogram_with_id_command', { downsample: 1 }],
  ];
  for (const [cmd, args] of calls) assert.deepEqual(await call(cmd, { imageId: 'nope', ...args }), { err }, cmd);
  assert.deepEqual(await call('drop_pyramid_with_id_command', { imageId: 'nope' }), { ok: null });
  // Ids are taken exactly as received.
  await create('Tab', 2, 2, 4, 128);
  assert.deepEqual(await call('get_pyramid_meta_with_id_command', { imageId: 'tab' }), { err: "No pyramid loaded for image_id 'tab'" });
  assert.deepEqual(await call('get_tile_with_id_command', { imageId: 'Tab', level: 0, col: 1, row: 0 }), { ok: [] });
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'Tab' });
});

// --- creation from a file -----------------------------------------------------------------------

test('creation from a path checks id, path and tile size before the scope', async () => {
  const outside = path.join(outsideDir(), 'x.png');
  writeFileSync(outside, pngFile(2, 2, 4, pattern(2, 2, 4)));
  const cases = [
    [{ imageId: '', filePath: '', tileSize: 1 }, 'image_id is empty'],
    [{ imageId: 'p', filePath: '', tileSize: 128 }, 'Invalid parameters'],
    [{ imageId: 'p', filePath: outside, tileSize: 127 }, 'Invalid parameters'],
    [{ imageId: 'p', filePath: outside, tileSize: 2049 }, 'Invalid parameters'],
    [{ imageId: 'p', filePath: outside, tileSize: 128 }, `path outside allowed scope: ${realpathSync(outside)}`],
  ];
  for (const [args, err] of cases) {
    assert.deepEqual(await call('create_pyramid_from_path_with_id_command', args), { err }, JSON.stringify(args));
  }
  const missing = path.join(dh.home, 'missing.png');
  const r = await call('create_pyramid_from_path_command', { filePath: missing, tileSize: 128 });
  assert.match(r.err, /^path canonicalize failed: /);
});

test('a PNG file builds its pyramid with the exact pixels', async () => {
  const dir = path.join(dh.home, 'pics');
  mkdirSync(dir, { recursive: true });
  const w = 530, h = 260;
  const px = pattern(w, h, 4);
  writeFileSync(path.join(dir, 'big.png'), pngFile(w, h, 4, px));
  const meta = await dh.invoke('create_pyramid_from_path_with_id_command',
    { imageId: 'file', filePath: path.join(dir, 'big.png'), tileSize: 256 });
  assert.deepEqual(meta, { original_width: w, original_height: h, tile_size: 256, num_levels: 3 });
  assert.deepEqual(await dh.invoke('get_tile_with_id_command', { imageId: 'file', level: 0, col: 2, row: 1 }),
    region(px, w, 4, 512, 256, 18, 4));
  assert.deepEqual(await dh.invoke('get_level_meta_with_id_command', { imageId: 'file', level: 2 }),
    { level: 2, width: 133, height: 65, cols: 1, rows: 1 });
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'file' });
});

test('a JPEG file decodes close to ImageMagick and keeps its size', async () => {
  const dir = path.join(dh.home, 'jpeg');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'photo.jpg');
  execFileSync('convert', ['-size', '700x300', 'gradient:red-blue', '-quality', '95', file]);
  const meta = await dh.invoke('create_pyramid_from_path_command', { filePath: file, tileSize: 512 });
  assert.deepEqual(meta, { original_width: 700, original_height: 300, tile_size: 512, num_levels: 2 });
  const peer = execFileSync('convert', [file, '-crop', '512x300+0+0', 'rgba:-']);
  const tile = await dh.invoke('get_tile', { level: 0, col: 0, row: 0 });
  assert.equal(tile.length, peer.length);
  let sum = 0;
  for (let i = 0; i < tile.length; i++) sum += Math.abs(tile[i] - peer[i]);
  assert.ok(sum / tile.length < 1.5, `mean difference ${sum / tile.length}`);
  await dh.invoke('drop_pyramid');
});

test('a refused file leaves the id and the store as they were', async () => {
  const dir = path.join(dh.home, 'refused');
  mkdirSync(dir, { recursive: true });
  await create('keep', 300, 200, 4, 128);
  const before = await dh.invoke('get_pyramid_meta_with_id_command', { imageId: 'keep' });
  const files = {
    'huge.png': [headerOnlyPng(32768, 4578), '32768x4578 (150 MP) exceeds the limit of 150 MP'],
    'wide.png': [headerOnlyPng(32769, 1), '32769x1 exceeds the edge limit of 32768 pixels'],
    'cut.png': [headerOnlyPng(64, 64), 'the image data could not be decoded'],
    'text.jpg': [Buffer.from('not an image'), 'the file is not an image this decoder reads'],
  };
  for (const [name, [bytes]] of Object.entries(files)) writeFileSync(path.join(dir, name), bytes);
  // A path with "." in it: the sentence names the canonical path the engine was given, and why.
  for (const [name, [, reason]] of Object.entries(files)) {
    const given = `${dir}/./${name}`;
    assert.deepEqual(await call('create_pyramid_from_path_with_id_command', { imageId: 'keep', filePath: given, tileSize: 128 }),
      { err: `Pyramid creation from path failed: ${realpathSync(path.join(dir, name))} (${reason})` }, name);
  }
  // Standard error is a separate pipe: its lines may arrive after the answers.
  for (const line of [
    '[quill_image_io] Image exceeds decode budget: 32768x4578 (150 MP, max 150 MP)\n',
    '[quill_image_io] Image exceeds decode budget: 32769x1 (0 MP, max 150 MP)\n',
    `[quill_image_io] Failed to load image: ${realpathSync(path.join(dir, 'cut.png'))}\n`,
    `[quill_image_io] Failed to read image header: ${realpathSync(path.join(dir, 'text.jpg'))}\n`,
  ]) {
    for (let waited = 0; !dh.stderr.includes(line) && waited < 5000; waited += 20) await new Promise((r) => setTimeout(r, 20));
    assert.ok(dh.stderr.includes(line), line);
  }
  assert.deepEqual(await dh.invoke('get_pyramid_meta_with_id_command', { imageId: 'keep' }), before);
  assert.equal((await create('another', 2, 2, 4, 128)).ok.num_levels, 1);
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'keep' });
  await dh.invoke('drop_pyramid_with_id_command', { imageId: 'another' });
});

// --- memory ---------------------------------------------------------------------------------------

test('files above their format\'s size cap are refused before anything is read', async () => {
  // Under an address-space limit below the files' size: reading one whole would fail, not answer.
  const host = new Devhost({ addressSpaceBytes: 1.5 * 2 ** 30 });
  try {
    const dir = path.join(host.home, 'sparse');
    mkdirSync(dir, { recursive: true });
    const small = path.join(dir, 'small.jpg');
    execFileSync('convert', ['-size', '64x64', 'gradient:red-blue', small]);
    // A valid start (the JPEG's start marker and first segment, the PNG's signature and IHDR), then
    // 3 GiB of nothing, sparse on disk.
    const heads = {
      'big.jpg': [readFileSync(small).subarray(0, 20), '1 GiB limit for JPEG files', 'max 1 GiB for a JPEG file'],
      'big.png': [pngFile(64, 64, 4, pattern(64, 64, 4)).subarray(0, 33), '1536 MiB limit for PNG files', 'max 1536 MiB for a PNG file'],
    };
    const size = 3 * 2 ** 30;
    for (const [name, [head, cap, line]] of Object.entries(heads)) {
      const file = path.join(dir, name);
      writeFileSync(file, head);
      truncateSync(file, size);
      const err = `Pyramid creation from path failed: ${realpathSync(file)} (the file's ${size} bytes exceed the ${cap})`;
      const { id: _a, ...plain } = await host.call('create_pyramid_from_path_command', { filePath: file, tileSize: 256 });
      assert.deepEqual(plain, { err }, name);
      const { id: _b, ...withId } = await host.call('create_pyramid_from_path_with_id_command', { imageId: 'big', filePath: file, tileSize: 256 });
      assert.deepEqual(withId, { err }, name);
      const want = `[quill_image_io] File exceeds decode budget: ${realpathSync(file)} (${size} bytes, ${line})\n`;
      for (let waited = 0; !host.stderr.includes(want) && waited < 5000; waited += 20) await new Promise((r) => setTimeout(r, 20));
      assert.ok(host.stderr.includes(want), want);
    }
    const { id: _c, ...none } = await host.call('get_pyramid_meta_with_id_command', { imageId: 'big' });
    assert.deepEqual(none, { err: "No pyramid loaded for image_id 'big'" });
  } finally {
    await host.close();
  }
});

test('pyramids take their decode and levels from the memory budget until dropped or replaced', async () => {
  const host = new Devhost({ extraArgs: ['--memory-limit', String(50 * 2 ** 20)] });
  try {
    // 2000 x 2000: about 21 MB of tiles over 4 levels, so two fit in 50 MiB and a third does not.
    const file = path.join(host.home, 'big.png');
    writeFileSync(file, encodePng(2000, 2000, new Uint8Array(2000 * 2000 * 3).fill(90)));
    const create = async (imageId) => {
      const { id, ...r } = await host.call('create_pyramid_from_path_with_id_command', { imageId, filePath: file, tileSize: 256 });
      return r;
    };
    const drop = (imageId) => host.invoke('drop_pyramid_with_id_command', { imageId });
    const shown = realpathSync(file).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const refusal = new RegExp(`^Pyramid creation from path failed: ${shown} \\(decoded images may hold at most 50 MiB of memory at once; ` +
      'this needs \\d+ bytes more, with \\d+ bytes in use\\)$');
    const fits = { ok: { original_width: 2000, original_height: 2000, tile_size: 256, num_levels: 4 } };

    // Six at once: each is reserved before it allocates, so two are built and four refused.
    const ids = ['m0', 'm1', 'm2', 'm3', 'm4', 'm5'];
    const six = await Promise.all(ids.map(create));
    const built = ids.filter((_, i) => 'ok' in six[i]);
    assert.equal(built.length, 2, JSON.stringify(six.map((r) => r.err ?? 'ok')));
    for (const r of six) if ('err' in r) assert.match(r.err, refusal);
    for (const id of ids.filter((i) => !built.includes(i))) {
      assert.deepEqual(await host.call('get_pyramid_meta_with_id_command', { imageId: id }).then(({ id: _, ...r }) => r),
        { err: `No pyramid loaded for image_id '${id}'` });
    }
    assert.match((await create('third')).err, refusal);
    // Dropping one gives its share back.
    await drop(built[0]);
    assert.deepEqual(await create('third'), fits);
    for (const id of [built[1], 'third']) await drop(id);

    // A replaced pyramid's share goes back with it.
    assert.deepEqual(await create('a'), fits);
    assert.deepEqual(await create('a'), fits);
    assert.deepEqual(await create('b'), fits);
    assert.match((await create('c')).err, refusal);
    await drop('a');
    assert.deepEqual(await create('c'), fits);

    // A build from pixels is reserved the same way.
    const fromPixels = async () => {
      const { id, ...r } = await host.call('create_pyramid_with_id_command',
        { imageId: 'px', pixels: Array(800 * 800 * 4).fill(7), width: 800, height: 800, channels: 4, tileSize: 256 });
      return r;
    };
    assert.match((await fromPixels()).err,
      /^Pyramid creation failed \(decoded images may hold at most 50 MiB of memory at once; this needs \d+ bytes more, with \d+ bytes in use\)$/);
    await drop('b');
    assert.deepEqual(await fromPixels(), { ok: { original_width: 800, original_height: 800, tile_size: 256, num_levels: 3 } });
  } finally {
    await host.close();
  }
});

// --- concurrency ----------------------------------------------------------------------------------

test('tile reads keep answering while other ids are built and dropped', async () => {
  const w = 600, h = 400;
  const px = pattern(w, h, 4);
  await create('steady', w, h, 4, 128);
  const want = region(px, w, 4, 128, 128, 128, 128);
  const dir = path.join(dh.home, 'busy');
  mkdirSync(dir, { recursive: true });
  const big = path.join(dir, 'big.png');
  writeFileSync(big, pngFile(2400, 1600, 4, pattern(2400, 1600, 4)));

  const pending = [];
  for (let i = 0; i < 6; i++) {
    pending.push(call('create_pyramid_from_path_with_id_command', { imageId: `busy${i % 2}`, filePath: big, tileSize: 256 }));
    pending.push(call('compute_pyramid_histogram_with_id_command', { imageId: 'steady', downsample: 1 }));
    for (let k = 0; k < 10; k++) {
      pending.push(call('get_tile_with_id_command', { imageId: 'steady', level: 0, col: 1, row: 1 })
        .then((r) => assert.deepEqual(r, { ok: want })));
      pending.push(call('get_tile_with_id_command', { imageId: `busy${k % 2}`, level: 1, col: 0, row: 0 })
        .then((r) => assert.ok(Array.isArray(r.ok) ? r.ok.length === 256 * 256 * 4 : /^No pyramid loaded/.test(r.err))));
      pending.push(call('drop_pyramid_with_id_command', { imageId: `busy${(k + 1) % 2}` }));
    }
  }
  const results = await Promise.all(pending);
  for (const r of results) if (r && 'err' in r) assert.match(r.err, /^No pyramid loaded/);
  assert.deepEqual(await dh.invoke('get_tile_with_id_command', { imageId: 'steady', level: 0, col: 1, row: 1 }), want);
  for (const id of ['steady', 'busy0', 'busy1']) await dh.invoke('drop_pyramid_with_id_command', { imageId: id });
});
