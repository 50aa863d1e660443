// PSD documents through the dev host, against ag-psd (fixtures and read-back) and ImageMagick.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Devhost, outsideDir } from './lib/devhost.mjs';
import { image, readPsd, writePsdBuffer } from '../psd/agpsd.mjs';

let dh;
before(() => { dh = new Devhost(); });
after(async () => { await dh.close(); });

const errOf = async (cmd, args) => (await dh.call(cmd, args)).err;

const bottomPixels = image(4, 3, (x, y) => [x * 10, y * 20, 5, x === 3 ? 0 : 255]);
const multiplyPixels = image(2, 2, (x) => [200, 100, 50, x === 0 ? 0 : 255]);
const hiddenPixels = image(2, 1, () => [1, 2, 3, 128]);

function writeFixture(name, psd, options) {
  const file = path.join(dh.home, name);
  writeFileSync(file, writePsdBuffer(psd, options));
  return file;
}

function layeredFixture(name, options) {
  return writeFixture(name, {
    width: 4,
    height: 3,
    children: [
      { name: 'Bottom ü', left: 0, top: 0, imageData: bottomPixels },
      {
        name: 'Grp',
        opacity: 0.5,
        children: [
          { name: 'Mul', blendMode: 'multiply', left: 0, top: 0, imageData: multiplyPixels },
          { name: 'Hid', hidden: true, left: 1, top: 1, imageData: hiddenPixels },
        ],
      },
    ],
  }, options);
}

const layerInfo = (layerKey, name, left, top, width, height, opacity, hidden, isGroup) =>
  ({ layerKey, name, left, top, width, height, opacity, hidden, isGroup });

test('an ag-psd document lists its layers in pre-order and answers exact pixels', async () => {
  for (const psb of [false, true]) {
    const file = layeredFixture(psb ? 'layered.psb' : 'layered.psd', { psb });
    const meta = await dh.invoke('psd_meta_command', { imageId: 'doc', path: file });
    assert.deepEqual(meta, {
      width: 4,
      height: 3,
      layerCount: 4,
      layers: [
        layerInfo('L0', 'Bottom ü', 0, 0, 4, 3, 1, false, false),
        layerInfo('L1', 'Grp', 0, 0, 0, 0, 128 / 255, false, true),
        layerInfo('L2', 'Mul', 0, 0, 2, 2, 1, false, false),
        layerInfo('L3', 'Hid', 1, 1, 2, 1, 1, true, false),
      ],
    });
    assert.deepEqual(Object.keys(meta), ['width', 'height', 'layerCount', 'layers']);
    assert.deepEqual(Object.keys(meta.layers[0]), Object.keys(layerInfo()));

    for (const [key, img] of [['L0', bottomPixels], ['L2', multiplyPixels], ['L3', hiddenPixels]]) {
      const [bytes, w, h] = await dh.invoke('psd_layer_pixels_command', { imageId: 'doc', layerKey: key });
      assert.deepEqual([w, h], [img.width, img.height]);
      assert.deepEqual(bytes, Array.from(img.data), `${key} of ${file}`);  // zero-alpha colours included
    }
  }
});

test('layer keys, groups and the store answer their sentences', async () => {
  await dh.invoke('psd_meta_command', { imageId: 'keys', path: layeredFixture('keys.psd') });
  const cases = [
    [{ imageId: 'keys', layerKey: 'L1' }, "Layer 'L1' has no pixel data (group/empty)"],
    [{ imageId: 'keys', layerKey: 'L4' }, 'Layer index 4 out of range (4 layers)'],
    [{ imageId: 'keys', layerKey: '5' }, "Invalid layer_key '5'"],
    [{ imageId: 'keys', layerKey: 'Lx' }, "Invalid layer_key 'Lx'"],
    [{ imageId: 'keys', layerKey: 'L99999999999999999999999' }, "Invalid layer_key 'L99999999999999999999999'"],
    [{ imageId: 'keys', layerKey: '' }, 'image_id or layer_key is empty'],
    [{ imageId: 'other', layerKey: 'L0' }, "No PSD loaded for image_id 'other'"],
  ];
  for (const [args, err] of cases) assert.equal(await errOf('psd_layer_pixels_command', args), err);
  // One blank passes the handler's emptiness check and fails in the body.
  assert.equal(await errOf('psd_layer_pixels_command', { imageId: 'keys', layerKey: ' ' }), "Invalid layer_key ' '");

  // A second open under the same id replaces the first; a failed one keeps it.
  const single = writeFixture('single.psd', { width: 2, height: 2, children: [{ name: 'only', left: 0, top: 0, imageData: image(2, 2, () => [9, 9, 9, 255]) }] });
  assert.equal((await dh.invoke('psd_meta_command', { imageId: 'keys', path: single })).layerCount, 1);
  const png = path.join(dh.home, 'not.png');
  execFileSync('convert', ['-size', '2x2', 'xc:red', png]);
  assert.equal(await errOf('psd_meta_command', { imageId: 'keys', path: png }), 'Not a PSD file (missing 8BPS signature)');
  assert.deepEqual((await dh.invoke('psd_layer_pixels_command', { imageId: 'keys', layerKey: 'L0' })).slice(1), [2, 2]);

  assert.equal(await dh.invoke('psd_drop_command', { imageId: 'keys' }), null);
  assert.equal(await dh.invoke('psd_drop_command', { imageId: 'never-stored' }), null);
  assert.equal(await errOf('psd_layer_pixels_command', { imageId: 'keys', layerKey: 'L0' }), "No PSD loaded for image_id 'keys'");
});

test('opening refuses what is not a readable PSD', async () => {
  const good = readFileSync(layeredFixture('whole.psd'));
  const truncated = path.join(dh.home, 'truncated.psd');
  writeFileSync(truncated, good.subarray(0, 100));
  const tiny = path.join(dh.home, 'tiny.psd');
  writeFileSync(tiny, '8BP');
  const outside = path.join(outsideDir(), 'x.psd');
  writeFileSync(outside, good);

  assert.match(await errOf('psd_meta_command', { imageId: 'bad', path: truncated }), /^PSD parse failed: unexpected end of data in /);
  assert.equal(await errOf('psd_meta_command', { imageId: 'bad', path: tiny }), 'Not a PSD file (missing 8BPS signature)');
  assert.equal(await errOf('psd_meta_command', { imageId: '', path: truncated }), 'image_id is empty');
  assert.match((await errOf('psd_meta_command', { imageId: 'bad', path: outside })), /^path outside allowed scope: /);
  assert.match((await errOf('psd_meta_command', { imageId: 'bad', path: path.join(dh.home, 'missing.psd') })), /^path canonicalize failed: /);
  const folder = path.join(dh.home, 'folder.psd');
  mkdirSync(folder);
  assert.match((await errOf('psd_meta_command', { imageId: 'bad', path: folder })), /^Failed to read PSD .*folder\.psd: /);
  assert.equal(await errOf('psd_layer_pixels_command', { imageId: 'bad', layerKey: 'L0' }), "No PSD loaded for image_id 'bad'");

  // ag-psd always writes at least one layer; our writer writes none when asked.
  const empty = path.join(dh.home, 'empty.psd');
  await dh.invoke('psd_save_command', { path: empty, width: 3, height: 2, layers: [] });
  assert.deepEqual(readPsd(readFileSync(empty), { useImageData: true }).children, []);
  assert.deepEqual(await dh.invoke('psd_meta_command', { imageId: 'empty', path: empty }), { width: 3, height: 2, layerCount: 0, layers: [] });
});

test('ImageMagick-written grayscale, CMYK and 16-bit ZIP documents are read', async () => {
  const dir = dh.home;
  execFileSync('convert', ['-size', '3x2', 'xc:rgba(10,200,30,0.5)', `PNG32:${path.join(dir, 'layer.png')}`]);
  const variants = [
    [['-depth', '16', '-compress', 'zip'], [10, 200, 30, 127]],
    [['-colorspace', 'gray'], null],
    [['-colorspace', 'cmyk', '-depth', '16'], [10, 200, 30, 127]],
  ];
  for (const [opts, expected] of variants) {
    const file = path.join(dir, `im-${opts.join('')}.psd`);
    execFileSync('convert', [path.join(dir, 'layer.png'), path.join(dir, 'layer.png'), ...opts, file]);
    const meta = await dh.invoke('psd_meta_command', { imageId: 'im', path: file });
    assert.equal(meta.layerCount, 1, opts.join(' '));
    const [bytes, w, h] = await dh.invoke('psd_layer_pixels_command', { imageId: 'im', layerKey: 'L0' });
    assert.deepEqual([w, h], [3, 2]);
    const px = bytes.slice(0, 4);
    if (expected) assert.deepEqual(px, expected, opts.join(' '));
    else assert.ok(px[0] === px[1] && px[1] === px[2] && px[3] === 127, `${opts.join(' ')}: ${px}`);
  }
});

const flat = (w, h, f) => Array.from(image(w, h, f).data);

function saveTree() {
  return [
    { name: 'Bottom ü', bounds: { left: 0, top: 0, width: 4, height: 3 }, pixels: flat(4, 3, (x, y) => [x * 10, y * 20, 5, x === 3 ? 0 : 255]) },
    {
      name: 'Grp ✓',
      opacity: 0.5,
      blendMode: 'screen',
      children: [
        { name: 'Mul', blendMode: 'multiply', bounds: { left: 0, top: 0, width: 2, height: 2 }, pixels: flat(2, 2, () => [200, 100, 50, 255]) },
        { name: 'Hid', hidden: true, bounds: { left: 1, top: 1, width: 2, height: 1 }, pixels: flat(2, 1, () => [1, 2, 3, 128]) },
      ],
    },
    { name: 'Capital', blendMode: 'Multiply', opacity: 7, bounds: { left: 2, top: 1, width: 1, height: 1 }, pixels: [9, 9, 9, 255] },
    { bounds: { left: 1, top: 1, width: 2, height: 2 } },
  ];
}

test('a saved document reads back in ag-psd, in our reader and in ImageMagick', async () => {
  const out = path.join(dh.home, 'saved', 'deeper', 'doc.psd');
  const tree = saveTree();
  assert.equal(await dh.invoke('psd_save_command', { path: out, width: 4, height: 3, layers: tree }), out);

  const psd = readPsd(readFileSync(out), { useImageData: true });
  assert.deepEqual([psd.width, psd.height], [4, 3]);
  const shape = (l) => ({
    name: l.name, opacity: l.opacity, blendMode: l.blendMode, hidden: l.hidden,
    rect: [l.left, l.top, l.right, l.bottom], data: l.imageData ? Array.from(l.imageData.data) : undefined,
    ...(l.children ? { children: l.children.map(shape) } : {}),
  });
  assert.deepEqual(psd.children.map(shape), [
    { name: 'Bottom ü', opacity: 1, blendMode: 'normal', hidden: false, rect: [0, 0, 4, 3], data: tree[0].pixels },
    {
      name: 'Grp ✓', opacity: 128 / 255, blendMode: 'screen', hidden: false, rect: [0, 0, 0, 0], data: undefined,
      children: [
        { name: 'Mul', opacity: 1, blendMode: 'multiply', hidden: false, rect: [0, 0, 2, 2], data: tree[1].children[0].pixels },
        { name: 'Hid', opacity: 1, blendMode: 'normal', hidden: true, rect: [1, 1, 3, 2], data: tree[1].children[1].pixels },
      ],
    },
    { name: 'Capital', opacity: 1, blendMode: 'normal', hidden: false, rect: [2, 1, 3, 2], data: [9, 9, 9, 255] },
    { name: '', opacity: 1, blendMode: 'normal', hidden: false, rect: [1, 1, 1, 1], data: undefined },
  ]);

  const meta = await dh.invoke('psd_meta_command', { imageId: 'saved', path: out });
  assert.deepEqual(meta.layers.map((l) => [l.name, l.isGroup, l.hidden]), [
    ['Bottom ü', false, false], ['Grp ✓', true, false], ['Mul', false, false], ['Hid', false, true], ['Capital', false, false], ['', false, false],
  ]);

  // The composite: the screen group at half strength over the bottom layer; the hidden layer
  // does not show; the transparent column stays transparent.
  const rgba = execFileSync('convert', [`${out}[0]`, '-depth', '8', 'rgba:-']);
  const px = (x, y) => Array.from(rgba.subarray((y * 4 + x) * 4, (y * 4 + x) * 4 + 4));
  assert.deepEqual(px(0, 0), [100, 50, 30, 255]);
  assert.deepEqual(px(2, 1), [9, 9, 9, 255]);
  assert.deepEqual(px(2, 2), [20, 40, 5, 255]);
  assert.equal(px(3, 0)[3], 0);
  assert.match(execFileSync('identify', [out]).toString(), /PSD 4x3/);
});

test('saving refuses bad documents with the sentences, before writing anything', async () => {
  const dir = path.join(dh.home, 'refused');
  const out = path.join(dir, 'x.psd');
  const px = (w, h) => new Array(w * h * 4).fill(0);
  const nest = (levels) => {
    const top = { name: 'top' };
    let cur = top;
    for (let i = 0; i < levels; i++) { cur.children = [{ name: `n${i}` }]; cur = cur.children[0]; }
    return [top];
  };
  const cases = [
    [{ path: '', width: 1, height: 1, layers: [] }, 'path is empty'],
    [{ path: out, width: 0, height: 5, layers: nest(40) }, 'PSD document must have non-zero dimensions'],
    [{ path: out, width: 30001, height: 5, layers: [] }, 'PSD document 30001×5 is too large: a PSD file allows at most 30000 pixels a side'],
    [{ path: out, width: 4, height: 4, layers: [{ name: 'a', bounds: { left: 0, top: 0, width: 2, height: 2 }, pixels: px(2, 2).slice(1) }] },
      "Layer 'a' pixel buffer mismatch: bounds 2×2 expect 16 bytes, got 15"],
    [{ path: out, width: 4, height: 4, layers: [{ pixels: [] }] }, "Layer '<unnamed>' has zero dimensions — export it with a non-empty bounds"],
    [{ path: out, width: 4, height: 4, layers: [{ name: 'big', bounds: { left: 0, top: 0, width: 8192, height: 8193 }, pixels: [] }] },
      "Layer 'big' too large: 268468224 bytes exceeds 256 MiB limit"],
    [{ path: out, width: 4, height: 4, layers: nest(33) }, 'Layer tree too deep (>32 levels) — refusing to write a likely-corrupt document'],
  ];
  for (const [args, err] of cases) assert.equal(await errOf('psd_save_command', args), err, err);
  assert.equal(existsSync(dir), false);

  const argErrors = [
    [{ path: out, width: 4, height: 4, layers: [{ bounds: { left: 0, left: 1 } }] }, /^invalid args `layers` for command `psd_save_command`: field `bounds`: missing field `top`$/],
    [{ path: out, width: 4, height: 4, layers: [{ bounds: { left: 0, top: 0, width: 1, height: 1 }, pixels: 'AAAA' }] },
      /^invalid args `layers` for command `psd_save_command`: field `pixels`: invalid type: string "AAAA", expected a sequence$/],
    [{ path: out, width: -1, height: 4, layers: [] }, /^invalid args `width` for command `psd_save_command`: /],
    [{ path: out, width: 4, height: 4 }, /^invalid args `layers` for command `psd_save_command`: command psd_save_command missing required key layers$/],
  ];
  for (const [args, re] of argErrors) assert.match(await errOf('psd_save_command', args), re);
  const duplicate = '{"id":9001,"cmd":"psd_save_command","args":{"path":"' + out + '","width":4,"height":4,"layers":[{"bounds":{"left":0,"left":0,"top":0,"width":1,"height":1}}]}}';
  const reply = await new Promise((resolve) => { dh.waiting.set(9001, resolve); dh.proc.stdin.write(duplicate + '\n'); });
  assert.equal(reply.err, 'invalid args `layers` for command `psd_save_command`: field `bounds`: duplicate field `left`');

  assert.match((await errOf('psd_save_command', { path: path.join(outsideDir(), 'x.psd'), width: 1, height: 1, layers: [] })),
    /^write path outside allowed scope: /);
  assert.equal(await dh.invoke('psd_save_command', { path: out, width: 4, height: 4, layers: nest(32) }), out);
});

test('saving over an existing PSD replaces it through a temporary file', async () => {
  const dir = path.join(dh.home, 'replace');
  mkdirSync(dir, { recursive: true });
  const out = path.join(dir, 'doc.psd');
  writeFileSync(out, 'old contents');
  const layers = [{ name: 'one', bounds: { left: 0, top: 0, width: 1, height: 1 }, pixels: [1, 2, 3, 4] }];
  assert.equal(await dh.invoke('psd_save_command', { path: out, width: 1, height: 1, layers }), out);
  assert.deepEqual(Array.from(readPsd(readFileSync(out), { useImageData: true }).children[0].imageData.data), [1, 2, 3, 4]);
  assert.deepEqual(readdirSync(dir), ['doc.psd']);
});

// A PSD written byte by byte (ag-psd writes neither of these): `depth` bits per channel in colour
// `mode`, each layer's channels stored raw, and a raw composite of zeros.
function psdBytes({ width, height, depth, mode, channels, layers }) {
  const parts = [];
  const u8 = (v) => parts.push(Buffer.from([v]));
  const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); parts.push(b); };
  const i16 = (v) => { const b = Buffer.alloc(2); b.writeInt16BE(v); parts.push(b); };
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); parts.push(b); };
  const i32 = (v) => { const b = Buffer.alloc(4); b.writeInt32BE(v); parts.push(b); };
  const text = (s) => parts.push(Buffer.from(s, 'latin1'));
  const rowBytes = (w) => (depth === 1 ? Math.ceil(w / 8) : w * (depth / 8));
  const take = (f) => { const start = parts.length; f(); return Buffer.concat(parts.splice(start)); };

  const info = take(() => {
    i16(layers.length);
    for (const l of layers) {
      i32(l.top); i32(l.left); i32(l.bottom); i32(l.right);
      u16(l.channels.length);
      for (const c of l.channels) { i16(c.id); u32(2 + c.data.length); }
      text('8BIMnorm'); u8(255); u8(0); u8(8); u8(0);
      const name = Buffer.from(l.name, 'latin1');
      const padded = Math.ceil((name.length + 1) / 4) * 4;
      u32(8 + padded); u32(0); u32(0);
      u8(name.length); parts.push(name, Buffer.alloc(padded - 1 - name.length));
    }
    for (const l of layers) for (const c of l.channels) { u16(0); parts.push(c.data); }
    if (parts.reduce((n, p) => n + p.length, 0) % 2) u8(0);
  });
  return take(() => {
    text('8BPS'); u16(1); parts.push(Buffer.alloc(6)); u16(channels); u32(height); u32(width); u16(depth); u16(mode);
    u32(0); u32(0);
    u32(4 + info.length + 4); u32(info.length); parts.push(info); u32(0);
    u16(0); parts.push(Buffer.alloc(rowBytes(width) * height * channels));
  });
}

const floats = (values) => { const b = Buffer.alloc(values.length * 4); values.forEach((v, i) => b.writeFloatBE(v, i * 4)); return b; };
const toByte = (f) => (f > 0 ? Math.round(Math.min(f, 1) * 255) : 0);  // NaN and negatives give 0

test('32-bit float and 1-bit bitmap documents open with the layers ag-psd reads', async () => {
  const red = [-0.5, 0, 0.1, 0.25, 0.3, 0.6, 0.9, 1, 1.5, 0.01, 0.99, 0.33, 0.66, NaN, 0.2, 2];
  const float = psdBytes({
    width: 6, height: 5, depth: 32, mode: 3, channels: 3,
    layers: [
      { name: 'float', top: 1, left: 2, bottom: 5, right: 6, channels: [
        { id: -1, data: floats(red.map(() => 0.7)) },
        { id: 0, data: floats(red) },
        { id: 1, data: floats([...red].reverse()) },
        { id: 2, data: floats(red.map(() => 0.4)) },
      ] },
      { name: 'second', top: 0, left: 0, bottom: 1, right: 2, channels: [0, 1, 2].map((id) => ({ id, data: floats([1, 0]) })) },
    ],
  });
  // Bitmap documents have no layers as Photoshop writes them; one with a layer is read too.
  const bitmap = (layers) => psdBytes({ width: 10, height: 2, depth: 1, mode: 0, channels: 1, layers });
  const ink = { name: 'ink', top: 0, left: 0, bottom: 2, right: 10, channels: [{ id: 0, data: Buffer.from([0xa0, 0x7f, 0x01, 0xc0]) }] };

  for (const [name, bytes, peerOptions] of [
    ['float.psd', float, { useImageData: true, skipCompositeImageData: true }],
    ['bitmap.psd', bitmap([]), { useImageData: true }],
    ['bitmap-layer.psd', bitmap([ink]), { skipLayerImageData: true, skipCompositeImageData: true }],
  ]) {
    const file = path.join(dh.home, name);
    writeFileSync(file, bytes);
    const peer = readPsd(Buffer.from(bytes), peerOptions);  // ag-psd swaps float bytes in place
    const meta = await dh.invoke('psd_meta_command', { imageId: name, path: file });
    assert.deepEqual([meta.width, meta.height], [peer.width, peer.height], name);
    assert.deepEqual(
      meta.layers.map(({ name: n, left, top, width, height }) => ({ name: n, left, top, width, height })),
      (peer.children ?? []).map((l) => ({ name: l.name, left: l.left, top: l.top, width: l.right - l.left, height: l.bottom - l.top })),
      name,
    );
  }

  // Float samples: clamped to 0..1, then 8 bits, as ag-psd's own float values give them.
  const peerFloat = readPsd(Buffer.from(float), { useImageData: true, skipCompositeImageData: true }).children[0].imageData.data;
  const [px, w, h] = await dh.invoke('psd_layer_pixels_command', { imageId: 'float.psd', layerKey: 'L0' });
  assert.deepEqual([w, h], [4, 4]);
  assert.deepEqual(px, Array.from(peerFloat, toByte));
  assert.deepEqual(px.filter((_, i) => i % 4 === 0), red.map((v) => toByte(Math.fround(v))));

  const [bw] = await dh.invoke('psd_layer_pixels_command', { imageId: 'bitmap-layer.psd', layerKey: 'L0' });
  const rows = '#.#......#' + '.......###';
  assert.deepEqual(bw, [...rows].flatMap((c) => (c === '#' ? [0, 0, 0, 255] : [255, 255, 255, 255])));
  for (const id of ['float.psd', 'bitmap.psd', 'bitmap-layer.psd']) await dh.invoke('psd_drop_command', { imageId: id });
});
