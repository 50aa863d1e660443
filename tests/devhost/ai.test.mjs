// The AI commands through the dev host: model selection and its refusals, the model listing,
// segmentation with the packaged stand-in model, and alpha from a mask.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Devhost, repoRoot } from './lib/devhost.mjs';

const standIn = path.join(repoRoot, 'models', 'u2netp.onnx');
const fixture = (name) => path.join(repoRoot, 'tests', 'fixtures', 'ai', name);
const emptySegmentation =
  'AI segmentation returned empty (model not loaded or inference failed). Call init_ai_segmentation first.';

// A models folder with `files` (name -> source path or text), and a dev host on it that has
// finished the model part of its loading schedule (so the start-up load cannot interleave).
async function hostWith(files) {
  const root = mkdtempSync(path.join(tmpdir(), 'orvelo-ai-'));
  const models = path.join(root, 'models');
  mkdirSync(models);
  for (const [name, src] of Object.entries(files)) {
    if (src.startsWith('/')) copyFileSync(src, path.join(models, name));
    else writeFileSync(path.join(models, name), src);
  }
  const dh = new Devhost({ models });
  await dh.waitEvent((m) => m.event === 'loading-progress' && m.payload.percent === 55);
  return { dh, root, models };
}

async function state(dh) {
  return {
    ready: await dh.invoke('ai_segmentation_ready_command'),
    device: await dh.invoke('get_active_ai_device_command'),
    model: await dh.invoke('get_active_ai_model_command'),
  };
}

// {ok} or {err}, without the request id.
async function call(dh, cmd, args = {}) {
  const { id, ...answer } = await dh.call(cmd, args);
  return answer;
}

// RGBA pixels of the given [r, g, b] colours.
const rgba = (...colours) => colours.flatMap(([r, g, b]) => [r, g, b, 255]);

describe('without a models folder', () => {
  test('choosing by id and listing need the folder', async () => {
    const dh = new Devhost({ models: path.join(tmpdir(), 'orvelo-no-such-models-folder') });
    try {
      const missing = 'Failed to resolve models dir (no candidate directory exists)';
      assert.deepEqual(await call(dh, 'init_ai_segmentation_command', { modelPath: 'default' }), { err: missing });
      assert.deepEqual(await call(dh, 'init_ai_segmentation_command', { modelPath: '', modelId: 'x' }), { err: missing });
      assert.deepEqual(await call(dh, 'list_ai_models_command'), { err: missing });
    } finally {
      await dh.close();
    }
  });
});

describe('with an empty models folder', () => {
  let h;
  before(async () => { h = await hostWith({}); });
  after(async () => { await h.dh.close(); rmSync(h.root, { recursive: true, force: true }); });

  test('nothing is ready and segmentation is refused', async () => {
    assert.deepEqual(await state(h.dh), { ready: false, device: 'None', model: '' });
    assert.equal(await h.dh.invoke('warmup_ai_segmentation_command'), false);
    const r = await call(h.dh, 'segment_subject_command', { pixels: rgba([255, 255, 255]), width: 1, height: 1 });
    assert.deepEqual(r, { err: emptySegmentation });
  });

  test('the default model and the fallback are missing', async () => {
    assert.deepEqual(await call(h.dh, 'init_ai_segmentation_command', { modelPath: 'default' }),
      { err: `Default model u2netp.onnx not found in ${h.models}` });
    assert.deepEqual(await call(h.dh, 'init_ai_segmentation_command', { modelPath: 'default', modelId: 'seg-large' }),
      { err: "Model 'seg-large' not found and no u2netp fallback available" });
    assert.deepEqual(await h.dh.invoke('list_ai_models_command'), []);
  });
});

describe('with packaged models', () => {
  let h;
  let outside;
  before(async () => {
    h = await hostWith({
      'u2netp.onnx': standIn,
      'seg-large.onnx': standIn,
      'b.onnx': standIn,
      'A.ONNX': standIn,
      'c.txt': 'not a model',
      'broken.onnx': 'not a model',
      'wrong-shape.onnx': fixture('wrong_shape.onnx'),
    });
    mkdirSync(path.join(h.models, 'folder.onnx'));
    outside = mkdtempSync(path.join(tmpdir(), 'orvelo-ai-outside-'));
    copyFileSync(standIn, path.join(outside, 'elsewhere.onnx'));
    symlinkSync(path.join(h.models, 'b.onnx'), path.join(outside, 'link-in.onnx'));
    symlinkSync(path.join(outside, 'elsewhere.onnx'), path.join(h.models, 'link-out.onnx'));
  });
  after(async () => {
    await h.dh.close();
    rmSync(h.root, { recursive: true, force: true });
    rmSync(outside, { recursive: true, force: true });
  });

  const init = (args) => call(h.dh, 'init_ai_segmentation_command', args);

  test('the start-up load made the default model ready on the CPU', async () => {
    assert.deepEqual(await state(h.dh), { ready: true, device: 'Cpu', model: 'u2netp' });
  });

  test('listing: regular .onnx files, default first, then ids in byte order', async () => {
    const list = await h.dh.invoke('list_ai_models_command');
    assert.deepEqual(list.map((m) => Object.keys(m)), list.map(() => ['id', 'filename', 'size_bytes', 'is_default']));
    assert.deepEqual(list.map((m) => [m.id, m.filename, m.is_default]), [
      ['u2netp', 'u2netp.onnx', true],
      ['A', 'A.ONNX', false],
      ['b', 'b.onnx', false],
      ['broken', 'broken.onnx', false],
      ['link-out', 'link-out.onnx', false],
      ['seg-large', 'seg-large.onnx', false],
      ['wrong-shape', 'wrong-shape.onnx', false],
    ]);
    assert.equal(list[0].size_bytes, 315);
    assert.equal(list.find((m) => m.id === 'broken').size_bytes, 'not a model'.length);
  });

  test('model ids: allowed characters only, missing ones fall back to u2netp', async () => {
    for (const id of ['seg.large', 'a/b', '../u2netp', '', 'é'])
      assert.deepEqual(await init({ modelPath: 'default', modelId: id }), { err: `Invalid model id: '${id}'` }, id);
    assert.deepEqual(await init({ modelPath: 'default', modelId: 'seg-large' }), { ok: true });
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'seg-large');
    const before = h.dh.stderr.length;
    assert.deepEqual(await init({ modelPath: '', modelId: 'No such_model 2' }), { ok: true });
    assert.ok(h.dh.stderr.slice(before).includes("[AI] model 'No such_model 2' not found, falling back to u2netp\n"));
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'u2netp');
  });

  test('model paths: inside the packaged folder, compared after resolving links', async () => {
    assert.deepEqual(await init({ modelPath: path.join(h.models, 'A.ONNX') }), { ok: true });
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'A');
    assert.deepEqual(await init({ modelPath: path.join(outside, 'link-in.onnx') }), { ok: true });
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'b');
    assert.deepEqual(await init({ modelPath: path.join(h.models, '..', 'models', 'seg-large.onnx') }), { ok: true });
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'seg-large');

    const notInside = 'Model path must be an .onnx file inside the packaged models directory';
    for (const p of [path.join(outside, 'elsewhere.onnx'), path.join(h.models, 'link-out.onnx'), fixture('no_inputs.onnx')])
      assert.deepEqual(await init({ modelPath: p }), { err: notInside }, p);
    assert.deepEqual(await init({ modelPath: path.join(h.models, 'c.txt') }), { err: 'Model path must be an .onnx file' });
    assert.deepEqual(await init({ modelPath: path.join(h.models, 'gone.onnx') }),
      { err: 'Failed to canonicalize model path: No such file or directory (os error 2)' });
    assert.equal(await h.dh.invoke('get_active_ai_model_command'), 'seg-large');
  });

  test('a model that fails to load keeps the previous one active', async () => {
    assert.deepEqual(await init({ modelPath: 'default' }), { ok: true });
    for (const args of [{ modelPath: 'default', modelId: 'broken' }, { modelPath: path.join(h.models, 'folder.onnx') }])
      assert.deepEqual(await init(args), { err: 'AI model failed to load; the previous model remains active' });
    assert.deepEqual(await state(h.dh), { ready: true, device: 'Cpu', model: 'u2netp' });
    assert.equal(await h.dh.invoke('warmup_ai_segmentation_command'), true);
  });

  test('segmentation answers one mask byte per pixel from the stand-in', async () => {
    assert.deepEqual(await init({ modelPath: 'default' }), { ok: true });
    // 4 R + 2 G + B >= 893 is the stand-in's subject. A row 320 wide keeps every column through
    // both resizes, so each pixel's own colour decides its byte.
    const colours = [[255, 0, 0], [0, 0, 255], [255, 255, 255], [0, 0, 0], [200, 40, 13], [200, 40, 12]];
    const want = [255, 0, 255, 0, 255, 0];
    const row = Array.from({ length: 320 }, (_, i) => colours[i % 6]);
    const mask = await h.dh.invoke('segment_subject_command', { pixels: rgba(...row), width: 320, height: 1 });
    assert.deepEqual(mask, row.map((_, i) => want[i % 6]));
    const one = await h.dh.invoke('segment_subject_command', { pixels: rgba([255, 255, 0]), width: 1, height: 1 });
    assert.deepEqual(one, [255]);

    assert.deepEqual(await call(h.dh, 'segment_subject_command', { pixels: [1, 2, 3], width: 1, height: 1 }),
      { err: 'Pixel buffer size mismatch: expected 4 bytes, got 3' });
    assert.deepEqual(await call(h.dh, 'segment_subject_command', { pixels: [], width: 0, height: 1 }),
      { err: 'Image dimensions and channels must be non-zero' });
  });

  test('a model with the wrong output shape loads but cannot segment', async () => {
    assert.deepEqual(await init({ modelPath: 'default', modelId: 'wrong-shape' }), { ok: true });
    const before = h.dh.stderr.length;
    const r = await call(h.dh, 'segment_subject_command', { pixels: rgba([1, 2, 3]), width: 1, height: 1 });
    assert.deepEqual(r, { err: emptySegmentation });
    assert.ok(h.dh.stderr.slice(before).includes(
      '[ai] inference error: unexpected output schema (dtype=1, shape=[1,1,160,160,], expected [1,1,320,320])\n'));
    assert.deepEqual(await init({ modelPath: 'default' }), { ok: true });
  });
});

describe('alpha from a mask', () => {
  let dh;
  before(() => { dh = new Devhost(); });
  after(async () => { await dh.close(); });

  test('replaces each pixel alpha, after checking both lengths', async () => {
    const pixels = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16];
    assert.deepEqual(await dh.invoke('apply_alpha_to_pixels_command', { pixels, alpha: [255, 0, 128, 7], width: 2, height: 2 }),
      [1, 2, 3, 255, 5, 6, 7, 0, 9, 10, 11, 128, 13, 14, 15, 7]);
    assert.deepEqual(await call(dh, 'apply_alpha_to_pixels_command', { pixels, alpha: [1, 2, 3], width: 2, height: 2 }),
      { err: 'Alpha size mismatch: expected 4, got 3' });
    assert.deepEqual(await call(dh, 'apply_alpha_to_pixels_command', { pixels: pixels.slice(1), alpha: [1], width: 2, height: 2 }),
      { err: 'Pixel buffer size mismatch: expected 16, got 15' });
    assert.deepEqual(await call(dh, 'apply_alpha_to_pixels_command', { pixels, alpha: [1], width: 40000, height: 1 }),
      { err: 'Image edge exceeds the 32768 pixel limit' });
  });
});
