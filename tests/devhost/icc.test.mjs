// The three ICC commands against Little CMS's transicc and exiftool, on Debian's ICC profiles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir } from './lib/devhost.mjs';

const colord = '/usr/share/color/icc/colord';
const free = '/usr/share/color/icc';
const malformed = '/usr/libexec/installed-tests/colord';

let dh;
let dir;
before(() => {
  dh = new Devhost();
  dir = path.join(dh.home, 'icc');
  mkdirSync(dir);
});
after(async () => {
  await dh.close();
});

const bytesOf = (file) => [...readFileSync(file)];

// Little CMS's own calculator: 8-bit values in, perceptual to its built-in sRGB, bounded.
function transicc(profile, rgbTriples) {
  const input = rgbTriples.map((t) => t.join(' ')).join('\n') + '\n';
  const out = execFileSync('transicc', ['-s', '-t0', '-n', `-i${profile}`, '-o*sRGB'], { input, stdio: ['pipe', 'pipe', 'ignore'] });
  return out.toString().trim().split('\n').filter((l) => /^[\d.\s-]+$/.test(l.trim())).map((l) => l.trim().split(/\s+/).map(Number));
}

const SAMPLES = [[0, 0, 0], [255, 255, 255], [255, 0, 0], [0, 255, 0], [0, 0, 255], [128, 64, 32], [12, 200, 90], [250, 250, 10], [77, 77, 77]];

test('apply_icc_command converts like transicc and keeps alpha', async () => {
  // Matrix-shaper profiles within one level; the measured display profile is table-based, where the
  // 8-bit transform's interpolation may differ from transicc's floating point by two.
  const profiles = [[`${colord}/AdobeRGB1998.icc`, 1], [`${colord}/ProPhotoRGB.icc`, 1], [`${colord}/SwappedRedAndGreen.icc`, 1],
    [`${colord}/Rec709.icc`, 1], [`${free}/compatibleWithAdobeRGB1998.icc`, 1], [`${free}/LStar-RGB.icc`, 1], [`${malformed}/ibm-t61.icc`, 2]];
  const pixels = SAMPLES.flatMap((s, i) => [...s, 255 - i * 20]);
  for (const [profile, tolerance] of profiles) {
    const ours = await dh.invoke('apply_icc_command', { pixels, width: SAMPLES.length, height: 1, iccProfileData: bytesOf(profile) });
    const peer = transicc(profile, SAMPLES);
    assert.equal(peer.length, SAMPLES.length, profile);
    SAMPLES.forEach((_, i) => {
      for (let c = 0; c < 3; c++) {
        const want = Math.round(peer[i][c]);
        assert.ok(Math.abs(ours[i * 4 + c] - want) <= tolerance, `${path.basename(profile)} pixel ${i} channel ${c}: ${ours[i * 4 + c]} vs ${want}`);
      }
      assert.equal(ours[i * 4 + 3], 255 - i * 20, 'alpha');
    });
  }
  // Red and green trade places.
  const swapped = await dh.invoke('apply_icc_command', { pixels: [255, 0, 0, 255], width: 1, height: 1, iccProfileData: bytesOf(`${colord}/SwappedRedAndGreen.icc`) });
  assert.ok(swapped[0] < 5 && swapped[1] > 250, `${swapped}`);
});

test('profiles that are not RGB, or broken, leave the pixels as they were', async () => {
  const pixels = [10, 20, 30, 40, 200, 150, 100, 50];
  for (const profile of [`${free}/ITULab.icc`, `${free}/LCMSLABI.ICM`, `${free}/Gray.icc`, `${free}/Gray-CIE_L.icc`, `${malformed}/corrupt-dict.icc`,
    `${colord}/x11-colors.icc`]) {
    const r = await dh.invoke('apply_icc_command', { pixels, width: 2, height: 1, iccProfileData: bytesOf(profile) });
    assert.equal(r.length, pixels.length, profile);
    if (!profile.includes('corrupt')) assert.deepEqual(r, pixels, profile);
  }
  const garbage = Array.from({ length: 400 }, (_, i) => (i * 37) & 255);
  assert.deepEqual(await dh.invoke('apply_icc_command', { pixels, width: 2, height: 1, iccProfileData: garbage }), pixels);
});

test('apply_icc_command checks, in order', async () => {
  const profile = bytesOf(`${colord}/sRGB.icc`);
  const cases = [
    [{ pixels: [1, 2, 3, 4], width: 1, height: 1, iccProfileData: profile.slice(0, 127) }, 'ICC profile too small: 127 bytes (min 128)'],
    [{ pixels: Array(15).fill(0), width: 2, height: 2, iccProfileData: [] }, 'Pixel buffer size mismatch: expected 16 bytes (2x2 RGBA), got 15'],
    [{ pixels: [1, 2, 3, 4], width: 1, height: 1, iccProfileData: [] }, 'ICC profile data is empty'],
    [{ pixels: [], width: 0, height: 1, iccProfileData: profile }, 'Image dimensions and channels must be non-zero'],
  ];
  for (const [args, want] of cases) assert.equal((await dh.call('apply_icc_command', args)).err, want);
  const ok = await dh.invoke('apply_icc_command', { pixels: [1, 2, 3, 4], width: 1, height: 1, iccProfileData: profile.slice(0, 128) });
  assert.deepEqual(ok, [1, 2, 3, 4], 'a header alone is no usable profile');
});

// exiftool's first description record (the English one in these files), without non-ASCII characters.
function peerDescription(file) {
  const first = execFileSync('exiftool', ['-a', '-s3', '-ProfileDescription', file]).toString().split('\n')[0];
  return [...first].filter((ch) => ch.charCodeAt(0) < 128).join('');
}

test('get_icc_description_command gives the ASCII description', async () => {
  const files = ['AdobeRGB1998.icc', 'Bluish.icc', 'Crayons.icc', 'ProPhotoRGB.icc', 'Rec709.icc', 'sRGB.icc', 'x11-colors.icc']
    .map((f) => `${colord}/${f}`)
    .concat([`${free}/ITULab.icc`, `${free}/LStar-RGB.icc`, `${free}/LCMSXYZI.ICM`, `${free}/CineonLog_M.icc`, `${malformed}/ibm-t61.icc`,
      `${malformed}/corrupt-dict.icc`]);
  for (const f of files) {
    // exiftool drops trailing blanks (CineonLog_M.icc has one).
    const ours = await dh.invoke('get_icc_description_command', { iccProfileData: bytesOf(f) });
    assert.equal(ours.trimEnd(), peerDescription(f), f);
  }
  assert.equal(await dh.invoke('get_icc_description_command', { iccProfileData: Array(300).fill(7) }), '');
  assert.equal((await dh.call('get_icc_description_command', { iccProfileData: [] })).err, 'ICC profile data is empty');
  assert.equal((await dh.call('get_icc_description_command', { iccProfileData: Array(127).fill(0) })).err, 'ICC profile too small: 127 bytes');
});

function segment(marker, payload) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}
const iccChunk = (seq, count, piece) => segment(0xe2, Buffer.concat([Buffer.from('ICC_PROFILE\0', 'latin1'), Buffer.from([seq, count]), piece]));

test('extract_icc_from_jpeg_bytes_command finds profiles exiftool embedded', async () => {
  const plain = path.join(dir, 'plain.jpg');
  execFileSync('convert', ['-size', '16x16', 'xc:gray', '-strip', plain]);
  // ITULab.icc (431,756 bytes) needs seven chunks.
  for (const profile of [`${free}/ITULab.icc`, `${colord}/AdobeRGB1998.icc`]) {
    const jpeg = path.join(dir, `${path.basename(profile)}.jpg`);
    copyFileSync(plain, jpeg);
    execFileSync('exiftool', ['-q', '-overwrite_original', `-ICC_Profile<=${profile}`, jpeg]);
    const r = await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: jpeg });
    assert.deepEqual(Object.keys(r), ['icc_bytes', 'description', 'source']);
    assert.ok(Buffer.from(r.icc_bytes).equals(readFileSync(profile)), profile);
    assert.equal(r.description, peerDescription(profile));
    assert.equal(r.source, 'embedded');
  }
  assert.deepEqual(await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: plain }), { icc_bytes: [], description: '', source: 'none' });
});

test('extract_icc_from_jpeg_bytes_command edge cases', async () => {
  const soi = Buffer.from([0xff, 0xd8]);
  const eoi = Buffer.from([0xff, 0xd9]);
  const small = Buffer.alloc(127, 0x61);
  const write = (name, ...parts) => {
    const p = path.join(dir, name);
    writeFileSync(p, Buffer.concat(parts));
    return p;
  };
  const tiny = write('tiny.jpg', soi, iccChunk(1, 1, small), eoi);
  assert.deepEqual(await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: tiny }), { icc_bytes: [...small], description: '', source: 'embedded' });
  const gap = write('gap.jpg', soi, iccChunk(1, 3, Buffer.from('a')), iccChunk(3, 3, Buffer.from('c')), eoi);
  const empty = write('empty.jpg');
  for (const p of [gap, empty]) {
    assert.deepEqual(await dh.invoke('extract_icc_from_jpeg_bytes_command', { path: p }), { icc_bytes: [], description: '', source: 'none' }, p);
  }
  const outside = path.join(outsideDir(), 'x.jpg');
  copyFileSync(tiny, outside);
  assert.match((await dh.call('extract_icc_from_jpeg_bytes_command', { path: outside })).err, /^path outside allowed scope: /);
  const given = `${dir}/./`;
  assert.ok((await dh.call('extract_icc_from_jpeg_bytes_command', { path: given })).err.startsWith(`Failed to read JPEG file ${given}: `));
  assert.ok(existsSync(tiny));
});
