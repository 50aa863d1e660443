// Look files and the built-in looks through the dev host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Devhost, devhostBin, outsideDir } from './lib/devhost.mjs';

// The four built-in looks as answered: params keys in byte order, numbers in their written form.
const PRESETS = [
  '{"id":"cinematic_warm","name":"Cinematic Warm","created_at":"2026-06-16T00:00:00Z","params":{"brightness":0,"contrast":0.2,' +
    '"exposure":0.15,"levels":{"inBlack":0,"inGamma":1,"inWhite":1,"outBlack":0,"outWhite":1},"lut":{"id":"identity","intensity":1.0},' +
    '"saturation":0.1,"shadowHighlight":{"highlightAmount":-15,"highlightWidth":50,"shadowAmount":10,"shadowWidth":40}},' +
    '"tags":["warm","cinematic","portrait"]}',
  '{"id":"bw_classic","name":"B&W Classic","created_at":"2026-06-16T00:00:00Z","params":{"brightness":0.05,"contrast":0.3,' +
    '"exposure":0,"levels":{"inBlack":0,"inGamma":1,"inWhite":1,"outBlack":0,"outWhite":1},"lut":{"id":"ilford_hp5_bw","intensity":0.8},' +
    '"saturation":-1.0,"shadowHighlight":{"highlightAmount":-10,"highlightWidth":60,"shadowAmount":5,"shadowWidth":60}},' +
    '"tags":["bw","classic","monochrome"]}',
  '{"id":"vintage_fade","name":"Vintage Fade","created_at":"2026-06-16T00:00:00Z","params":{"brightness":0.1,"contrast":-0.15,' +
    '"exposure":0.1,"levels":{"inBlack":0,"inGamma":1.05,"inWhite":0.95,"outBlack":0.05,"outWhite":0.95},' +
    '"lut":{"id":"vintage_70s_fade","intensity":0.7},"saturation":-0.2,' +
    '"shadowHighlight":{"highlightAmount":-20,"highlightWidth":60,"shadowAmount":15,"shadowWidth":50}},"tags":["vintage","fade","film"]}',
  '{"id":"punchy_landscape","name":"Punchy Landscape","created_at":"2026-06-16T00:00:00Z","params":{"brightness":0,"contrast":0.25,' +
    '"exposure":-0.05,"levels":{"inBlack":0,"inGamma":1,"inWhite":1,"outBlack":0,"outWhite":1},"lut":{"id":"fuji_velvia_50","intensity":0.6},' +
    '"saturation":0.3,"shadowHighlight":{"highlightAmount":-25,"highlightWidth":50,"shadowAmount":20,"shadowWidth":40}},' +
    '"tags":["landscape","punchy","vivid"]}',
];

test('list_look_presets answers the four built-in looks exactly', () => {
  const home = mkdtempSync(path.join(tmpdir(), 'orvelo-look-'));
  try {
    const out = execFileSync(devhostBin, ['--stdio', '--home', home, '--data-dir', path.join(home, 'data')],
      { input: '{"id":1,"cmd":"list_look_presets","args":{"ignored":true}}\n' }).toString();
    const line = out.split('\n').find((l) => l.startsWith('{"id":1,'));
    assert.equal(line, `{"id":1,"ok":[${PRESETS.join(',')}]}`);
  } finally {
    rmSync(home, { recursive: true });
  }
});

test('export_look_file and import_look_file carry the text unchanged', async () => {
  const dh = new Devhost();
  const dir = mkdtempSync(path.join(tmpdir(), 'orvelo-looks-'));
  const out = outsideDir('look-');
  try {
    const file = path.join(dir, 'mine.look');
    const text = '{\n  "name": "Mine ✓",\n  "createdAt": "2026-01-01",\n  "params": {"exposure": 1.0}\n}';
    assert.equal(await dh.invoke('export_look_file', { path: file, json: text }), null);
    assert.equal(readFileSync(file, 'utf8'), text);
    assert.equal(await dh.invoke('import_look_file', { path: file }), text);
    // Any JSON passes, whatever its keys; the file is replaced in place.
    assert.equal(await dh.invoke('export_look_file', { path: file, json: '[1,2]' }), null);
    assert.equal(await dh.invoke('import_look_file', { path: file }), '[1,2]');
    assert.equal(await dh.invoke('export_look_file', { path: file, json: 'not json at all' }), null);

    writeFileSync(path.join(dir, 'broken.look'), '{');
    const broken = await dh.call('import_look_file', { path: path.join(dir, 'broken.look') });
    assert.ok(broken.err.startsWith(`import_look_file: invalid JSON in ${path.join(dir, 'broken.look')}: `), broken.err);
    writeFileSync(path.join(dir, 'latin1.look'), Buffer.from([0x22, 0xe9, 0x22]));
    assert.equal((await dh.call('import_look_file', { path: path.join(dir, 'latin1.look') })).err,
      `import_look_file: read ${path.join(dir, 'latin1.look')} failed: stream did not contain valid UTF-8`);
    writeFileSync(path.join(out, 'o.look'), '{}');
    assert.equal((await dh.call('import_look_file', { path: path.join(out, 'o.look') })).err,
      `path outside allowed scope: ${path.join(out, 'o.look')}`);

    // A missing subfolder passes the write-scope check and fails the write: no folder is made.
    const nested = path.join(dir, 'new', 'x.look');
    const r = await dh.call('export_look_file', { path: nested, json: '{}' });
    assert.ok(r.err.startsWith(`export_look_file: write ${nested} failed: No such file or directory`), r.err);
    assert.equal(existsSync(path.join(dir, 'new')), false);
    assert.equal((await dh.call('export_look_file', { path: path.join(out, 'w.look'), json: '{}' })).err,
      `write path outside allowed scope: ${path.join(out, 'w.look')}`);
  } finally {
    assert.equal(await dh.close(), 0);
    rmSync(dir, { recursive: true });
    rmSync(out, { recursive: true });
  }
});
