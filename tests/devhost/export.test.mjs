// Batch export through the dev host: job checks, the queue, progress events and the pixels of
// real files written and read back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync, readdirSync, symlinkSync, rmSync } from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Devhost, devhostBin, outsideDir } from './lib/devhost.mjs';
import { decodePng, encodePng } from './lib/png.mjs';

function rgbAt(img, x, y) {
  const o = (y * img.width + x) * img.channels;
  return [img.pixels[o], img.pixels[o + 1], img.pixels[o + 2]];
}

// ---- helpers ---------------------------------------------------------------------------------

function progress(dh, jobId) {
  return dh.events.filter((e) => e.event === 'export-progress' && e.payload.job_id === jobId).map((e) => e.payload);
}
function finished(dh, jobId, timeoutMs = 60000) {
  return dh.waitEvent(
    (e) => e.event === 'export-progress' && e.payload.job_id === jobId &&
      (e.payload.type === 'job_done' || e.payload.type === 'job_cancelled'),
    timeoutMs,
  ).then((e) => e.payload);
}
function noTempFiles(dir) {
  return readdirSync(dir, { recursive: true }).filter((f) => String(f).includes('.qs-export-')).length === 0;
}

// A large input keeps the worker busy with its job for a while (a pipe cannot: inputs that are
// not regular files are refused when the job is checked).
function heldInput(file) {
  const side = 5000;
  writeFileSync(file, encodePng(side, side, new Uint8Array(side * side * 3).fill(90)));
}

// {ok} or {err} of one command.
async function call(dh, cmd, args) {
  const { id, ...rest } = await dh.call(cmd, args);
  return rest;
}

async function withHost(fn) {
  const dh = new Devhost();
  try {
    await fn(dh);
  } finally {
    await dh.close();
  }
}

// ---- tests -----------------------------------------------------------------------------------

test('recipe pixel table through real PNG exports', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'recipe');
    mkdirSync(dir);
    const cases = [
      { name: 'empty recipe', w: 1, h: 1, input: [10, 20, 30], params: {}, expect: { '0,0': [10, 20, 30] } },
      { name: 'exposure 1', w: 1, h: 1, input: [64, 200, 0], params: { exposure_ev: 1 }, expect: { '0,0': [128, 255, 0] } },
      { name: 'in_black 64', w: 1, h: 1, input: [64, 128, 255], params: { levels: { in_black: 64 } }, expect: { '0,0': [0, 85, 255] } },
      {
        name: 'vignette 100', w: 3, h: 3, input: Array(27).fill(200), params: { develop: { vignette: 100 } },
        expect: { '0,0': [66, 66, 66], '1,0': [133, 133, 133], '1,1': [200, 200, 200], '2,2': [66, 66, 66], '0,1': [133, 133, 133] },
      },
    ];
    const items = cases.map((c, i) => {
      const input = path.join(dir, `in${i}.png`);
      writeFileSync(input, encodePng(c.w, c.h, c.w === 1 ? c.input : c.input));
      return { input, output: path.join(dir, 'out', `out${i}.png`), params: c.params, options: { format: 'png' } };
    });
    const id = await dh.invoke('submit_export_job', { job: { job_id: 'pixels', items } });
    assert.equal(id, 'pixels');
    const done = await finished(dh, 'pixels');
    assert.equal(done.succeeded, cases.length, JSON.stringify(progress(dh, 'pixels')));
    cases.forEach((c, i) => {
      const img = decodePng(readFileSync(items[i].output));
      assert.equal(img.width, c.w);
      assert.deepEqual(img.chunks, ['IHDR', 'IDAT', 'IEND'], 'no metadata chunks');
      for (const [at, rgb] of Object.entries(c.expect)) {
        const [x, y] = at.split(',').map(Number);
        assert.deepEqual(rgbAt(img, x, y), rgb, `${c.name} at ${at}`);
      }
    });
    assert.ok(noTempFiles(dir));
  });
});

test('the export pool size given to the dev host for benchmarks is the one a job is scheduled with', async () => {
  const dh = new Devhost({ extraArgs: ['--export-pool-threads', '2'] });
  try {
    const dir = path.join(dh.home, 'pool');
    mkdirSync(dir);
    writeFileSync(path.join(dir, 'a.png'), encodePng(2, 2, Array(12).fill(10)));
    const job = { job_id: 'pool', items: [{ input: path.join(dir, 'a.png'), output: path.join(dir, 'b.png'), params: {}, options: { format: 'png' } }] };
    assert.equal(await dh.invoke('submit_export_job', { job }), 'pool');
    assert.equal((await finished(dh, 'pool')).succeeded, 1);
    assert.equal(progress(dh, 'pool')[0].max_parallel_items, 2);
  } finally {
    await dh.close();
  }
  for (const bad of ['0', 'x', '2x']) {
    const r = spawnSync(devhostBin, ['--stdio', '--export-pool-threads', bad], { input: '', encoding: 'utf8' });
    assert.equal(r.status, 2, bad);
    assert.match(r.stderr, /--export-pool-threads N/);
  }
});

test('two-item job: events with their keys in order, outputs rewritten to resolved paths', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'two');
    mkdirSync(path.join(dir, 'sub'), { recursive: true });
    writeFileSync(path.join(dir, 'a.png'), encodePng(4, 3, Array(36).fill(90)));
    writeFileSync(path.join(dir, 'b.png'), encodePng(2, 2, Array(12).fill(10)));
    const job = {
      job_id: 'two',
      items: [
        { input: path.join(dir, 'sub', '..', 'a.png'), output: path.join(dir, 'sub', '..', 'new', 'a.png'), params: {}, options: { format: 'png' } },
        { input_path: path.join(dir, 'b.png'), output_path: path.join(dir, 'b.tiff'), params: {}, options: { format: 'tiff' } },
      ],
    };
    assert.equal(await dh.invoke('submit_export_job', { job }), 'two');
    const done = await finished(dh, 'two');
    const ev = progress(dh, 'two');
    assert.deepEqual(Object.keys(ev[0]), ['type', 'job_id', 'total_items', 'max_parallel_items', 'resident_budget_bytes']);
    assert.equal(ev[0].type, 'job_scheduled');
    assert.equal(ev[0].total_items, 2);
    assert.equal(ev[0].resident_budget_bytes, 1500000000);
    assert.ok(ev[0].max_parallel_items >= 1);
    assert.deepEqual(Object.keys(done), ['type', 'job_id', 'total', 'succeeded', 'failed', 'total_elapsed_ms']);
    assert.deepEqual([done.total, done.succeeded, done.failed], [2, 2, 0]);
    assert.equal(ev.at(-1), done);
    for (const index of [0, 1]) {
      const started = ev.findIndex((e) => e.type === 'item_started' && e.index === index);
      const ended = ev.findIndex((e) => e.type === 'item_done' && e.index === index);
      assert.ok(started > 0 && ended > started);
      assert.deepEqual(Object.keys(ev[started]), ['type', 'job_id', 'index', 'name']);
      assert.deepEqual(Object.keys(ev[ended]), ['type', 'job_id', 'index', 'output_path', 'elapsed_ms']);
    }
    assert.equal(ev.find((e) => e.type === 'item_started' && e.index === 0).name, 'a.png');
    const out0 = ev.find((e) => e.type === 'item_done' && e.index === 0).output_path;
    assert.equal(out0, path.join(dir, 'new', 'a.png'));
    assert.equal(decodePng(readFileSync(out0)).width, 4);
    assert.ok(readFileSync(path.join(dir, 'b.tiff')).subarray(0, 2).toString('latin1') === 'II' ||
      readFileSync(path.join(dir, 'b.tiff')).subarray(0, 2).toString('latin1') === 'MM');
    // The finished job's id is free again.
    assert.equal(await dh.invoke('submit_export_job', {
      job: { job_id: 'two', items: [{ input: path.join(dir, 'b.png'), output: path.join(dir, 'again.png'), params: {}, options: { format: 'png' } }] },
    }), 'two');
    await dh.waitEvent((e) => e.event === 'export-progress' && e.payload.type === 'job_done' &&
      e.payload.job_id === 'two' && e.payload !== done);
  });
});

test('submit checks answer sentences and queue nothing', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'checks');
    mkdirSync(dir);
    const input = path.join(dir, 'a.png');
    writeFileSync(input, encodePng(1, 1, [1, 2, 3]));
    writeFileSync(path.join(dir, 'taken.png'), 'x');
    symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling.png'));
    const outside = outsideDir();
    const outsideFile = path.join(outside, 'o.png');
    writeFileSync(outsideFile, encodePng(1, 1, [1, 2, 3]));
    const item = (extra) => ({ input, output: path.join(dir, 'x.png'), params: {}, options: { format: 'png' }, ...extra });
    const cases = [
      [{ job_id: 'a', items: [] }, 'Export job has no items'],
      [{ job_id: 'a', items: Array.from({ length: 501 }, (_, i) => item({ output: path.join(dir, `o${i}.png`) })) },
        'Export job exceeds the 500 item limit'],
      [{ job_id: 'a', items: [item({ input: outsideFile })] }, `path outside allowed scope: ${outsideFile}`],
      [{ job_id: 'a', items: [item({ output: path.join(dir, 'taken.png') })] },
        `export output already exists (no overwrite): ${path.join(dir, 'taken.png')}`],
      [{ job_id: 'a', items: [item({ output: path.join(dir, 'dangling.png') })] },
        `export output already exists (no overwrite): ${path.join(dir, 'dangling.png')}`],
      [{ job_id: 'a', items: [item({ output: path.join(dir, 'x.jpg') })] },
        'output extension .jpg does not match the selected PNG format (expected one of: png)'],
      [{ job_id: 'a', items: [item({ output: path.join(dir, 'C.png') }), item({ output: path.join(dir, 'c.PNG') })] },
        `duplicate export output in job: ${path.join(dir, 'c.PNG')}`],
      [{ job_id: 'a', items: [item({ options: { format: 'png', watermark: { enabled: true, logo_path: outsideFile } } })] },
        `watermark logo path: path outside allowed scope: ${outsideFile}`],
      [{ job_id: 'a', items: [item({ params: { lut_size: 2, lut_rgba8: Array(31).fill(0) } })] },
        'LUT size mismatch: expected 32 bytes, got 31'],
      [{ job_id: 'a', items: [item({ options: { format: 'png', resize: { percent: 0 } } })] },
        'resize percent must be within 1..1000'],
      [{ job_id: 'a', items: [{ input, output: path.join(dir, 'x.png') }] },
        'invalid args `job` for command `submit_export_job`: missing field `params`'],
      [{ job_id: 'a', items: [item({ options: { format: 'tif' } })] },
        'invalid args `job` for command `submit_export_job`: unknown variant `tif`, expected one of `jpeg`, `png`, `tiff`'],
    ];
    for (const [job, sentence] of cases) assert.deepEqual(await call(dh, 'submit_export_job', { job }), { err: sentence });
    // A disabled watermark may name any logo.
    assert.deepEqual(await call(dh, 'submit_export_job', {
      job: { job_id: 'ok', items: [item({ options: { format: 'png', watermark: { logo_path: outsideFile } } })] },
    }), { ok: 'ok' });
    assert.equal((await finished(dh, 'ok')).succeeded, 1);
    assert.equal(dh.events.filter((e) => e.event === 'export-progress' && e.payload.job_id === 'a').length, 0);
    assert.deepEqual(await call(dh, 'cancel_export_job', { jobId: 'never-submitted' }), { ok: null });
    rmSync(outside, { recursive: true, force: true });
  });
});

test('queue: duplicate ids, a full queue, cancel before start, inputs removed before the job runs', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'queue');
    mkdirSync(dir);
    const input = path.join(dir, 'a.png');
    writeFileSync(input, encodePng(2, 2, Array(12).fill(7)));
    heldInput(path.join(dir, 'held.png'));
    {
      const job = (id, inputs = [input]) => ({
        job_id: id,
        items: inputs.map((inp, i) => ({ input: inp, output: path.join(dir, `${id}-${i}.png`), params: {}, options: { format: 'png' } })),
      });
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('busy', [path.join(dir, 'held.png')]) }), { ok: 'busy' });
      await dh.waitEvent((e) => e.event === 'export-progress' && e.payload.type === 'item_started' && e.payload.job_id === 'busy');
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('busy') }), { err: 'Export job id already exists: busy' });

      const doomed = path.join(dir, 'doomed.png');
      writeFileSync(doomed, encodePng(1, 1, [1, 1, 1]));
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('cancelled', [input, input, input]) }), { ok: 'cancelled' });
      assert.deepEqual(await call(dh, 'cancel_export_job', { jobId: 'cancelled' }), { ok: null });
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('removed', [doomed, doomed]) }), { ok: 'removed' });
      for (let i = 0; i < 6; i++) assert.deepEqual(await call(dh, 'submit_export_job', { job: job(`w${i}`) }), { ok: `w${i}` });
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('ninth') }),
        { err: 'Export queue unavailable or full: sending on a full channel' });
      rmSync(doomed);

      const busy = await finished(dh, 'busy');
      assert.equal(busy.succeeded, 1);
      assert.deepEqual(await finished(dh, 'cancelled'), { type: 'job_cancelled', job_id: 'cancelled', processed: 0 });
      assert.deepEqual(progress(dh, 'cancelled').map((e) => e.type), ['job_scheduled', 'job_cancelled']);

      const removed = await finished(dh, 'removed');
      assert.deepEqual([removed.total, removed.succeeded, removed.failed], [2, 0, 2]);
      const failures = progress(dh, 'removed').filter((e) => e.type === 'item_failed');
      assert.equal(failures.length, 2);
      for (const f of failures) assert.match(f.error, /^path canonicalize failed: /);
      assert.equal(progress(dh, 'removed').filter((e) => e.type === 'item_started').length, 2);

      for (let i = 0; i < 6; i++) assert.equal((await finished(dh, `w${i}`)).succeeded, 1);
      // The refused ninth job left no trace: its id is accepted now.
      assert.deepEqual(await call(dh, 'submit_export_job', { job: job('ninth') }), { ok: 'ninth' });
      assert.equal((await finished(dh, 'ninth')).succeeded, 1);
    }
  });
});

test('sixteen-bit PNG input is exported from its 8-bit reduction; corrupt input names its path', async () => {
  await withHost(async (dh) => {
    const dir = path.join(dh.home, 'depth');
    mkdirSync(dir);
    const sixteen = [0, 127, 128, 65535, 32896, 1000];
    writeFileSync(path.join(dir, 'deep.png'), encodePng(2, 1, sixteen, { depth: 16 }));
    writeFileSync(path.join(dir, 'bad.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 1, 2, 3]));
    const items = [
      { input: path.join(dir, 'deep.png'), output: path.join(dir, 'deep-out.png'), params: {}, options: { format: 'png' } },
      { input: path.join(dir, 'bad.jpg'), output: path.join(dir, 'bad-out.png'), params: {}, options: { format: 'png' } },
    ];
    await dh.invoke('submit_export_job', { job: { job_id: 'depth', items } });
    const done = await finished(dh, 'depth');
    assert.deepEqual([done.succeeded, done.failed], [1, 1]);
    const img = decodePng(readFileSync(path.join(dir, 'deep-out.png')));
    assert.deepEqual([...rgbAt(img, 0, 0), ...rgbAt(img, 1, 0)], sixteen.map((v) => Math.floor((v + 128) / 257)));
    const failed = progress(dh, 'depth').find((e) => e.type === 'item_failed');
    assert.equal(failed.index, 1);
    assert.ok(failed.error.startsWith(`${path.join(dir, 'bad.jpg')}: decode standard image: `), failed.error);
    assert.ok(!existsSync(path.join(dir, 'bad-out.png')));
  });
});
