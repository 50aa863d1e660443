// Readers facing files of several GiB (sparse, behind a valid header) in a dev host whose address
// space is limited to well below them: metadata readers read what they need by offset, whole-file
// readers refuse the file from its size with a sentence naming their cap, and nothing answers
// with an allocation failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, realpathSync, truncateSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import { Devhost, repoRoot } from './lib/devhost.mjs';
import { encodePng } from './lib/png.mjs';

process.env.TZ = 'UTC';

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
// The host's own reservations grow with its threads (a runtime worker per core, each with its stack).
const LIMIT = (384 + 40 * availableParallelism()) * MiB;
const CAP = 'file exceeds the 1 GiB limit (1073741824 bytes)';

let dh;
let dir;
const small = {};
const big = {};

// A copy of `file` grown to `size` bytes with a hole: the header stays valid, the disk stays empty.
function sparseCopy(file, name, size) {
  const out = path.join(dir, name);
  copyFileSync(file, out);
  truncateSync(out, size);
  return out;
}

before(() => {
  dh = new Devhost({ addressSpaceBytes: LIMIT });
  dir = path.join(dh.home, 'huge');
  mkdirSync(dir);
  small.dng = path.join(dir, 'small.dng');
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/make_dng.py'), small.dng, '--make', 'Zentra', '--model', 'Z7',
    '--iso', '200', '--fnumber', '5.6', '--focal', '35', '--exposure', '1/250', '--datetime', '2024:05:06 07:08:09']);
  small.jpg = path.join(dir, 'small.jpg');
  execFileSync('convert', ['-size', '16x16', 'xc:gray', '-strip', small.jpg]);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-ICC_Profile<=/usr/share/color/icc/colord/AdobeRGB1998.icc', small.jpg]);
  small.png = path.join(dir, 'small.png');
  writeFileSync(small.png, encodePng(4, 4, Array(48).fill(100)));
  big.dng = sparseCopy(small.dng, 'big.dng', 3 * GiB);
  big.jpg = sparseCopy(small.jpg, 'big.jpg', 3 * GiB);
  big.png = sparseCopy(small.png, 'big.png', 3 * GiB);
  big.capDng = sparseCopy(small.dng, 'at-cap.dng', GiB);  // passes the cap, but 1 GiB cannot be had here
});
after(async () => {
  await dh.close();
});

test('metadata readers give the same answer for a 3 GiB file as for its small original', async () => {
  const exif = await dh.invoke('read_raw_exif_command', { path: small.dng });
  assert.equal(exif.camera, 'Zentra Z7');
  assert.equal(exif.iso, 200);
  // Eight at once: each reads a few pages, not the file.
  const many = await Promise.all(Array.from({ length: 8 }, () => dh.call('read_raw_exif_command', { path: big.dng })));
  for (const r of many) assert.deepEqual(r.ok, exif, JSON.stringify(r).slice(0, 200));

  const icc = await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: small.jpg });
  assert.equal(icc.source, 'embedded');
  assert.deepEqual(await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: big.jpg }), icc);
  // A RAW file given to the ICC reader is no JPEG: no profile, and nothing read past the header.
  assert.deepEqual(await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: big.dng }),
    { icc_bytes: [], description: '', source: 'none' });
});

async function answer(cmd, args) {
  const { id, ...rest } = await dh.call(cmd, args);
  return rest;
}

function progress(jobId) {
  return dh.events.filter((e) => e.event === 'export-progress' && e.payload.job_id === jobId).map((e) => e.payload);
}

test('whole-file readers refuse a file above their cap before reading it', async () => {
  assert.deepEqual(await answer('decode_raw_preview', { path: big.dng }), { err: `Failed to read RAW file ${big.dng}: ${CAP}` });

  // Export inputs, RAW and standard, and a watermark logo: each item fails with its read sentence.
  const items = [big.dng, big.png].map((input, i) => ({
    input, output: path.join(dir, `out-${i}.png`), params: {}, options: { format: 'png' } }));
  items.push({ input: small.png, output: path.join(dir, 'out-logo.png'), params: {},
    options: { format: 'png', watermark: { enabled: true, logo_path: big.png } } });
  assert.equal(await dh.invoke('submit_export_job', { job: { job_id: 'huge', items } }), 'huge');
  await dh.waitEvent((e) => e.event === 'export-progress' && e.payload.job_id === 'huge' && e.payload.type === 'job_done', 60000);
  const failed = progress('huge').filter((e) => e.type === 'item_failed').sort((a, b) => a.index - b.index);
  assert.deepEqual(failed.map((e) => e.error), [`read ${big.dng}: ${CAP}`, `read ${big.png}: ${CAP}`, `open watermark logo: ${CAP}`]);

  // The full-resolution export's sources: a RAW source, and a standard file read for its EXIF.
  assert.deepEqual(await answer('export_pyramid_full_resolution_with_id_command', {
    imageId: 'tab-1', outputPath: path.join(dir, 'full-raw.png'), sourcePath: big.dng, recipe: {}, options: { format: 'png' } }),
  { err: `read RAW source ${realpathSync(big.dng)}: ${CAP}` });
  await dh.invoke('create_pyramid_with_id_command', { imageId: 'tab-1', pixels: Array(64).fill(200), width: 4, height: 4, channels: 4, tileSize: 256 });
  assert.deepEqual(await answer('export_pyramid_full_resolution_with_id_command', {
    imageId: 'tab-1', outputPath: path.join(dir, 'full.png'), sourcePath: big.jpg, recipe: {}, options: { format: 'png' } }),
  { err: `read metadata source: ${CAP}` });
});

test('a file within the cap that memory cannot hold answers a sentence, not an allocation failure',
  { skip: LIMIT > GiB - 128 * MiB && 'the limit this many cores need leaves room for a 1 GiB buffer' }, async () => {
  assert.deepEqual(await answer('decode_raw_preview', { path: big.capDng }), { err: `Not enough memory to decode RAW file ${big.capDng}` });
  // The host is still there and still reads.
  assert.equal((await dh.invoke('read_raw_exif_command', { path: big.capDng })).camera, 'Zentra Z7');
});
