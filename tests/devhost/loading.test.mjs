// The loading-progress schedule as the dev host emits it at start-up, with no model, a model
// that does not load, a model that loads, and a model found beside the models folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Devhost, repoRoot } from './lib/devhost.mjs';

const standIn = path.join(repoRoot, 'models', 'u2netp.onnx');

const step = (phase, percent, label) => ({ phase, percent, label, stage_class: `stage-${phase}` });
const before = [
  step('init', 5, '正在启动导出服务...'),
  step('init', 15, '插件加载完成'),
  step('model', 22, '正在加载 AI 抠图模型...'),
];
const aiSteps = [
  step('model', 38, 'AI 模型已加载,正在预热推理引擎...'),
  step('model', 48, 'AI 推理引擎预热完成'),
];
const after = [
  step('model', 55, 'AI 推理引擎就绪'),
  step('font', 62, '正在初始化色彩管理 (lcms2)...'),
  step('font', 72, 'ICC 色彩管理配置就绪'),
  step('webgl', 78, '正在预热 WebGL GPU 渲染管线...'),
  step('webgl', 88, 'WebGL GPU 渲染管线就绪'),
  step('ready', 100, '准备就绪'),
];

// Starts a dev host whose resource folder is `res` (models folder `res/models`), collects the
// schedule until 100 and answers the payloads, the host's standard error and its log file.
async function runSchedule(setup) {
  const res = mkdtempSync(path.join(tmpdir(), 'orvelo-loading-'));
  const models = path.join(res, 'models');
  mkdirSync(models);
  setup({ res, models });
  const dh = new Devhost({ models });
  const progress = (percent) => (m) => m.event === 'loading-progress' && m.payload.percent === percent;
  const first = dh.waitEvent(progress(5)).then(() => Date.now());
  const last = dh.waitEvent(progress(100), 30000).then(() => Date.now());
  const spanMs = (await last) - (await first);
  const seen = dh.events.filter((m) => m.event === 'loading-progress').map((m) => m.payload);
  const ready = await dh.invoke('ai_segmentation_ready_command');
  const log = readFileSync(path.join(dh.dataDir, 'logs', 'Orvelo.log'), 'utf8');
  const stderr = dh.stderr;
  await dh.close();
  rmSync(res, { recursive: true, force: true });
  return { res, models, seen, stderr, log, ready, spanMs };
}

const warnLines = (text) => text.split('\n').filter((l) => l.includes('[app_lib::splash][WARN]'));

describe('loading-progress schedule', { concurrency: true }, () => {
  test('without a model: nine steps, one warn line', async () => {
    const r = await runSchedule(() => {});
    assert.deepEqual(r.seen, [...before, ...after]);
    // Key order of the payload as serialised.
    for (const p of r.seen) assert.deepEqual(Object.keys(p), ['phase', 'percent', 'label', 'stage_class']);
    for (const text of [r.stderr, r.log])
      assert.deepEqual(warnLines(text).map((l) => l.replace(/^\[[^\]]*\]\[[^\]]*\]/, '')), [
        '[app_lib::splash][WARN] u2netp.onnx not found in resources, AI segmentation disabled',
      ]);
    assert.equal(r.ready, false);
    // The fixed pauses add up to 5,250 ms (lower bound only; arrival can be late, not early).
    assert.ok(r.spanMs >= 5250 - 300, `schedule took ${r.spanMs} ms`);
  });

  test('a model that fails to load: the same steps, the warn line names the path', async () => {
    const r = await runSchedule(({ models }) => writeFileSync(path.join(models, 'u2netp.onnx'), 'not a model'));
    assert.deepEqual(r.seen, [...before, ...after]);
    const warns = warnLines(r.stderr);
    assert.equal(warns.length, 1);
    assert.ok(warns[0].endsWith(`[app_lib::splash][WARN] init_ai_segmentation failed for ${path.join(r.models, 'u2netp.onnx')}`), warns[0]);
    assert.match(r.stderr, /\[ai\] ORT exception: /);
    assert.equal(r.ready, false);
  });

  test('a model that loads: two more steps, warmed up, no warn line', async () => {
    const r = await runSchedule(({ models }) => copyFileSync(standIn, path.join(models, 'u2netp.onnx')));
    assert.deepEqual(r.seen, [...before, ...aiSteps, ...after]);
    assert.deepEqual(warnLines(r.stderr), []);
    assert.equal(warnLines(r.log).length, 0);
    assert.match(r.stderr, /\[ai\] warmup OK on Cpu\n/);
    assert.equal(r.ready, true);
    assert.ok(r.spanMs >= 6150 - 300, `schedule took ${r.spanMs} ms`);
  });

  test('a model in the resource folder itself is found when the models folder has none', async () => {
    const r = await runSchedule(({ res }) => copyFileSync(standIn, path.join(res, 'u2netp.onnx')));
    assert.deepEqual(r.seen, [...before, ...aiSteps, ...after]);
    assert.match(r.stderr, new RegExp(`\\[ai\\] model loaded from ${r.res.replace(/[.]/g, '\\.')}/u2netp\\.onnx `));
    assert.equal(r.ready, true);
  });
});
