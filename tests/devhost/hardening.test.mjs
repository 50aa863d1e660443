// What a hostile file or path cannot do: no reader waits on a FIFO, no writer reaches the
// program's own files or a file of another kind, and an imported look has a size cap.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Devhost, outsideDir } from './lib/devhost.mjs';
import { encodePng } from './lib/png.mjs';

// {ok} or {err} of one command, failing the test when no answer comes within `ms`.
async function answer(dh, cmd, args, ms = 10000) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), ms); });
  try {
    const { id, ...rest } = await Promise.race([dh.call(cmd, args), late]);
    return rest;
  } finally {
    clearTimeout(timer);
  }
}

describe('readers refuse anything that is not a regular file, at once', () => {
  let dh, fifo;
  before(() => {
    dh = new Devhost();
    fifo = (name) => {
      const p = path.join(dh.home, name);
      execFileSync('mkfifo', [p]);
      return p;
    };
  });
  after(() => dh.close());

  test('every reading command answers its read error for a FIFO', async () => {
    const cases = [
      ['read_image_bytes', 'a.png', (p) => ({ path: p }), (p) => `Failed to read ${p}: not a regular file`],
      ['import_look_file', 'a.look', (p) => ({ path: p }), (p) => `import_look_file: read ${p} failed: not a regular file`],
      ['read_exif_command', 'a.jpg', (p) => ({ path: p }), (p) => `read ${p}: not a regular file`],
      ['read_raw_exif_command', 'a.dng', (p) => ({ path: p }), (p) => `read ${p}: not a regular file`],
      ['decode_raw_preview', 'b.dng', (p) => ({ path: p }), (p) => `Failed to read RAW file ${p}: not a regular file`],
      ['extract_icc_from_jpeg_bytes_command', 'b.jpg', (p) => ({ path: p }), (p) => `Failed to read JPEG file ${p}: not a regular file`],
      ['load_lut_file', 'a.cube', (p) => ({ path: p }), null],
      ['create_pyramid_from_path_command', 'c.png', (p) => ({ filePath: p, tileSize: 256 }), null],
      ['psd_meta_command', 'a.psd', (p) => ({ imageId: 'x', path: p }), null],
    ];
    for (const [cmd, name, args, err] of cases) {
      const p = fifo(name);
      const r = await answer(dh, cmd, args(p));
      assert.ok('err' in r, `${cmd}: ${JSON.stringify(r)}`);
      if (err) assert.equal(r.err, err(p), cmd);
    }
  });

  test('sixteen EXIF reads of FIFOs leave the workers free for the next command', async () => {
    const pipes = Array.from({ length: 16 }, (_, i) => fifo(`many-${i}.jpg`));
    const replies = await Promise.all(pipes.map((p) => answer(dh, 'read_exif_command', { path: p })));
    for (const [i, r] of replies.entries()) assert.equal(r.err, `read ${pipes[i]}: not a regular file`);
    const png = path.join(dh.home, 'real.png');
    writeFileSync(png, encodePng(1, 1, [1, 2, 3]));
    assert.ok('ok' in (await answer(dh, 'read_exif_command', { path: png })));
  });

  test('an export job whose input is a FIFO is refused before any item starts', async () => {
    const input = fifo('held.png');
    const r = await answer(dh, 'submit_export_job', {
      job: { job_id: 'fifo', items: [{ input, output: path.join(dh.home, 'out.png'), params: {}, options: { format: 'png' } }] },
    });
    assert.deepEqual(r, { err: `export input is not a regular file: ${realpathSync(input)}` });
    assert.equal(dh.events.filter((e) => e.event === 'export-progress' && e.payload.job_id === 'fifo').length, 0);
  });
});

describe('writers keep to their own kind of file and never reach the program\'s files', () => {
  let dh, dataDir, grants, photo, grantsText;
  const photoBytes = Buffer.from([0xff, 0xd8, 0xff, 0xd9, 1, 2, 3, 4]);
  before(() => {
    dataDir = mkdtempSync(path.join(tmpdir(), 'orvelo-hardening-data-'));
    grants = path.join(dataDir, 'allowed-roots.json');
    grantsText = '{\n  "roots": [],\n  "version": 1\n}';
    writeFileSync(grants, grantsText);
    dh = new Devhost({ dataDir });
    mkdirSync(path.join(dh.home, 'Pictures'));
    photo = path.join(dh.home, 'Pictures', 'keep.jpg');
    writeFileSync(photo, photoBytes);
  });
  after(async () => {
    await dh.close();
    rmSync(dataDir, { recursive: true, force: true });
  });

  const psdArgs = (p) => ({ path: p, width: 2, height: 2, layers: [] });

  test('export_look_file and psd_save_command refuse the grants file, a photo and a wrong extension', async () => {
    const look = '{"roots":["/"]}';
    const cases = [
      ['export_look_file', { path: grants, json: look }, `write path outside allowed scope: ${grants}`],
      ['export_look_file', { path: photo, json: look }, `export_look_file: path must end in .look: ${photo}`],
      ['export_look_file', { path: path.join(dh.home, 'Pictures', 'x.txt'), json: look },
        `export_look_file: path must end in .look: ${path.join(dh.home, 'Pictures', 'x.txt')}`],
      ['psd_save_command', psdArgs(grants), `write path outside allowed scope: ${grants}`],
      ['psd_save_command', psdArgs(photo), `PSD path must end in .psd: ${photo}`],
      ['psd_save_command', psdArgs(path.join(dh.home, 'Pictures', 'x.look')),
        `PSD path must end in .psd: ${path.join(dh.home, 'Pictures', 'x.look')}`],
    ];
    for (const [cmd, args, err] of cases) assert.deepEqual(await answer(dh, cmd, args), { err }, `${cmd} ${args.path}`);
    assert.equal(readFileSync(grants, 'utf8'), grantsText);
    assert.deepEqual(readFileSync(photo), photoBytes);
    assert.deepEqual(readdirSync(path.join(dh.home, 'Pictures')), ['keep.jpg']);
  });

  test('a link named like a look or PSD that points at a photo is judged by its target', async () => {
    execFileSync('ln', ['-s', photo, path.join(dh.home, 'Pictures', 'trap.look')]);
    execFileSync('ln', ['-s', photo, path.join(dh.home, 'Pictures', 'trap.psd')]);
    const look = path.join(dh.home, 'Pictures', 'trap.look');
    const psd = path.join(dh.home, 'Pictures', 'trap.psd');
    assert.deepEqual(await answer(dh, 'export_look_file', { path: look, json: '{}' }), { err: `export_look_file: path must end in .look: ${look}` });
    assert.deepEqual(await answer(dh, 'psd_save_command', psdArgs(psd)), { err: `PSD path must end in .psd: ${psd}` });
    assert.deepEqual(readFileSync(photo), photoBytes);
  });

  test('the program\'s own files are outside every read too', async () => {
    assert.deepEqual(await answer(dh, 'read_image_bytes', { path: grants }), { err: `path outside allowed scope: ${grants}` });
    assert.deepEqual(await answer(dh, 'import_look_file', { path: grants }), { err: `path outside allowed scope: ${grants}` });
  });

  test('a look is written whole through a temporary file, replacing the earlier one', async () => {
    const file = path.join(dh.home, 'Pictures', 'warm.look');
    writeFileSync(file, 'old text that is longer than the new one');
    assert.deepEqual(await answer(dh, 'export_look_file', { path: file, json: '{"name":"Warm"}' }), { ok: null });
    assert.equal(readFileSync(file, 'utf8'), '{"name":"Warm"}');
    assert.deepEqual(await answer(dh, 'import_look_file', { path: file }), { ok: '{"name":"Warm"}' });
    assert.deepEqual(readdirSync(path.join(dh.home, 'Pictures')).filter((f) => f.includes('.tmp')), []);
  });

  test('import_look_file reads at most 4 MiB', async () => {
    const cap = 4 * 1024 * 1024;
    const at = path.join(dh.home, 'at-cap.look');
    const over = path.join(dh.home, 'over-cap.look');
    writeFileSync(at, `"${'a'.repeat(cap - 2)}"`);
    writeFileSync(over, `"${'a'.repeat(cap - 1)}"`);
    const r = await answer(dh, 'import_look_file', { path: at });
    assert.equal(r.ok?.length, cap);
    assert.deepEqual(await answer(dh, 'import_look_file', { path: over }),
      { err: `import_look_file: read ${over} failed: the file is larger than ${cap} bytes` });
  });
});

// The type of the file system mounted at `dir`, from the mount table ("devtmpfs", "tmpfs"...).
function mountType(dir) {
  let type = null;
  for (const line of readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const f = line.split(' ');
    if (f[4] === dir) type = f[f.indexOf('-') + 1];
  }
  return type;
}

describe('folders on pseudo-file systems are never proposed, granted or read', () => {
  let dh, dataDir;
  const pseudoSentence = (kind, p) =>
    `cannot grant a folder on ${kind}, a pseudo-file system holding the system's own state rather than files: ${p}`;
  before(() => {
    // Grants written before such folders were refused, and the whole disk granted by hand.
    dataDir = mkdtempSync(path.join(tmpdir(), 'orvelo-pseudo-data-'));
    writeFileSync(path.join(dataDir, 'allowed-roots.json'), JSON.stringify({ roots: ['/proc', '/sys', '/dev', '/'], version: 1 }));
    dh = new Devhost({ dataDir });
  });
  after(async () => {
    await dh.close();
    rmSync(dataDir, { recursive: true, force: true });
  });

  test('proc, sysfs and devtmpfs paths get the reason, not a root', async () => {
    const devtmpfs = mountType('/dev') === 'devtmpfs';
    const cases = [
      ['/proc/self/environ', pseudoSentence('proc', `/proc/${dh.proc.pid}/environ`)],
      ['/proc/cpuinfo', pseudoSentence('proc', '/proc/cpuinfo')],
      ['/sys/kernel', pseudoSentence('sysfs', '/sys/kernel')],
      ...(devtmpfs ? [['/dev/null', pseudoSentence('devtmpfs', '/dev/null')]] : []),
    ];
    for (const [p, err] of cases) assert.deepEqual(await answer(dh, 'prepare_path_grant_command', { rejectedPath: p }), { err }, p);
    for (const [root, kind] of [['/proc', 'proc'], ['/sys', 'sysfs'], ...(devtmpfs ? [['/dev', 'devtmpfs']] : [])])
      assert.deepEqual(await answer(dh, 'grant_path_root_command', { root }), { err: pseudoSentence(kind, root) });
  });

  test('a granted root reaches no file on one, for reads and writes', async () => {
    assert.deepEqual(await answer(dh, 'read_image_bytes', { path: '/proc/self/environ' }),
      { err: `path outside allowed scope: /proc/${dh.proc.pid}/environ` });
    assert.deepEqual(await answer(dh, 'read_image_bytes', { path: '/proc/cpuinfo' }), { err: 'path outside allowed scope: /proc/cpuinfo' });
    assert.deepEqual(await answer(dh, 'import_look_file', { path: '/sys/kernel/uevent_seqnum' }),
      { err: 'path outside allowed scope: /sys/kernel/uevent_seqnum' });
    assert.deepEqual(await answer(dh, 'export_look_file', { path: '/proc/self/x.look', json: '{}' }),
      { err: 'write path outside allowed scope: /proc/self/x.look' });
    // The grant of "/" still opens a file elsewhere.
    const outside = outsideDir('pseudo-');
    writeFileSync(path.join(outside, 'a.look'), '{}');
    assert.deepEqual(await answer(dh, 'import_look_file', { path: path.join(outside, 'a.look') }), { ok: '{}' });
    rmSync(outside, { recursive: true, force: true });
  });

  test('a file in /dev/shm gets /dev/shm proposed, never the devtmpfs /dev above it', async (t) => {
    if (mountType('/dev') !== 'devtmpfs' || !existsSync('/dev/shm')) return t.skip('no devtmpfs /dev with a /dev/shm here');
    const fresh = new Devhost();
    const dir = mkdtempSync('/dev/shm/orvelo-shm-');
    try {
      writeFileSync(path.join(dir, 'a.png'), encodePng(1, 1, [1, 2, 3]));
      assert.deepEqual(await answer(fresh, 'prepare_path_grant_command', { rejectedPath: path.join(dir, 'a.png') }),
        { ok: ['/dev/shm', '/dev/shm'] });
      assert.deepEqual(await answer(fresh, 'grant_path_root_command', { root: '/dev/shm' }), { ok: null });
      assert.ok('ok' in (await answer(fresh, 'read_image_bytes', { path: path.join(dir, 'a.png') })));
      assert.deepEqual(await answer(fresh, 'grant_path_root_command', { root: '/dev' }), { err: pseudoSentence('devtmpfs', '/dev') });
    } finally {
      await fresh.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
