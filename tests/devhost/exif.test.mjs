// read_exif_command and read_raw_exif_command: real-camera JPEGs against exiftool, corrupt files,
// containers and the read errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir, repoRoot } from './lib/devhost.mjs';

process.env.TZ = 'UTC';

const goexif = '/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif';
const NULLS = { camera: null, lens: null, iso: null, aperture: null, shutter: null, focal_length: null, taken_at: null, width: null, height: null };

let dh;
let dir;
before(() => {
  dh = new Devhost();
  dir = path.join(dh.home, 'photos');
  mkdirSync(dir);
});
after(async () => {
  await dh.close();
});

// The TIFF block of the first APP1 "Exif" segment, for files exiftool refuses as JPEG because they
// end right after their EXIF segment.
function exifBlock(bytes) {
  for (let p = 2; p + 4 <= bytes.length && bytes[p] === 0xff; ) {
    const len = bytes.readUInt16BE(p + 2);
    if (bytes[p + 1] === 0xe1 && bytes.subarray(p + 4, p + 10).equals(Buffer.from('Exif\0\0', 'latin1'))) return bytes.subarray(p + 10, p + 2 + len);
    p += 2 + len;
  }
  return null;
}

const PEER_TAGS = ['IFD0:Make', 'IFD0:Model', 'ExifIFD:LensModel', 'ExifIFD:ISO', 'ExifIFD:ISOSpeed', 'ExifIFD:FNumber',
  'ExifIFD:ExposureTime', 'ExifIFD:FocalLength', 'ExifIFD:DateTimeOriginal'];

function exiftool(files) {
  // Numbers as stored (a '#' per tag), but the exposure time in exiftool's own text.
  const tags = PEER_TAGS.map((t) => (t === 'ExifIFD:ExposureTime' ? `-${t}` : `-${t}#`));
  const out = execFileSync('exiftool', ['-q', '-j', '-G1', '-Warning', ...tags, ...files], { maxBuffer: 1 << 26 });
  return JSON.parse(out.toString());
}

// What exiftool reads, in ExifData's terms.
function expectedFrom(peer) {
  const text = (k) => {
    if (peer[k] === undefined) return null;
    const t = String(peer[k]).trim();
    return t === '' ? null : t;
  };
  const make = text('IFD0:Make');
  const model = text('IFD0:Model');
  let camera = make ?? model;
  if (make && model) camera = model.toLowerCase().startsWith(make.toLowerCase()) ? model : `${make} ${model}`;
  const iso = peer['ExifIFD:ISO'] ?? peer['ExifIFD:ISOSpeed'];
  const num = (k) => (typeof peer[k] === 'number' ? peer[k] : null);
  const taken = peer['ExifIFD:DateTimeOriginal'];
  return {
    camera,
    lens: text('ExifIFD:LensModel'),
    iso: typeof iso === 'number' ? iso : null,
    aperture: num('ExifIFD:FNumber'),
    shutter: peer['ExifIFD:ExposureTime'] === undefined ? null : String(peer['ExifIFD:ExposureTime']),
    focal_length: num('ExifIFD:FocalLength'),
    taken_at: typeof taken === 'string' ? taken.replace(/^(\d{4}):(\d\d):(\d\d) /, '$1-$2-$3 ') : null,
  };
}

function near(ours, peer, what) {
  if (peer === null) return assert.equal(ours, null, what);
  assert.ok(ours !== null && Math.abs(ours - peer) <= 1e-6 * Math.max(1, Math.abs(peer)), `${what}: ${ours} vs ${peer}`);
}

test('real-camera JPEGs read like exiftool', async () => {
  const npmTest = execFileSync(path.join(repoRoot, 'tests/fixtures/fetch_npm_exif.sh'), [path.join(repoRoot, 'build/test-data/npm-exif')])
    .toString().trim();
  const sources = [
    ...readdirSync(path.join(goexif, 'samples')).filter((f) => f.endsWith('.jpg')).map((f) => path.join(goexif, 'samples', f)),
    path.join(goexif, 'sample1.jpg'),
    ...readdirSync(npmTest).filter((f) => f.endsWith('.jpg')).map((f) => path.join(npmTest, f)),
  ];
  const files = sources.map((src, i) => {
    const dst = path.join(dir, `${i}-${path.basename(src)}`);
    copyFileSync(src, dst);
    return dst;
  });
  const peers = new Map(exiftool(files).map((p) => [p.SourceFile, p]));
  // Files that end after their EXIF segment: exiftool reads the EXIF block on its own.
  const refused = files.filter((f) => String(peers.get(f)['ExifTool:Warning'] ?? '').includes('JPEG format error'));
  if (refused.length) {
    const blocks = refused.map((f) => {
      const out = `${f}.exif`;
      writeFileSync(out, exifBlock(readFileSync(f)));
      return out;
    });
    exiftool(blocks).forEach((p, i) => peers.set(refused[i], p));
  }
  assert.ok(files.length >= 60);
  let withCamera = 0;
  let withLens = 0;
  for (const f of files) {
    const ours = await dh.invoke('read_exif_command', { path: f });
    const want = expectedFrom(peers.get(f));
    const name = path.basename(f);
    assert.deepEqual(Object.keys(ours), Object.keys(NULLS), name);
    assert.equal(ours.camera, want.camera, `${name} camera`);
    assert.equal(ours.lens, want.lens, `${name} lens`);
    assert.equal(ours.iso, want.iso, `${name} iso`);
    near(ours.aperture, want.aperture, `${name} aperture`);
    assert.equal(ours.shutter, want.shutter, `${name} shutter`);
    near(ours.focal_length, want.focal_length, `${name} focal length`);
    assert.equal(ours.taken_at, want.taken_at, `${name} taken_at`);
    if (ours.camera) withCamera++;
    if (ours.lens) withLens++;
  }
  assert.ok(withCamera >= 50 && withLens >= 3, `${withCamera} cameras, ${withLens} lenses`);
});

test('corrupt EXIF answers quickly with an error or a record', { timeout: 20000 }, async () => {
  for (const f of readdirSync(path.join(goexif, 'corrupt'))) {
    const p = path.join(dir, `corrupt-${f}`);
    copyFileSync(path.join(goexif, 'corrupt', f), p);
    const r = await dh.call('read_exif_command', { path: p });
    if ('err' in r) assert.match(r.err, /^exif parse: /, f);
    else assert.deepEqual(Object.keys(r.ok), Object.keys(NULLS), f);
  }
});

function segment(marker, payload) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}

test('only the first MiB is read', async () => {
  // A JPEG of several MiB: its EXIF segment comes from a real camera file.
  const camera = readFileSync(path.join(goexif, 'sample1.jpg'));
  const exif = segment(0xe1, Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), exifBlock(camera)]));
  const filler = Array.from({ length: 20 }, () => segment(0xfe, Buffer.alloc(65000, 0x20)));
  const scan = Buffer.alloc(1 << 21, 0x55);
  const soi = Buffer.from([0xff, 0xd8]);
  const early = path.join(dir, 'early.jpg');
  const late = path.join(dir, 'late.jpg');
  writeFileSync(early, Buffer.concat([soi, exif, ...filler, Buffer.from([0xff, 0xda, 0, 2]), scan]));
  writeFileSync(late, Buffer.concat([soi, ...filler, exif, Buffer.from([0xff, 0xda, 0, 2]), scan]));
  const ok = await dh.invoke('read_exif_command', { path: early });
  assert.equal(ok.camera, 'NIKON CORPORATION NIKON D2H');
  assert.equal(ok.taken_at, '2003-11-23 18:07:37');
  const r = await dh.call('read_exif_command', { path: late });
  assert.match(r.err, /^exif parse: /);
});

test('files without EXIF, and read errors', async () => {
  const png = path.join(dir, 'x.png');
  const plain = path.join(dir, 'plain.jpg');
  const text = path.join(dir, 'notes.txt');
  execFileSync('convert', ['-size', '8x8', 'xc:gray', png]);
  execFileSync('convert', ['-size', '8x8', 'xc:gray', '-strip', plain]);
  writeFileSync(text, 'not an image\n');
  assert.deepEqual(await dh.invoke('read_exif_command', { path: png }), NULLS);
  assert.deepEqual(await dh.invoke('read_exif_command', { path: text }), NULLS);
  assert.match((await dh.call('read_exif_command', { path: plain })).err, /^exif parse: /);
  // LibRaw opens none of these: every field null, not an error.
  for (const p of [png, plain, text]) assert.deepEqual(await dh.invoke('read_raw_exif_command', { path: p }), NULLS);

  const outside = path.join(outsideDir(), 'a.jpg');
  copyFileSync(path.join(goexif, 'sample1.jpg'), outside);
  for (const cmd of ['read_exif_command', 'read_raw_exif_command']) {
    assert.match((await dh.call(cmd, { path: outside })).err, /^path outside allowed scope: /, cmd);
    // A folder passes the scope check and fails to read; the sentence names the path as given.
    const given = `${dir}/./`;
    const r = await dh.call(cmd, { path: given });
    assert.ok(r.err.startsWith(`read ${given}: `), `${cmd}: ${r.err}`);
  }
});

test('read_raw_exif_command reads a DNG', async () => {
  const dng = path.join(dir, 'cam.dng');
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), dng, '--make', 'Zentra', '--model', 'Z7',
    '--lens', 'Zentra 50mm', '--iso', '800', '--fnumber', '2.8', '--exposure', '2', '--focal', '50', '--datetime', '2024:05:01 09:15:00']);
  assert.deepEqual(await dh.invoke('read_raw_exif_command', { path: dng }), {
    camera: 'Zentra Z7', lens: 'Zentra 50mm', iso: 800, aperture: 2.8, shutter: '2.0s', focal_length: 50,
    taken_at: '2024-05-01 09:15:00', width: 64, height: 48,
  });
  // The JPEG reader sees no JPEG in a DNG.
  assert.deepEqual(await dh.invoke('read_exif_command', { path: dng }), NULLS);
});
