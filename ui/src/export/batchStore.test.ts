import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '../platform';
import { FakeTransport } from '../platform/fakeTransport';
import { addCurrentImage, addFilePaths, cancel, closePanel, currentJobId, lutFields, openPanel, resetBatchStore, retryFailed, start, useBatchStore } from './batchStore';

const flush = () => new Promise((r) => setTimeout(r, 0));

let fake: FakeTransport;

beforeEach(async () => {
  resetBatchStore();
  fake = new FakeTransport();
  fake.answers.list_lut_presets = () => [{ id: 'identity', title: 'Identity', size: 2, rgba8: new Array(32).fill(1) }];
  useTransport(fake);
  await openPanel();
});
afterEach(() => {
  closePanel();
  useTransport(null);
});

const emit = (payload: Record<string, unknown>) => fake.deliver('export-progress', payload);
const statuses = () => useBatchStore.getState().rows.map((_, i) => useBatchStore.getState().progress[i]?.status);

describe('batch runs over the export queue', () => {
  it('three rows, the second failing: ok / failed / ok, 2 and 1, and a retry of one item under a new job id', async () => {
    fake.answers.submit_export_job = (a) => (a.job as { job_id: string }).job_id;
    await addFilePaths(['/in/a.jpg', '/in/b.jpg', '/in/c.jpg'], { exposure: 0.5 });
    expect(useBatchStore.getState().listenerReady).toBe(true);
    await start();
    const [job] = fake.callsOf('submit_export_job') as { job: { job_id: string; items: { input: string; output: string; params: { exposure_ev: number; jpeg_quality: number }; options: Record<string, unknown> }[] } }[];
    expect(job.job.items.map((i) => [i.input, i.output])).toEqual([
      ['/in/a.jpg', '/in/a-export.jpg'],
      ['/in/b.jpg', '/in/b-export.jpg'],
      ['/in/c.jpg', '/in/c-export.jpg'],
    ]);
    expect(job.job.items[0].params).toMatchObject({ exposure_ev: 0.5, jpeg_quality: 92, lut_size: 0 });
    expect('format' in job.job.items[0].options).toBe(false);
    const id = job.job.job_id;
    expect(id).toMatch(/^job-[0-9a-f-]{36}$/);
    emit({ type: 'job_scheduled', job_id: id, total_items: 3, max_parallel_items: 2, resident_budget_bytes: 1500000000 });
    emit({ type: 'item_started', job_id: id, index: 0, name: 'a.jpg' });
    emit({ type: 'item_started', job_id: 'job-other', index: 1, name: 'b.jpg' });
    expect(statuses()).toEqual(['running', undefined, undefined]);
    emit({ type: 'item_done', job_id: id, index: 0, output_path: '/in/a-export.jpg', elapsed_ms: 120 });
    emit({ type: 'item_failed', job_id: id, index: 1, error: '/in/b.jpg: decode standard image: bad' });
    emit({ type: 'item_started', job_id: id, index: 2, name: 'c.jpg' });
    emit({ type: 'item_done', job_id: id, index: 2, output_path: '/in/c-export.jpg', elapsed_ms: 80 });
    emit({ type: 'job_done', job_id: id, total: 3, succeeded: 2, failed: 1, total_elapsed_ms: 900 });
    const s = useBatchStore.getState();
    expect(statuses()).toEqual(['ok', 'failed', 'ok']);
    expect(s.progress[1].error).toContain('decode standard image');
    expect(s.summary).toMatchObject({ total: 3, succeeded: 2, failed: 1, elapsedMs: 900, cancelled: false });
    expect(s.running).toBe(false);
    // late events of the finished job change nothing
    emit({ type: 'item_failed', job_id: id, index: 0, error: 'late' });
    expect(statuses()).toEqual(['ok', 'failed', 'ok']);

    await retryFailed();
    const retry = fake.callsOf('submit_export_job')[1] as { job: { job_id: string; items: { input: string }[] } };
    expect(retry.job.job_id).not.toBe(id);
    expect(retry.job.items.map((i) => i.input)).toEqual(['/in/b.jpg']);
    expect(useBatchStore.getState().rows.map((r) => r.input)).toEqual(['/in/b.jpg']);
  });

  it('a cancel pressed before the submit answer is sent once the job is accepted', async () => {
    let accept: (v: unknown) => void = () => {};
    fake.answers.submit_export_job = () => new Promise((r) => (accept = r));
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    const running = start();
    await flush();
    const id = currentJobId()!;
    await cancel();
    expect(fake.callsOf('cancel_export_job')).toEqual([]);
    accept(id);
    await running;
    expect(fake.callsOf('cancel_export_job')).toEqual([{ jobId: id }]);
    emit({ type: 'job_cancelled', job_id: id, processed: 0 });
    expect(useBatchStore.getState().summary).toMatchObject({ cancelled: true, processed: 0, total: 2 });
  });

  it('a failed cancel is withdrawn and shown, and may be tried again', async () => {
    fake.answers.submit_export_job = (a) => (a.job as { job_id: string }).job_id;
    let fail = true;
    fake.answers.cancel_export_job = () => (fail ? Promise.reject('bridge down') : null);
    await addFilePaths(['/in/a.jpg'], {});
    await start();
    await cancel();
    expect(useBatchStore.getState().error).toBe('bridge down');
    fail = false;
    await cancel();
    expect(fake.callsOf('cancel_export_job')).toHaveLength(2);
    expect(useBatchStore.getState().error).toBeNull();
  });

  it('a refused submission marks the queue rows failed with the native sentence', async () => {
    fake.answers.submit_export_job = () => Promise.reject('Export queue unavailable or full: sending on a full channel');
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    await start();
    const s = useBatchStore.getState();
    expect(statuses()).toEqual(['failed', 'failed']);
    expect(s.error).toContain('full channel');
    expect(s.summary).toMatchObject({ succeeded: 0, failed: 2, cancelled: false });
  });

  it('Start after a run exports only the rows not yet written; with every row written it sends nothing', async () => {
    fake.answers.submit_export_job = (a) => (a.job as { job_id: string }).job_id;
    type Job = { job: { job_id: string; items: { input: string }[] } };
    const inputs = (call: number) => (fake.callsOf('submit_export_job')[call] as Job).job.items.map((i) => i.input);
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    await start();
    const id = (fake.callsOf('submit_export_job')[0] as Job).job.job_id;
    emit({ type: 'item_done', job_id: id, index: 0, output_path: '/in/a-export.jpg', elapsed_ms: 10 });
    emit({ type: 'item_done', job_id: id, index: 1, output_path: '/in/b-export.jpg', elapsed_ms: 10 });
    emit({ type: 'job_done', job_id: id, total: 2, succeeded: 2, failed: 0, total_elapsed_ms: 20 });
    await start();
    expect(fake.callsOf('submit_export_job')).toHaveLength(1);
    await addFilePaths(['/in/c.jpg'], {});
    await start();
    expect(inputs(1)).toEqual(['/in/c.jpg']);
    expect(useBatchStore.getState().rows.map((r) => r.input)).toEqual(['/in/c.jpg']);
  });

  it('rows are refused while a run is going', async () => {
    fake.answers.submit_export_job = () => new Promise(() => {});
    await addFilePaths(['/in/a.jpg'], {});
    void start();
    await flush();
    await addFilePaths(['/in/z.jpg'], {});
    expect(useBatchStore.getState().rows).toHaveLength(1);
  });
});

describe('proposed outputs against the files on disk', () => {
  type Job = { job: { job_id: string; items: { input: string; output: string }[] } };
  const outputs = (call: number) => (fake.callsOf('submit_export_job')[call] as Job).job.items.map((i) => i.output.split('/').pop());
  let onDisk: string[];
  beforeEach(() => {
    onDisk = ['a.jpg', 'b.jpg', 'c.jpg'];
    fake.answers.list_folder_command = (a) => (a.folder === '/in' && a.recursive === false ? onDisk.map((fileName) => ({ fileName, path: `/in/${fileName}` })) : []);
    fake.answers.submit_export_job = (a) => (a.job as { job_id: string }).job_id;
  });
  const rowOutputs = () => useBatchStore.getState().rows.map((r) => r.output.split('/').pop());

  it.each([
    ['nothing exported yet', [], ['a-export.jpg', 'b-export.jpg', 'c-export.jpg']],
    ['one earlier export', ['b-export.jpg'], ['a-export.jpg', 'b-export-2.jpg', 'c-export.jpg']],
    ['an earlier pass, in other letter case', ['A-EXPORT.JPG', 'b-export.jpg', 'b-export-2.jpg', 'c-export.jpg'], ['a-export-2.jpg', 'b-export-3.jpg', 'c-export-2.jpg']],
  ])('Add Files skips the names on disk: %s', async (_, existing, expected) => {
    onDisk.push(...existing);
    await addFilePaths(['/in/a.jpg', '/in/b.jpg', '/in/c.jpg'], {});
    expect(rowOutputs()).toEqual(expected);
    expect(fake.callsOf('list_folder_command')).toEqual([{ folder: '/in', recursive: false }]);
  });

  it('a folder that cannot be listed leaves the names to the native check', async () => {
    fake.answers.list_folder_command = () => Promise.reject('path outside allowed scope: /in');
    await addFilePaths(['/in/a.jpg'], {});
    expect(rowOutputs()).toEqual(['a-export.jpg']);
  });

  it('a file that appears before Start gives its row the next free name; chosen destinations stay', async () => {
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    fake.answers['plugin:dialog|save'] = () => '/in/mine.jpg';
    await addCurrentImage('/in/c.jpg', {}, { on: false, imageId: '' });
    onDisk.push('b-export.jpg', 'mine.jpg');
    await start();
    expect(outputs(0)).toEqual(['a-export.jpg', 'b-export-2.jpg', 'mine.jpg']);
    expect(rowOutputs()).toEqual(['a-export.jpg', 'b-export-2.jpg', 'mine.jpg']);
  });

  it('a refusal naming one output fails that row only; the next Start proposes another name for it', async () => {
    await addFilePaths(['/in/a.jpg', '/in/b.jpg', '/in/c.jpg'], {});
    fake.answers.submit_export_job = () => Promise.reject('export output already exists (no overwrite): /in/b-export.jpg');
    await start();
    const s = useBatchStore.getState();
    expect(statuses()).toEqual([undefined, 'failed', undefined]);
    expect(s.progress[1].error).toBe('export output already exists (no overwrite): /in/b-export.jpg');
    expect(s.summary).toMatchObject({ refused: 1, succeeded: 0, failed: 1, total: 3, cancelled: false });
    expect(s.error).toBeNull();
    expect(s.running).toBe(false);
    // The listing does not show it (a link, say), the refusal is remembered.
    fake.answers.submit_export_job = (a) => (a.job as { job_id: string }).job_id;
    await start();
    expect(outputs(1)).toEqual(['a-export.jpg', 'b-export-2.jpg', 'c-export.jpg']);
    expect(statuses()).toEqual([undefined, undefined, undefined]);
  });

  it('a refusal naming the resolved output still finds its row by file name', async () => {
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    fake.answers.submit_export_job = () => Promise.reject('export output already exists (no overwrite): /real/in/A-export.jpg');
    await start();
    expect(statuses()).toEqual(['failed', undefined]);
  });

  it('a retried row whose output appeared meanwhile gets the next free name', async () => {
    await addFilePaths(['/in/a.jpg', '/in/b.jpg'], {});
    await start();
    const id = currentJobId()!;
    emit({ type: 'item_done', job_id: id, index: 0, elapsed_ms: 1 });
    emit({ type: 'item_failed', job_id: id, index: 1, error: 'export output already exists (no overwrite): /in/b-export.jpg' });
    emit({ type: 'job_done', job_id: id, succeeded: 1, failed: 1, total_elapsed_ms: 5 });
    onDisk.push('a-export.jpg', 'b-export.jpg');
    await retryFailed();
    expect(outputs(1)).toEqual(['b-export-2.jpg']);
    expect(rowOutputs()).toEqual(['b-export-2.jpg']);
  });
});

describe('LUT choices', () => {
  it('give the LUT fields of a preset, the custom LUT or nothing', () => {
    const s = { ...useBatchStore.getState(), strength: 0.4, customLut: { size: 2, title: 'c', rgba8: new Array(32).fill(3) } };
    expect(lutFields('preset:identity', s)).toMatchObject({ lut_size: 2, lut_strength: 0.4 });
    expect(lutFields('custom', s).lut_rgba8[0]).toBe(3);
    for (const c of ['off', 'preset:unknown', undefined]) expect(lutFields(c, s)).toEqual({ lut_size: 0, lut_rgba8: [], lut_strength: 0 });
    expect(lutFields('custom', { ...s, customLut: null })).toEqual({ lut_size: 0, lut_rgba8: [], lut_strength: 0 });
  });
});
