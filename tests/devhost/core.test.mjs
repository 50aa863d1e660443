// The command surface through the dev host: names, argument errors, grants, concurrency, logging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { Devhost, outsideDir } from './lib/devhost.mjs';
import { encodePng } from './lib/png.mjs';

// Every command and the first key it requires (null: none).
const FIRST_REQUIRED = [
  ['prepare_path_grant_command', 'rejectedPath'], ['grant_path_root_command', 'root'], ['invert_pixels', 'pixels'],
  ['read_image_bytes', 'path'], ['decode_raw_preview', 'path'], ['create_pyramid_command', 'pixels'],
  ['create_pyramid_from_path_command', 'filePath'], ['get_tile', 'level'], ['get_pyramid_meta', null],
  ['get_level_meta', 'level'], ['drop_pyramid', null], ['compute_pyramid_histogram_command', 'downsample'],
  ['load_lut_file', 'path'], ['apply_lut_to_pixels', 'lutRgba8'], ['list_lut_presets', null], ['submit_export_job', 'job'],
  ['cancel_export_job', 'jobId'], ['save_project_file_command', 'base64Data'], ['export_image_file_command', 'dataUrl'],
  ['apply_icc_command', 'pixels'], ['get_icc_description_command', 'iccProfileData'],
  ['extract_icc_from_jpeg_bytes_command', 'path'], ['init_ai_segmentation_command', 'modelPath'],
  ['list_ai_models_command', null], ['segment_subject_command', 'pixels'], ['apply_alpha_to_pixels_command', 'pixels'],
  ['warmup_ai_segmentation_command', null], ['get_active_ai_device_command', null], ['get_active_ai_model_command', null],
  ['ai_segmentation_ready_command', null], ['magic_denoise_command', 'pixels'], ['read_exif_command', 'path'],
  ['read_raw_exif_command', 'path'], ['create_pyramid_from_path_with_id_command', 'imageId'],
  ['create_pyramid_with_id_command', 'imageId'], ['get_tile_with_id_command', 'imageId'],
  ['get_pyramid_meta_with_id_command', 'imageId'], ['get_level_meta_with_id_command', 'imageId'],
  ['drop_pyramid_with_id_command', 'imageId'], ['compute_pyramid_histogram_with_id_command', 'imageId'],
  ['export_pyramid_full_resolution_with_id_command', 'imageId'], ['export_look_file', 'path'],
  ['list_folder_command', 'folder'], ['read_thumbnail_command', 'path'], ['update_sidecar_command', 'path'],
  ['list_folder_tags_command', 'folder'], ['list_subdirectories_command', 'folder'], ['search_exif_command', 'folder'],
  ['batch_update_sidecar_command', 'updates'], ['export_sidecar_csv_command', 'folder'], ['import_look_file', 'path'],
  ['list_look_presets', null], ['psd_meta_command', 'imageId'], ['psd_layer_pixels_command', 'imageId'],
  ['psd_drop_command', 'imageId'], ['psd_save_command', 'path'], ['set_dirty', 'dirty'], ['set_exit_guard_ready', 'ready'],
];

test('every command called with {} names its first required key, or runs', async () => {
  assert.equal(FIRST_REQUIRED.length, 58);
  const dh = new Devhost();
  try {
    const answers = await Promise.all(FIRST_REQUIRED.map(([cmd]) => dh.call(cmd, {})));
    FIRST_REQUIRED.forEach(([cmd, key], i) => {
      const r = answers[i];
      if (key) {
        assert.deepEqual(r, { id: r.id, err: `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}` });
      } else {
        assert.ok(!('err' in r) || !r.err.startsWith('invalid args'), `${cmd}: ${r.err}`);
      }
    });
    assert.deepEqual(await dh.call('Get_Tile', {}), { id: 59, err: 'Command Get_Tile not found' });
  } finally {
    assert.equal(await dh.close(), 0);
  }
});

test('invert_pixels answers the inverted pixels and refuses bad widths', async () => {
  const dh = new Devhost();
  try {
    const pixels = [10, 20, 30, 40, 0, 255, 128, 7];
    assert.deepEqual(await dh.invoke('invert_pixels', { pixels, width: 2, height: 1, channels: 4 }), [245, 235, 225, 40, 255, 0, 127, 7]);
    for (const width of [1.5, -1, 4294967296, '2', null]) {
      const r = await dh.call('invert_pixels', { pixels, width, height: 1, channels: 4 });
      assert.match(r.err, /^invalid args `width` for command `invert_pixels`: /, String(width));
    }
    const extra = await dh.call('invert_pixels', { pixels, width: 2, height: 1, channels: 4, unused: { deep: [1, 2] } });
    assert.ok('ok' in extra);
  } finally {
    await dh.close();
  }
});

test('a folder outside the home is granted through prepare and grant, and the grant survives a restart', async () => {
  const outside = outsideDir();
  const photo = path.join(outside, 'p.jpg');
  writeFileSync(photo, Buffer.from([1, 2, 3]));
  const first = new Devhost();
  const dataDir = first.dataDir;
  try {
    const refused = await first.call('read_image_bytes', { path: photo });
    assert.equal(refused.err, `path outside allowed scope: ${photo}`);
    const root = '/' + outside.split('/')[1];
    assert.deepEqual(await first.invoke('prepare_path_grant_command', { rejectedPath: photo }), [root, root]);
    assert.equal(await first.invoke('grant_path_root_command', { root }), null);
    assert.deepEqual(await first.invoke('read_image_bytes', { path: photo }), [1, 2, 3]);
    const file = path.join(dataDir, 'allowed-roots.json');
    const text = readFileSync(file, 'utf8');
    assert.equal(text, `{\n  "roots": [\n    ${JSON.stringify(root)}\n  ],\n  "version": 1\n}`);
    assert.equal(await first.invoke('grant_path_root_command', { root }), null);
    assert.equal(readFileSync(file, 'utf8'), text);
  } finally {
    first.proc.stdin.end();
    await first.exited;
  }
  const second = new Devhost({ dataDir });
  try {
    assert.deepEqual(await second.invoke('read_image_bytes', { path: photo }), [1, 2, 3]);
    assert.equal((await second.call('grant_path_root_command', { root: '/' })).err.includes('not proposed'), true);
  } finally {
    await second.close();
  }
});

// A pyramid of a large image takes its body a while to build.
function slowPyramid(dh, name) {
  const side = 6000;
  const file = path.join(dh.home, name);
  writeFileSync(file, encodePng(side, side, new Uint8Array(side * side * 3).fill(120)));
  return dh.call('create_pyramid_from_path_command', { filePath: file, tileSize: 256 });
}

test('a long body never stalls synchronous commands', async () => {
  const dh = new Devhost();
  try {
    const slow = slowPyramid(dh, 'slow.png');
    const started = Date.now();
    assert.equal(await dh.invoke('set_dirty', { dirty: false }), null);
    assert.deepEqual(await dh.invoke('invert_pixels', { pixels: [0, 0, 0], width: 1, height: 1, channels: 3 }), [255, 255, 255]);
    assert.ok(Date.now() - started < 2000);
    const r = await slow;
    assert.equal(r.ok?.original_width, 6000, JSON.stringify(r));
  } finally {
    assert.equal(await dh.close(), 0);
  }
});

test('end of input waits for running commands before exiting', async () => {
  const dh = new Devhost();
  const slow = slowPyramid(dh, 'wait.png');
  let answered = false;
  slow.then(() => { answered = true; }, () => {});
  dh.proc.stdin.end();
  await new Promise((r) => setTimeout(r, 300));
  // A fast machine may finish the build within the pause; until it answers, the host stays.
  if (!answered) assert.equal(dh.proc.exitCode, null);
  assert.ok('ok' in (await slow));
  assert.equal(await dh.exited, 0);
});

test('the log holds warn lines with their target and never info lines', async () => {
  const dh = new Devhost();
  try {
    await dh.waitEvent((m) => m.event === 'loading-progress' && m.payload.percent === 55);
    const log = path.join(dh.dataDir, 'logs', 'Orvelo.log');
    assert.ok(existsSync(log));
    const text = readFileSync(log, 'utf8');
    assert.match(text, /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::splash\]\[WARN\] u2netp\.onnx not found in resources, AI segmentation disabled\n$/m);
    assert.doesNotMatch(text, /INFO|kicked off/);
  } finally {
    await dh.close();
  }
});

test('requests that are not JSON objects get an error line and the host keeps going', async () => {
  const dh = new Devhost();
  try {
    dh.proc.stdin.write('garbage\n');
    assert.equal(await dh.invoke('set_exit_guard_ready', { ready: true }), null);
  } finally {
    await dh.close();
  }
});
