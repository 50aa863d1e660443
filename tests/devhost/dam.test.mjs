// The photo library commands through the dev host: sidecar updates and batches, concurrency,
// listings, thumbnails, tags, subfolders and CSV reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, symlinkSync, rmSync, readdirSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Devhost, devhostBin, outsideDir } from './lib/devhost.mjs';

const GOEXIF = '/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif';
const GOLDEN = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'dam', 'golden');

function library() {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvelo-lib-'));
  return { dir, file: (name, data = 'x') => { const p = path.join(dir, name); mkdirSync(path.dirname(p), { recursive: true }); writeFileSync(p, data); return p; } };
}

async function withHost(fn) {
  const dh = new Devhost();
  const lib = library();
  try {
    await fn(dh, lib);
  } finally {
    assert.equal(await dh.close(), 0);
    rmSync(lib.dir, { recursive: true, force: true });
  }
}

test('update_sidecar_command writes the sidecar form and answers the record', () => withHost(async (dh, lib) => {
  const photo = lib.file('IMG_0001.JPG');
  const meta = await dh.invoke('update_sidecar_command', { path: photo, rating: 3, tags: [' sky ', 'sky', '', 'Sky'], colorLabel: '  RED ', flag: 'Pick' });
  assert.deepEqual(Object.keys(meta), ['rating', 'tags', 'colorLabel', 'flag', 'updatedAt']);
  assert.deepEqual({ ...meta, updatedAt: 0 }, { rating: 3, tags: ['sky', 'Sky'], colorLabel: 'red', flag: 'pick', updatedAt: 0 });
  assert.ok(Math.abs(meta.updatedAt - Date.now()) < 60000);
  const written = readFileSync(`${photo}.qsmeta.json`, 'utf8');
  const golden = readFileSync(path.join(GOLDEN, 'sidecar_full.qsmeta.json'), 'utf8');
  const expected = golden.replace(/"tags": \[[^\]]*\]/s, '"tags": [\n    "sky",\n    "Sky"\n  ]').replace('1718000000123', String(meta.updatedAt));
  assert.equal(written, expected);

  // Errors: the body's sentences, and the dispatcher's for arguments out of their kind.
  assert.deepEqual(await dh.call('update_sidecar_command', { path: photo, rating: 6 }), { id: 2, err: 'rating must be 0..5' });
  const r = await dh.call('update_sidecar_command', { path: photo, rating: 256 });
  assert.match(r.err, /^invalid args `rating` for command `update_sidecar_command`: /);
  assert.deepEqual(await dh.call('update_sidecar_command', { path: photo, colorLabel: 'orange' }), { id: 4, err: 'invalid color_label: orange' });
  assert.equal(readFileSync(`${photo}.qsmeta.json`, 'utf8'), written);
  assert.deepEqual(await dh.call('update_sidecar_command', { path: lib.dir }), { id: 5, err: `not a file: ${lib.dir}` });

  // A sidecar that is a symbolic link is refused and its target stays as it was.
  const other = lib.file('other.jpg');
  const target = lib.file('target.txt', 'keep me');
  symlinkSync(target, `${other}.qsmeta.json`);
  assert.deepEqual(await dh.call('update_sidecar_command', { path: other, rating: 1 }),
    { id: 6, err: `metadata destination must be a regular file, not a link: ${other}.qsmeta.json` });
  assert.equal(readFileSync(target, 'utf8'), 'keep me');

  const out = outsideDir('dam-');
  writeFileSync(path.join(out, 'o.jpg'), 'x');
  assert.deepEqual(await dh.call('update_sidecar_command', { path: path.join(out, 'o.jpg'), rating: 1 }),
    { id: 7, err: `path outside allowed scope: ${path.join(out, 'o.jpg')}` });
  rmSync(out, { recursive: true });
}));

test('batch_update_sidecar_command answers one result per element', () => withHost(async (dh, lib) => {
  const a = lib.file('a.jpg'), c = lib.file('c.jpg'), b = path.join(lib.dir, 'b.jpg');
  const res = await dh.invoke('batch_update_sidecar_command', { updates: [{ path: a, rating: 1 }, { path: b, rating: 2 }, { path: c, flag: 'reject', tags: ['x'] }] });
  assert.deepEqual(res.map((r) => Object.keys(r)), [0, 1, 2].map(() => ['path', 'ok', 'error', 'meta']));
  assert.deepEqual(res.map((r) => [r.path, r.ok]), [[a, true], [b, false], [c, true]]);
  assert.match(res[1].error, /^path canonicalize failed: .*b\.jpg: /);
  assert.equal(res[1].meta, null);
  assert.equal(res[0].error, null);
  assert.deepEqual(JSON.parse(readFileSync(`${c}.qsmeta.json`, 'utf8')).tags, ['x']);

  const many = Array.from({ length: 5001 }, () => ({ path: a, rating: 4 }));
  assert.deepEqual(await dh.call('batch_update_sidecar_command', { updates: many }), { id: 2, err: 'too many updates (max 5000)' });
  assert.equal(JSON.parse(readFileSync(`${a}.qsmeta.json`, 'utf8')).rating, 1);
  for (const updates of [[{ rating: 1 }], { path: '/x' }, [{ path: '/x', rating: 2.5 }], [{ path: '/x', tags: 'x' }]]) {
    const r = await dh.call('batch_update_sidecar_command', { updates });
    assert.match(r.err, /^invalid args `updates` for command `batch_update_sidecar_command`: /, JSON.stringify(updates));
  }
}));

test('duplicate keys inside a batch element are refused', () => {
  // Sent as raw text: a JavaScript object cannot hold a key twice.
  const home = mkdtempSync(path.join(tmpdir(), 'orvelo-home-'));
  const input = '{"id":1,"cmd":"batch_update_sidecar_command","args":{"updates":[{"path":"/tmp/a.jpg","path":"/tmp/b.jpg"}]}}\n';
  const out = execFileSync(devhostBin, ['--stdio', '--home', home, '--data-dir', path.join(home, 'data')], { input }).toString();
  const reply = out.split('\n').filter((l) => l.startsWith('{"id":1,')).map((l) => JSON.parse(l))[0];
  assert.equal(reply.err, 'invalid args `updates` for command `batch_update_sidecar_command`: duplicate field `path`');
  rmSync(home, { recursive: true });
});

test('200 photos each updated at once with a rating and with a flag keep both', () => withHost(async (dh, lib) => {
  const photos = Array.from({ length: 200 }, (_, i) => lib.file(`p${i}.jpg`));
  const calls = photos.flatMap((p, i) => [
    dh.invoke('update_sidecar_command', { path: p, rating: i % 6 }),
    dh.invoke('update_sidecar_command', { path: p, flag: i % 2 ? 'pick' : 'reject' }),
  ]);
  await Promise.all(calls);
  photos.forEach((p, i) => {
    const m = JSON.parse(readFileSync(`${p}.qsmeta.json`, 'utf8'));
    assert.equal(m.rating, i % 6, p);
    assert.equal(m.flag, i % 2 ? 'pick' : 'reject', p);
  });
  assert.deepEqual(readdirSync(lib.dir).filter((n) => n.startsWith('.qsmeta-')), []);
}));

test('a reader alongside 500 updates never sees empty or partial JSON', () => withHost(async (dh, lib) => {
  const photo = lib.file('busy.jpg');
  await dh.invoke('update_sidecar_command', { path: photo, rating: 0 });
  let done = false;
  const updates = Promise.all(Array.from({ length: 500 }, (_, i) =>
    dh.invoke('update_sidecar_command', { path: photo, rating: i % 6, tags: Array.from({ length: i % 30 }, (_, k) => `tag-${k}-${'x'.repeat(40)}`) })))
    .finally(() => { done = true; });
  let reads = 0;
  while (!done) {
    const text = readFileSync(`${photo}.qsmeta.json`, 'utf8');
    const m = JSON.parse(text);
    assert.deepEqual(Object.keys(m), ['rating', 'tags', 'colorLabel', 'flag', 'updatedAt']);
    reads++;
    await new Promise((r) => setImmediate(r));
  }
  await updates;
  assert.ok(reads > 20, `only ${reads} reads`);
}));

test('list_folder_command lists exactly the photos, never through links', () => withHost(async (dh, lib) => {
  lib.file('A.JPG', 'aaa');
  lib.file('b.Cr3');
  lib.file('notes.txt');
  lib.file('README');
  lib.file('sub/c.png');
  const far = library();
  far.file('far.jpg');
  symlinkSync(path.join(lib.dir, 'A.JPG'), path.join(lib.dir, 'alias.jpg'));
  symlinkSync(far.dir, path.join(lib.dir, 'farlink'));
  lib.file('b.Cr3.qsmeta.json', ' '.repeat(1048577));

  const flat = await dh.invoke('list_folder_command', { folder: lib.dir });
  assert.deepEqual(flat.map((e) => e.fileName).sort(), ['A.JPG', 'b.Cr3']);
  const a = flat.find((e) => e.fileName === 'A.JPG');
  assert.deepEqual(Object.keys(a), ['path', 'fileName', 'sizeBytes', 'modifiedMs', 'isRaw', 'sidecar', 'thumbBase64', 'thumbMime']);
  assert.deepEqual({ ...a, modifiedMs: 0 }, {
    path: path.join(lib.dir, 'A.JPG'), fileName: 'A.JPG', sizeBytes: 3, modifiedMs: 0, isRaw: false,
    sidecar: { rating: 0, tags: [], colorLabel: null, flag: null, updatedAt: 0 }, thumbBase64: null, thumbMime: null,
  });
  assert.equal(flat.find((e) => e.fileName === 'b.Cr3').isRaw, true);
  const deep = await dh.invoke('list_folder_command', { folder: lib.dir, recursive: true });
  assert.deepEqual(deep.map((e) => e.fileName).sort(), ['A.JPG', 'b.Cr3', 'c.png']);
  assert.deepEqual(await dh.invoke('list_folder_command', { folder: lib.dir, recursive: null }), flat);

  // The damaged sidecar read as the default record, with one warning per read.
  const log = readFileSync(path.join(dh.dataDir, 'logs', 'Orvelo.log'), 'utf8');
  const warnings = log.split('\n').filter((l) => l.includes('[app_lib::commands::dam][WARN] [DAM] metadata read exceeds 1048576 bytes or is not a file'));
  assert.equal(warnings.length, 3);

  const file = path.join(lib.dir, 'A.JPG');
  assert.deepEqual(await dh.call('list_folder_command', { folder: file }), { id: 4, err: `not a directory: ${file}` });
  rmSync(far.dir, { recursive: true });
}));

test('list_folder_command refuses the 5001st photo', () => withHost(async (dh, lib) => {
  for (let i = 0; i < 5000; i++) lib.file(`p${i}.jpg`, '');
  assert.equal((await dh.invoke('list_folder_command', { folder: lib.dir })).length, 5000);
  lib.file('one-more.webp', '');
  assert.deepEqual(await dh.call('list_folder_command', { folder: lib.dir }), { id: 2, err: 'folder exceeds the 5000 image limit; choose a narrower folder' });
}));

test('read_thumbnail_command answers the embedded JPEG that exiftool extracts', () => withHost(async (dh, lib) => {
  const photo = lib.file('sample1.jpg', readFileSync(path.join(GOEXIF, 'sample1.jpg')));
  const want = execFileSync('exiftool', ['-b', '-ThumbnailImage', photo]);
  assert.ok(want.length > 1000);
  assert.deepEqual(await dh.invoke('read_thumbnail_command', { path: photo }), [want.toString('base64'), 'image/jpeg']);
  const png = lib.file('x.png', readFileSync(photo));
  assert.deepEqual(await dh.invoke('read_thumbnail_command', { path: png }), [null, null]);
  const bare = lib.file('bare.jpg', Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
  assert.deepEqual(await dh.invoke('read_thumbnail_command', { path: bare }), [null, null]);
  assert.deepEqual(await dh.call('read_thumbnail_command', { path: lib.dir }), { id: 4, err: `not a file: ${lib.dir}` });
}));

test('list_subdirectories_command and list_folder_tags_command', () => withHost(async (dh, lib) => {
  for (const d of ['b', 'a', 'B', '.git']) mkdirSync(path.join(lib.dir, d));
  symlinkSync(path.join(lib.dir, 'a'), path.join(lib.dir, 'link'));
  assert.deepEqual(await dh.invoke('list_subdirectories_command', { folder: lib.dir }),
    ['B', 'a', 'b'].map((name) => ({ name, path: path.join(lib.dir, name) })));

  const p1 = lib.file('one.jpg'), p2 = lib.file('b/two.jpg');
  await dh.invoke('update_sidecar_command', { path: p1, tags: ['sky'] });
  await dh.invoke('update_sidecar_command', { path: p2, tags: ['Sky', 'sea'] });
  assert.deepEqual(await dh.invoke('list_folder_tags_command', { folder: lib.dir }), ['sky']);
  assert.deepEqual(await dh.invoke('list_folder_tags_command', { folder: lib.dir, recursive: true }), ['Sky', 'sea', 'sky']);
}));

test('export_sidecar_csv_command answers the table and saves it when asked', () => withHost(async (dh, lib) => {
  const p = lib.file('my, photo.jpg', 'abc');
  lib.file('sub/deep.jpg');
  await dh.invoke('update_sidecar_command', { path: p, rating: 4, tags: ['a', 'say "x"'], colorLabel: 'green' });
  const dest = path.join(lib.dir, 'Report.CSV');
  const r = await dh.invoke('export_sidecar_csv_command', { folder: lib.dir, saveTo: dest });
  assert.deepEqual(Object.keys(r), ['rowCount', 'csv', 'savedTo']);
  assert.equal(r.rowCount, 1);
  assert.equal(r.savedTo, dest);
  const mtime = (await dh.invoke('list_folder_command', { folder: lib.dir }))[0].modifiedMs;
  const text = '\ufeffpath,fileName,rating,tags,colorLabel,flag,sizeBytes,modifiedMs,isRaw\n' +
    `"${p}","my, photo.jpg",4,"a;say ""x""",green,,3,${mtime},0\n`;
  assert.equal(r.csv, text);
  assert.equal(readFileSync(dest, 'utf8'), text);
  assert.deepEqual([...readFileSync(dest).subarray(0, 3)], [0xef, 0xbb, 0xbf]);

  const none = await dh.invoke('export_sidecar_csv_command', { folder: lib.dir, paths: null, saveTo: null });
  assert.equal(none.savedTo, null);
  assert.deepEqual(await dh.call('export_sidecar_csv_command', { folder: lib.dir, saveTo: path.join(lib.dir, 'report.txt') }),
    { id: 5, err: 'CSV destination must have a .csv extension' });
  assert.equal(existsSync(path.join(lib.dir, 'report.txt')), false);
  assert.deepEqual(await dh.call('export_sidecar_csv_command', { folder: lib.dir, paths: [path.join(lib.dir, 'sub', 'deep.jpg')] }),
    { id: 6, err: 'CSV image path is outside the requested folder scope' });
  assert.equal((await dh.invoke('export_sidecar_csv_command', { folder: lib.dir, recursive: true, paths: [path.join(lib.dir, 'sub', 'deep.jpg')] })).rowCount, 1);
}));
