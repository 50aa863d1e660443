// Project file save and canvas image export through the dev host, on real files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Devhost, outsideDir } from './lib/devhost.mjs';

let dh;
before(() => { dh = new Devhost(); });
after(async () => { await dh.close(); });

const errOf = async (cmd, args) => (await dh.call(cmd, args)).err;
const b64 = (data) => Buffer.from(data).toString('base64');
const fresh = (name) => {
  const dir = path.join(dh.home, name);
  mkdirSync(dir, { recursive: true });
  return dir;
};

test('a project is saved byte for byte, replacing the previous file', async () => {
  const dir = fresh('projects');
  const text = '  {"version":"1.0","tabs":[],"name":"Ünïcode ✓"}';
  const out = path.join(dir, 'scene.QSPROJ');
  assert.equal(await dh.invoke('save_project_file_command', { base64Data: b64(text), outputPath: out, openSourcePaths: [] }), out);
  assert.equal(readFileSync(out, 'utf8'), text);

  const second = '{"version":2}';
  assert.equal(await dh.invoke('save_project_file_command', { base64Data: b64(second), outputPath: out, openSourcePaths: [] }), out);
  assert.equal(readFileSync(out, 'utf8'), second);

  const nested = path.join(dir, 'new', 'sub', 'a.qsproj');
  assert.equal(await dh.invoke('save_project_file_command', { base64Data: b64(second), outputPath: nested, openSourcePaths: [] }), nested);
  assert.equal(readFileSync(nested, 'utf8'), second);

  // Unresolvable open sources are skipped, not fatal.
  const outsideFile = path.join(outsideDir(), 'x.jpg');
  writeFileSync(outsideFile, '');
  assert.equal(await dh.invoke('save_project_file_command',
    { base64Data: b64(second), outputPath: out, openSourcePaths: ['/no/such/file.jpg', outsideFile] }), out);
  const log = readFileSync(path.join(dh.dataDir, 'logs', 'Orvelo.log'), 'utf8');
  assert.match(log, /\[app_lib::commands::project_io\]\[WARN\] skip unresolvable project save source \/no\/such\/file\.jpg: path canonicalize failed: \/no\/such\/file\.jpg: /);
  assert.match(log, /skip unresolvable project save source .*: path outside allowed scope: /);
  const all = readdirSync(dir, { recursive: true });
  assert.deepEqual(all.filter((f) => f.includes('.qs-save-')), []);
});

test('project saves refuse bad destinations and payloads with the sentences', async () => {
  const dir = fresh('refusals');
  const source = path.join(dir, 'photo.qsproj');
  writeFileSync(source, 'the open image');
  writeFileSync(path.join(dir, 'file'), 'x');
  const good = b64('{"version":1}');
  const cases = [
    [path.join(dir, 'scene.json'), good, [], 'project save requires a .qsproj destination'],
    [`${dir}/../refusals/scene.qsproj`, good, [], 'project save path has dot or dotdot components'],
    [`${dir}/./scene.qsproj`, good, [], 'project save path has dot or dotdot components'],
    ['scene.qsproj', good, [], 'project save path has no existing ancestor'],
    [path.join(dir, 'file', 'x.qsproj'), good, [], 'project save path parent is not a directory'],
    [source, good, [source], `project save target matches an open source image: ${source}`],
    [path.join(dir, 'a.qsproj'), b64('[1]'), [], 'project payload is not a valid .qsproj document'],
    [path.join(dir, 'a.qsproj'), b64('{"name":"no version here"}'), [], 'project payload is not a valid .qsproj document'],
    [path.join(dir, 'a.qsproj'), b64(Buffer.from([0x7b, 0x22, 0x76, 0xff, 0x22])), [], 'project payload is not a valid .qsproj document'],
    [path.join(dir, 'a.qsproj'), good.slice(0, 4) + '\n' + good.slice(4), [], 'decode project payload: Invalid symbol 10, offset 4.'],
  ];
  for (const [outputPath, base64Data, openSourcePaths, err] of cases)
    assert.equal(await errOf('save_project_file_command', { base64Data, outputPath, openSourcePaths }), err, outputPath);
  assert.match(await errOf('save_project_file_command', { base64Data: good, outputPath: path.join(outsideDir(), 'x.qsproj'), openSourcePaths: [] }),
    /^write path outside allowed scope: /);
  assert.equal(readFileSync(source, 'utf8'), 'the open image');
  assert.deepEqual(readdirSync(dir).sort(), ['file', 'photo.qsproj']);
});

const png = () => {
  const file = path.join(dh.home, 'src.png');
  execFileSync('convert', ['-size', '3x2', 'xc:red', `PNG32:${file}`]);
  return readFileSync(file);
};
const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1]);
const tiff = Buffer.from([0x49, 0x49, 0x2a, 0, 8, 0, 0, 0]);
const webp = Buffer.concat([Buffer.from('RIFF'), Buffer.from([4, 0, 0, 0]), Buffer.from('WEBPVP8 ')]);

test('canvas exports are published exactly as decoded when MIME, bytes and extension agree', async () => {
  const dir = fresh('exports');
  const bytes = png();
  const cases = [
    [`data:image/png;base64,${b64(bytes)}`, 'a.png', bytes],
    [`data:image/jpeg;base64,${b64(jpeg)}`, 'b.JPEG', jpeg],
    [`data:image/webp,${b64(webp)}`, 'c.webp', webp],
    [`data:;base64,${b64('BM..')}`, 'd.bmp', Buffer.from('BM..')],
    [`image/png,${b64(jpeg)}`, 'e.jpg', jpeg],  // no "data:" prefix: the bytes decide
  ];
  for (const [dataUrl, name, expected] of cases) {
    const outputPath = path.join(dir, 'new folder', name);
    assert.equal(await dh.invoke('export_image_file_command', { dataUrl, outputPath, openSourcePaths: [] }), outputPath);
    assert.deepEqual(readFileSync(outputPath), expected, name);
  }
  assert.deepEqual(readdirSync(dir, { recursive: true }).filter((f) => f.includes('.qs-export-')), []);
});

test('canvas exports refuse mislabeled payloads and never overwrite', async () => {
  const dir = fresh('mislabeled');
  const existing = path.join(dir, 'there.png');
  writeFileSync(existing, 'keep me');
  symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling.png'));
  const pngUrl = `data:image/png;base64,${b64(png())}`;
  const cases = [
    [`data:image/png;base64,${b64(jpeg)}`, 'x.png', 'export payload is jpg but the requested file format is png'],
    [`data:image/jpeg;base64,${b64(jpeg)}`, 'x.png', 'export payload is jpg but the destination extension is .png; a mislabeled file would not be saved'],
    [pngUrl, 'noext', 'export payload is png but the destination extension is .; a mislabeled file would not be saved'],
    [`data:image/gif;base64,${b64('GIF89a')}`, 'x.gif', 'unsupported export MIME type: image/gif'],
    [`data:IMAGE/PNG;base64,${b64(png())}`, 'x.png', 'unsupported export MIME type: IMAGE/PNG'],
    ['data:image/png;base64' + b64(png()), 'x.png', 'export payload is not a data URL'],
    [`data:image/tiff;base64,${b64(tiff)}`, 'x.tif', 'unsupported export MIME type: image/tiff'],
    [`data:,${b64(tiff)}`, 'x.tif', 'export payload is not a recognized image'],
    ['data:image/png;base64,', 'x.png', 'export payload is empty'],
    ['data:image/png;base64,iVBO R', 'x.png', 'decode export payload: Invalid symbol 32, offset 4.'],
    [pngUrl, 'there.png', `export output already exists (no overwrite): ${existing}`],
    [pngUrl, 'dangling.png', `export output already exists (no overwrite): ${path.join(dir, 'dangling.png')}`],
    [pngUrl, 'x.png.', 'export payload is png but the destination extension is .; a mislabeled file would not be saved'],
    [pngUrl, 'sub./x.png', 'ambiguous Windows export path component'],
  ];
  for (const [dataUrl, name, err] of cases)
    assert.equal(await errOf('export_image_file_command', { dataUrl, outputPath: path.join(dir, name), openSourcePaths: [] }), err, name);
  assert.match(await errOf('export_image_file_command', { dataUrl: pngUrl, outputPath: path.join(outsideDir(), 'x.png'), openSourcePaths: [] }),
    /^path outside allowed scope: /);
  assert.equal(readFileSync(existing, 'utf8'), 'keep me');
  assert.deepEqual(readdirSync(dir).sort(), ['dangling.png', 'there.png']);
});

test('twenty concurrent exports to one new path give exactly one success', async () => {
  const dir = fresh('race');
  const outputPath = path.join(dir, 'race.png');
  const payloads = Array.from({ length: 20 }, (_, i) => Buffer.concat([png(), Buffer.alloc(200000, i)]));
  const results = await Promise.all(payloads.map((p) =>
    dh.call('export_image_file_command', { dataUrl: `data:image/png;base64,${b64(p)}`, outputPath, openSourcePaths: [] })));
  const wins = results.filter((r) => 'ok' in r);
  assert.equal(wins.length, 1);
  for (const r of results.filter((x) => 'err' in x))
    assert.match(r.err, /^export output already exists \(no overwrite\): |^export output already exists or cannot be published safely: /);
  const written = readFileSync(outputPath);
  assert.ok(payloads.some((p) => p.equals(written)), 'the file is one payload, whole');
  assert.deepEqual(readdirSync(dir), ['race.png']);
});
