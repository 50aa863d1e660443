// Exported JPEG metadata by policy, checked with exiftool; orientation; RAW items; the
// full-resolution export command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir, repoRoot } from './lib/devhost.mjs';
import { decodePng } from './lib/png.mjs';

const SAMPLES = '/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif';
const NIKON_GPS = `${SAMPLES}/sample1.jpg`; // orientation 1, GPS, thumbnail
const PORTRAIT = `${SAMPLES}/samples/has-lens-info.jpg`; // Apple, orientation 6, GPS, maker note

// EXIF groups as exiftool names them with -G1.
const EXIF_GROUPS = new Set(['IFD0', 'IFD1', 'ExifIFD', 'GPS', 'InteropIFD', 'SubIFD', 'Apple', 'Nikon', 'MakerNotes']);

function exiftool(file) {
  return JSON.parse(execFileSync('exiftool', ['-j', '-a', '-G1', file], { encoding: 'utf8' }))[0];
}
function exifTags(file) {
  return Object.keys(exiftool(file)).filter((k) => EXIF_GROUPS.has(k.split(':')[0]));
}

// Header segments of a JPEG: [{marker, bytes}].
function segments(buf) {
  const out = [];
  let i = 2;
  while (i + 4 <= buf.length && buf[i] === 0xff && buf[i + 1] !== 0xd9 && buf[i + 1] !== 0xda) {
    const len = buf.readUInt16BE(i + 2);
    out.push({ marker: buf[i + 1], bytes: buf.subarray(i, i + 2 + len) });
    i += 2 + len;
  }
  return out;
}
const exifSegments = (buf) => segments(buf).filter((s) => s.marker === 0xe1 && s.bytes.subarray(4, 10).toString('latin1') === 'Exif\0\0');

function finished(dh, jobId) {
  return dh.waitEvent((e) => e.event === 'export-progress' && e.payload.job_id === jobId &&
    (e.payload.type === 'job_done' || e.payload.type === 'job_cancelled'), 60000).then((e) => e.payload);
}
async function exportJob(dh, jobId, items) {
  assert.equal(await dh.invoke('submit_export_job', { job: { job_id: jobId, items } }), jobId);
  const done = await finished(dh, jobId);
  const failures = dh.events.filter((e) => e.event === 'export-progress' && e.payload.job_id === jobId &&
    e.payload.type === 'item_failed').map((e) => e.payload.error);
  assert.deepEqual(failures, []);
  return done;
}
async function withHost(fn) {
  const dh = new Devhost();
  try {
    await fn(dh);
  } finally {
    await dh.close();
  }
}
function makeDng(file, w, h, orientation) {
  execFileSync('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/export_make_dng.py'), file, String(w), String(h), String(orientation)]);
}

test('metadata policies on camera JPEGs', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'meta');
    mkdirSync(dir);
    copyFileSync(NIKON_GPS, path.join(dir, 'nikon.jpg'));
    copyFileSync(PORTRAIT, path.join(dir, 'apple.jpg'));
    const item = (input, out, metadata) => ({ input: path.join(dir, input), output: path.join(dir, 'out', out), params: {}, options: { metadata } });
    await exportJob(dh, 'meta', [
      item('nikon.jpg', 'gps.jpg', { policy: 'remove_gps' }),
      item('apple.jpg', 'apple-gps.jpg', { policy: 'remove_gps' }),
      item('nikon.jpg', 'shoot.jpg', { policy: 'shooting_only' }),
      item('nikon.jpg', 'all.jpg', { policy: 'preserve_all' }),
      item('nikon.jpg', 'none.jpg', { policy: 'remove_all', artist: '  Ann Lee ', copyright: '(c) 2024' }),
      item('nikon.jpg', 'blank-artist.jpg', { policy: 'remove_all', artist: ' \t ', copyright: 'Studio' }),
      item('nikon.jpg', 'default.jpg', undefined),
    ]);
    const out = (f) => path.join(dir, 'out', f);

    for (const f of ['gps.jpg', 'apple-gps.jpg']) {
      const tags = exifTags(out(f));
      assert.deepEqual(tags.filter((t) => t.startsWith('GPS:') || t.startsWith('Apple:') || t.startsWith('InteropIFD:')), [], f);
      assert.ok(tags.includes('IFD0:Make') && tags.includes('IFD0:Model'), f);
      assert.ok(tags.some((t) => t.startsWith('ExifIFD:')), f);
    }
    const source = exifTags(NIKON_GPS);
    assert.ok(source.some((t) => t.startsWith('GPS:')));

    const allowed = new Set(['IFD0:Make', 'IFD0:Model', 'ExifIFD:LensModel', 'ExifIFD:ISO', 'ExifIFD:FNumber',
      'ExifIFD:ExposureTime', 'ExifIFD:FocalLength', 'ExifIFD:DateTimeOriginal', 'IFD0:ModifyDate']);
    const shoot = exifTags(out('shoot.jpg'));
    assert.deepEqual(shoot.filter((t) => !allowed.has(t)), []);
    assert.ok(shoot.includes('IFD0:Make') && shoot.includes('ExifIFD:ExposureTime'));

    const src = readFileSync(NIKON_GPS);
    assert.deepEqual(exifSegments(readFileSync(out('all.jpg'))).map((s) => s.bytes), exifSegments(src).map((s) => s.bytes));
    assert.equal(exiftool(out('all.jpg'))['ExifIFD:UserComment'], exiftool(NIKON_GPS)['ExifIFD:UserComment']);

    for (const [f, comment] of [['none.jpg', 'Artist: Ann Lee; Copyright: (c) 2024'], ['blank-artist.jpg', 'Copyright: Studio']]) {
      const segs = segments(readFileSync(out(f)));
      assert.equal(segs.filter((s) => s.marker === 0xe1).length, 0, f);
      const com = segs.filter((s) => s.marker === 0xfe);
      assert.equal(com.length, 1, f);
      assert.equal(com[0].bytes.subarray(4).toString('utf8'), comment);
      assert.equal(segs[0].marker, 0xfe, 'comment right after the start of image');
    }
    assert.equal(exifSegments(readFileSync(out('default.jpg'))).length, 0, 'native default policy is remove_all');
  });
});

test('a portrait camera JPEG exports upright under every policy', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'portrait');
    mkdirSync(dir);
    copyFileSync(PORTRAIT, path.join(dir, 'p.jpg'));
    const policies = ['preserve_all', 'shooting_only', 'remove_gps', 'remove_all'];
    await exportJob(dh, 'portrait', policies.map((policy) => ({
      input: path.join(dir, 'p.jpg'), output: path.join(dir, `${policy}.jpg`), params: {}, options: { metadata: { policy } },
    })));
    for (const policy of policies) {
      const info = exiftool(path.join(dir, `${policy}.jpg`));
      assert.deepEqual([info['File:ImageWidth'], info['File:ImageHeight']], [102, 205], policy);
      assert.ok(info['IFD0:Orientation'] === undefined || info['IFD0:Orientation'] === 'Horizontal (normal)', policy);
    }
    // preserve_all keeps the segment as it was, only the orientation value differs.
    const a = exifSegments(readFileSync(PORTRAIT))[0].bytes;
    const b = exifSegments(readFileSync(path.join(dir, 'preserve_all.jpg')))[0].bytes;
    assert.equal(a.length, b.length);
    let differing = 0;
    for (let i = 0; i < a.length; i++) differing += a[i] !== b[i];
    assert.ok(differing >= 1 && differing <= 2, `${differing} bytes differ`);
  });
});

test('every EXIF orientation is applied to the pixels', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'orient');
    mkdirSync(dir);
    const items = [];
    for (let o = 1; o <= 8; o++) {
      copyFileSync(`${SAMPLES}/samples/f${o}-exif.jpg`, path.join(dir, `f${o}.jpg`));
      items.push({ input: path.join(dir, `f${o}.jpg`), output: path.join(dir, `f${o}.png`), params: {}, options: { format: 'png' } });
    }
    await exportJob(dh, 'orient', items);
    const ref = decodePng(readFileSync(path.join(dir, 'f1.png')));
    assert.deepEqual([ref.width, ref.height], [40, 80]);
    for (let o = 2; o <= 8; o++) {
      const img = decodePng(readFileSync(path.join(dir, `f${o}.png`)));
      assert.deepEqual([img.width, img.height], [40, 80], `f${o}`);
      let diff = 0;
      for (let i = 0; i < img.pixels.length; i++) diff += Math.abs(img.pixels[i] - ref.pixels[i]);
      assert.ok(diff / img.pixels.length < 12, `f${o} differs from f1 by ${diff / img.pixels.length}`);
    }
  });
});

test('JPEG quality is clamped to 1..100', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'quality');
    mkdirSync(dir);
    copyFileSync(NIKON_GPS, path.join(dir, 'in.jpg'));
    const item = (q, name) => ({ input: path.join(dir, 'in.jpg'), output: path.join(dir, name), params: q === undefined ? {} : { jpeg_quality: q } });
    await exportJob(dh, 'q', [item(0, 'q0.jpg'), item(1, 'q1.jpg'), item(250, 'q250.jpg'), item(100, 'q100.jpg'),
      item(undefined, 'qdefault.jpg'), item(92, 'q92.jpg')]);
    const bytes = (f) => readFileSync(path.join(dir, f));
    assert.deepEqual(bytes('q0.jpg'), bytes('q1.jpg'));
    assert.deepEqual(bytes('q250.jpg'), bytes('q100.jpg'));
    assert.deepEqual(bytes('qdefault.jpg'), bytes('q92.jpg'));
    assert.ok(bytes('q1.jpg').length < bytes('q100.jpg').length);
  });
});

test('RAW items: decoded upright at 16 bits, beside standard items with sharpen on', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'raw');
    mkdirSync(dir);
    makeDng(path.join(dir, 'r6.dng'), 60, 40, 6);
    makeDng(path.join(dir, 'r2.dng'), 60, 40, 2);
    copyFileSync(NIKON_GPS, path.join(dir, 'n.jpg'));
    const params = { develop: { sharpen: 40 } };
    const items = [
      { input: path.join(dir, 'r6.dng'), output: path.join(dir, 'r6.jpg'), params, options: { metadata: { policy: 'preserve_all' } } },
      { input: path.join(dir, 'n.jpg'), output: path.join(dir, 'n1.jpg'), params },
      { input: path.join(dir, 'r2.dng'), output: path.join(dir, 'r2.png'), params: {}, options: { format: 'png' } },
      { input: path.join(dir, 'n.jpg'), output: path.join(dir, 'n2.jpg'), params },
      { input: path.join(dir, 'r6.dng'), output: path.join(dir, 'r6-gps.jpg'), params, options: { metadata: { policy: 'remove_gps' } } },
      { input: path.join(dir, 'r2.dng'), output: path.join(dir, 'r2.jpg'), params: {}, options: { metadata: { policy: 'preserve_all' } } },
    ];
    const done = await exportJob(dh, 'raw', items);
    assert.equal(done.succeeded, items.length);
    const r6 = exiftool(path.join(dir, 'r6.jpg'));
    assert.deepEqual([r6['File:ImageWidth'], r6['File:ImageHeight']], [40, 60]);
    assert.equal(r6['IFD0:Orientation'], 'Horizontal (normal)');
    assert.equal(r6['IFD0:Make'], 'Orvelo Test Camera');
    assert.equal(r6['ExifIFD:ExposureTime'], '1/125');
    assert.equal(r6['GPS:GPSLatitudeRef'], 'North');
    const gps = exiftool(path.join(dir, 'r6-gps.jpg'));
    assert.equal(gps['GPS:GPSLatitudeRef'], undefined);
    assert.equal(gps['IFD0:Model'], 'Export Rig');
    // Orientation 2 is a mirror: LibRaw mirrors the pixels, so the file must not say it again.
    assert.equal(exiftool(path.join(dir, 'r2.jpg'))['IFD0:Orientation'], 'Horizontal (normal)');
    const png = decodePng(readFileSync(path.join(dir, 'r2.png')));
    const left = png.pixels[(20 * png.width + 2) * png.channels], right = png.pixels[(20 * png.width + 57) * png.channels];
    assert.ok(left > right, `mirrored ramp: ${left} > ${right}`);
  });
});

test('full-resolution export from a RAW source; argument and destination checks', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'full');
    mkdirSync(dir);
    makeDng(path.join(dir, 'shot.NEF'), 64, 48, 1);
    copyFileSync(NIKON_GPS, path.join(dir, 'src.jpg'));
    writeFileSync(path.join(dir, 'taken.png'), 'x');
    const call = async (args) => {
      const { id, ...rest } = await dh.call('export_pyramid_full_resolution_with_id_command', {
        imageId: 'tab-1', recipe: {}, options: { format: 'png' }, ...args,
      });
      return rest;
    };
    const ok = await call({ outputPath: path.join(dir, 'out', 'shot.png'), sourcePath: path.join(dir, 'shot.NEF'),
      options: { format: 'png', resize: { mode: 'long_edge', pixels: 32 } } });
    assert.ok(ok.ok, JSON.stringify(ok));
    assert.deepEqual(Object.keys(ok.ok), ['output_path', 'width', 'height', 'encoded_bytes', 'elapsed_ms']);
    assert.equal(ok.ok.output_path, path.join(dir, 'out', 'shot.png'));
    assert.deepEqual([ok.ok.width, ok.ok.height], [32, 24]);
    assert.equal(ok.ok.encoded_bytes, readFileSync(ok.ok.output_path).length);
    const img = decodePng(readFileSync(ok.ok.output_path));
    assert.deepEqual([img.width, img.height], [32, 24]);

    const outside = outsideDir();
    const outsideFile = path.join(outside, 'o.NEF');
    writeFileSync(outsideFile, 'x');
    assert.deepEqual(await call({ outputPath: path.join(dir, 'a.png'), sourcePath: outsideFile }),
      { err: `path outside allowed scope: ${outsideFile}` });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'taken.png') }),
      { err: `export output already exists (no overwrite): ${path.join(dir, 'taken.png')}` });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'src.jpg'), sourcePath: path.join(dir, 'src.jpg'), options: { format: 'jpeg' } }),
      { err: `export output already exists (no overwrite): ${path.join(dir, 'src.jpg')}` });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'b.jpg'), sourcePath: path.join(dir, 'shot.NEF') }),
      { err: 'output extension .jpg does not match the selected PNG format (expected one of: png)' });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'c.png'), imageId: 'nobody' }),
      { err: "No pyramid loaded for image_id 'nobody'" });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'd.png'), recipe: { exposure_ev: 21 } }),
      { err: 'exposure_ev must be finite and within -20..20' });
    assert.deepEqual(await call({ outputPath: path.join(dir, 'e.png'), options: { resize: { percent: 0 } } }),
      { err: 'resize percent must be within 1..1000' });
    assert.ok(!existsSync(path.join(dir, 'c.png')));
  });
});

test('full-resolution export from the stored pyramid: pixels kept by an empty recipe, exposure applied', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'pyr');
    mkdirSync(dir);
    const width = 300, height = 200;  // several tiles at tile size 128
    const pixels = [];
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) pixels.push((x * 7) & 255, (y * 3) & 255, 64, 255);
    await dh.invoke('create_pyramid_with_id_command', { imageId: 'big', pixels, width, height, channels: 4, tileSize: 128 });
    const plain = await dh.invoke('export_pyramid_full_resolution_with_id_command', {
      imageId: 'big', outputPath: path.join(dir, 'plain.png'), recipe: {}, options: { format: 'png' } });
    assert.deepEqual([plain.width, plain.height], [width, height]);
    const img = decodePng(readFileSync(plain.output_path));
    assert.equal(img.channels, 4);
    assert.deepEqual(Array.from(img.pixels), pixels);

    await dh.invoke('export_pyramid_full_resolution_with_id_command', {
      imageId: 'big', outputPath: path.join(dir, 'bright.png'), recipe: { exposure_ev: 1 }, options: { format: 'png' } });
    const bright = decodePng(readFileSync(path.join(dir, 'bright.png')));
    const at = (im, x, y) => Array.from(im.pixels.subarray((y * width + x) * 4, (y * width + x) * 4 + 3));
    assert.deepEqual(at(bright, 0, 0).slice(2), [128]);  // blue 64 doubles
    await dh.invoke('drop_pyramid_with_id_command', { imageId: 'big' });
    assert.deepEqual((await dh.call('export_pyramid_full_resolution_with_id_command', {
      imageId: 'big', outputPath: path.join(dir, 'gone.png'), recipe: {}, options: { format: 'png' } })).err,
      "No pyramid loaded for image_id 'big'");
  });
});
