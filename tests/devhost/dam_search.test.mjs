// search_exif_command through the dev host: argument kinds and checks, the default recursion,
// and the filters over real-camera JPEGs compared with what exiftool reads from them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Devhost, repoRoot } from './lib/devhost.mjs';

const SAMPLES = '/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples';

async function withHost(fn) {
  const dh = new Devhost();
  const dir = mkdtempSync(path.join(tmpdir(), 'orvelo-search-'));
  try {
    await fn(dh, dir);
  } finally {
    assert.equal(await dh.close(), 0);
    rmSync(dir, { recursive: true, force: true });
  }
}

test('search_exif_command checks its arguments before reading any photo', () => withHost(async (dh, dir) => {
  writeFileSync(path.join(dir, 'a.png'), 'x');
  mkdirSync(path.join(dir, 'sub'));
  writeFileSync(path.join(dir, 'sub', 'b.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
  const kinds = [['isoMin', 1.5], ['isoMax', -1], ['focalMin', '35'], ['recursive', 'yes'], ['camera', 5], ['takenAfter', []]];
  for (const [key, value] of kinds) {
    const r = await dh.call('search_exif_command', { folder: dir, [key]: value });
    assert.match(r.err, new RegExp(`^invalid args \`${key}\` for command \`search_exif_command\`: `), key);
  }
  const sentences = [
    [{ takenAfter: '2024-05-01', takenBefore: '2024-04-30' }, 'taken_after must not exceed taken_before'],
    [{ takenAfter: '2024-02-30' }, 'invalid date: expected YYYY-MM-DD or YYYY-MM-DD HH:MM:SS with a valid calendar date'],
    [{ isoMin: 1600, isoMax: 800 }, 'iso_min must not exceed iso_max'],
    [{ focalMin: -1 }, 'invalid focal length range'],
    [{ focalMin: 50, focalMax: 35 }, 'invalid focal length range'],
    [{ focalMax: 1e39 }, 'invalid focal length range'],
  ];
  for (const [args, err] of sentences) {
    assert.equal((await dh.call('search_exif_command', { folder: dir, ...args })).err, err, JSON.stringify(args));
  }
  // Only `folder`: every filter absent, subfolders searched, photos without EXIF data included.
  const all = await dh.invoke('search_exif_command', { folder: dir });
  assert.deepEqual(all.map((h) => h.fileName), ['a.png', 'b.jpg']);
  assert.deepEqual(Object.keys(all[0]), ['path', 'fileName', 'camera', 'lens', 'iso', 'aperture', 'shutter', 'focalLength', 'takenAt', 'width', 'height', 'sidecar']);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, recursive: false, camera: null })).map((h) => h.fileName), ['a.png']);
  assert.deepEqual(await dh.invoke('search_exif_command', { folder: dir, camera: 'canon' }), []);
}));

// The peer's reading of each photo, in the record the search filters on: Make and Model from
// IFD0, the rest from the EXIF sub-directory.
function exiftoolRecords(files) {
  const out = execFileSync('exiftool', ['-q', '-q', '-m', '-j', '-n', '-G1', '-IFD0:Make', '-IFD0:Model', '-ExifIFD:LensModel',
    '-ExifIFD:ISO', '-ExifIFD:ISOSpeed', '-ExifIFD:FocalLength', '-ExifIFD:DateTimeOriginal', ...files], { maxBuffer: 64 << 20 });
  const text = (v) => (v === undefined ? null : String(v).trim() || null);
  return new Map(JSON.parse(out).map((e) => {
    const make = text(e['IFD0:Make']), model = text(e['IFD0:Model']);
    const camera = make && model ? (model.toLowerCase().startsWith(make.toLowerCase()) ? model : `${make} ${model}`) : (make ?? model);
    const iso = Number.isInteger(e['ExifIFD:ISO']) ? e['ExifIFD:ISO'] : (Number.isInteger(e['ExifIFD:ISOSpeed']) ? e['ExifIFD:ISOSpeed'] : null);
    const d = text(e['ExifIFD:DateTimeOriginal']);
    const takenAt = d && /^\d{4}:\d\d:\d\d \d\d:\d\d:\d\d$/.test(d) ? `${d.slice(0, 4)}-${d.slice(5, 7)}-${d.slice(8)}` : null;
    const focal = e['ExifIFD:FocalLength'];
    return [path.basename(e.SourceFile), { camera, lens: text(e['ExifIFD:LensModel']), iso, focal: typeof focal === 'number' ? focal : null, takenAt }];
  }));
}

function validTime(t) {
  if (!t) return null;
  const ms = Date.parse(`${t.replace(' ', 'T')}Z`);
  return Number.isNaN(ms) || new Date(ms).toISOString().slice(0, 19).replace('T', ' ') !== t ? null : ms / 1000;
}

test('filters over real-camera JPEGs match what exiftool reads', () => withHost(async (dh, dir) => {
  // The samples end right after their EXIF segment; exiftool reads copies that end there too.
  const peerDir = path.join(dir, '..', `${path.basename(dir)}-peer`);
  mkdirSync(peerDir);
  try {
    for (const name of readdirSync(SAMPLES).filter((n) => n.endsWith('.jpg'))) {
      const bytes = readFileSync(path.join(SAMPLES, name));
      writeFileSync(path.join(dir, name), bytes);
      let end = 2;
      while (end + 4 <= bytes.length && bytes[end] === 0xff && bytes[end + 1] !== 0xda) {
        const next = end + 2 + bytes.readUInt16BE(end + 2);
        if (bytes[end + 1] === 0xe1 && bytes.subarray(end + 4, end + 10).toString('latin1') === 'Exif\0\0') { end = next; break; }
        end = next;
      }
      writeFileSync(path.join(peerDir, name), Buffer.concat([bytes.subarray(0, Math.min(end, bytes.length)), Buffer.from([0xff, 0xd9])]));
    }
    const all = await dh.invoke('search_exif_command', { folder: dir });
    assert.equal(all.find((h) => h.fileName === 'has-lens-info.jpg').camera, 'Apple iPhone 4S');
    const peer = exiftoolRecords(readdirSync(peerDir).map((n) => path.join(peerDir, n)));
    assert.ok(peer.size >= 50);
    const queries = [
      {}, { camera: 'canon' }, { camera: ' NIKON ' }, { camera: 'iphone' }, { lens: 'back camera' }, { isoMin: 100, isoMax: 400 },
      { isoMin: 800 }, { focalMin: 5, focalMax: 10 }, { focalMax: 6 }, { takenAfter: '2008-01-01', takenBefore: '2011-12-31' },
      { takenAfter: '2012-12-21 11:15:19' }, { camera: 'canon', takenBefore: '2009-01-01' },
    ];
    for (const q of queries) {
      const hits = await dh.invoke('search_exif_command', { folder: dir, ...q });
      const after = q.takenAfter ? validTime(q.takenAfter.length === 10 ? `${q.takenAfter} 00:00:00` : q.takenAfter) : null;
      const before = q.takenBefore ? validTime(q.takenBefore.length === 10 ? `${q.takenBefore} 23:59:59` : q.takenBefore) : null;
      const keep = [...peer].filter(([, e]) =>
        (!q.camera || (e.camera ?? '').toLowerCase().includes(q.camera.trim().toLowerCase()) && e.camera !== null) &&
        (!q.lens || (e.lens !== null && e.lens.toLowerCase().includes(q.lens.trim().toLowerCase()))) &&
        (q.isoMin === undefined && q.isoMax === undefined || (e.iso !== null && e.iso >= (q.isoMin ?? 0) && e.iso <= (q.isoMax ?? Infinity))) &&
        (q.focalMin === undefined && q.focalMax === undefined || (e.focal !== null && Math.fround(e.focal) >= (q.focalMin ?? 0) && Math.fround(e.focal) <= (q.focalMax ?? Infinity))) &&
        (after === null && before === null || (validTime(e.takenAt) !== null && validTime(e.takenAt) >= (after ?? -Infinity) && validTime(e.takenAt) <= (before ?? Infinity))));
      const want = keep.map(([n]) => n);
      if (Object.keys(q).length === 0) {
        assert.deepEqual(hits.map((h) => h.fileName).sort(), want.sort());
        for (const h of hits) {
          const e = peer.get(h.fileName);
          assert.deepEqual([h.camera, h.lens, h.iso], [e.camera, e.lens, e.iso], h.fileName);
          // A reader may display focal lengths to one decimal (4.28 as 4.3).
          if (e.focal !== null) assert.ok(Math.abs(h.focalLength - e.focal) < 0.051, `${h.fileName}: ${h.focalLength} vs ${e.focal}`);
          if (validTime(e.takenAt) !== null) assert.equal(h.takenAt, e.takenAt, h.fileName);
        }
        continue;
      }
      const order = (x, y) => (x[1].takenAt === y[1].takenAt ? (x[0] < y[0] ? -1 : 1) : (x[1].takenAt === null ? 1 : y[1].takenAt === null ? -1 : (x[1].takenAt > y[1].takenAt ? -1 : 1)));
      assert.deepEqual(hits.map((h) => h.fileName), keep.sort(order).map(([n]) => n), JSON.stringify(q));
    }
  } finally {
    rmSync(peerDir, { recursive: true, force: true });
  }
}));

test('RAW files are searched with the RAW reader, beside JPEGs', () => withHost(async (dh, dir) => {
  const dng = (name, ...args) => {
    const out = path.join(dir, name);
    execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), out, ...args]);
    return out;
  };
  const a = dng('a.dng', '--make', 'Zentra', '--model', 'Z7', '--iso', '800', '--focal', '50', '--datetime', '2024:05:01 09:15:00');
  dng('b.DNG', '--make', 'Other', '--model', 'Cam', '--iso', '100', '--focal', '24', '--datetime', '2020:01:01 00:00:00');
  writeFileSync(path.join(dir, 'phone.jpg'), readFileSync(path.join(SAMPLES, 'has-lens-info.jpg')));  // 2014-09-01
  const raw = await dh.invoke('read_raw_exif_command', { path: a });

  const all = await dh.invoke('search_exif_command', { folder: dir });
  assert.deepEqual(all.map((h) => h.fileName), ['a.dng', 'b.DNG', 'phone.jpg']);
  const { path: p, fileName, sidecar, focalLength, takenAt, ...rest } = all[0];
  assert.deepEqual({ ...rest, focal_length: focalLength, taken_at: takenAt }, raw);
  assert.equal(p, a);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, camera: 'ZENTRA' })).map((h) => h.fileName), ['a.dng']);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, isoMin: 50, isoMax: 100 })).map((h) => h.fileName), ['b.DNG', 'phone.jpg']);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, focalMin: 24, focalMax: 50 })).map((h) => h.fileName), ['a.dng', 'b.DNG']);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, takenBefore: '2019-12-31' })).map((h) => h.fileName), ['phone.jpg']);
  assert.deepEqual((await dh.invoke('search_exif_command', { folder: dir, takenAfter: '2020-01-01' })).map((h) => h.fileName), ['a.dng', 'b.DNG']);
}));
