// Byte arrays across the bridge, run inside the page with the test handle `T`: the same checks in
// headless Chromium against the dev host (ui/e2e/transport.test.mjs) and in the desktop window
// (tests/suites/38-desktop-transport.sh). `dir` is a folder in the page's scope holding an empty
// file "empty.bin". Answers "PASS name" / "FAIL name: detail" lines.
// eslint-disable-next-line no-unused-vars
async function transportChecks(T, dir) {
  const lines = [];
  const check = (name, ok, detail) => lines.push(ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);
  const same = (a, b) => a instanceof Uint8Array && a.length === b.length && a.every((v, i) => v === b[i]);
  const fault = async (p) => p.then((v) => `answered ${String(v).slice(0, 60)}`, (e) => String(e));
  const ramp = (n, k) => {
    const p = new Uint8Array(n);
    for (let i = 0; i < n; i++) p[i] = (i * k + (i >> 11)) & 255;
    return p;
  };
  const step = async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      check(name, false, `threw ${e}`);
    }
  };

  await step('transport-both-ways', async () => {
    const px = ramp(1 << 20, 3);
    const out = await T.invoke('invert_pixels', { pixels: px, width: 512, height: 512, channels: 4 });
    check('transport-both-ways', same(out, px.map((v, i) => (i % 4 === 3 ? v : 255 - v))), `answer ${out?.constructor?.name} of ${out?.length}`);
  });

  await step('transport-large', async () => {
    const w = 3000, h = 2000;
    const px = ramp(w * h * 4, 5);
    const meta = await T.invoke('create_pyramid_with_id_command', { imageId: 'transport', pixels: px, width: w, height: h, channels: 4, tileSize: 512 });
    const tile = await T.invoke('get_tile_with_id_command', { imageId: 'transport', level: 0, col: 5, row: 3 });
    const tw = w - 5 * 512, th = h - 3 * 512;
    const expected = new Uint8Array(tw * th * 4);
    for (let y = 0; y < th; y++) expected.set(px.subarray(((3 * 512 + y) * w + 5 * 512) * 4, ((3 * 512 + y) * w + w) * 4), y * tw * 4);
    check('transport-large', meta.original_width === w && same(tile, expected), `meta ${JSON.stringify(meta)}, tile ${tile?.length}`);
    // Every tile of level 0, twice over, all asked at once: more answers in flight than any
    // transport keeps buffers for.
    const cols = Math.ceil(w / 512), rows = Math.ceil(h / 512);
    const asked = [];
    for (let k = 0; k < 2; k++) for (let row = 0; row < rows; row++) for (let col = 0; col < cols; col++) asked.push([col, row]);
    const tiles = await Promise.all(asked.map(([col, row]) => T.invoke('get_tile_with_id_command', { imageId: 'transport', level: 0, col, row })));
    const wrong = asked.filter(([col, row], i) => {
      const x0 = col * 512, y0 = row * 512, cw = Math.min(512, w - x0), ch = Math.min(512, h - y0);
      const t = tiles[i];
      if (!(t instanceof Uint8Array) || t.length !== cw * ch * 4) return true;
      for (let y = 0; y < ch; y += 37) {
        const from = ((y0 + y) * w + x0) * 4;
        if (!same(t.subarray(y * cw * 4, (y + 1) * cw * 4), px.subarray(from, from + cw * 4))) return true;
      }
      return false;
    });
    check('transport-parallel', wrong.length === 0, `${wrong.length} of ${asked.length} tiles wrong, first ${JSON.stringify(wrong[0])}`);
    await T.invoke('drop_pyramid_with_id_command', { imageId: 'transport' });
  });

  await step('transport-given-back', async () => {
    // Answers may be copied into arrays the page gave back: each answer is still right, and no two
    // answers share memory, not even when one array was given back twice.
    const w = 1024, h = 1024;
    const px = ramp(w * h * 4, 7);
    await T.invoke('create_pyramid_with_id_command', { imageId: 'given', pixels: px, width: w, height: h, channels: 4, tileSize: 512 });
    const tiles = [[0, 0], [1, 0], [0, 1], [1, 1]];
    const get = ([col, row]) => T.invoke('get_tile_with_id_command', { imageId: 'given', level: 0, col, row });
    const first = await Promise.all(tiles.map(get));
    for (const t of first) T.giveBackBytes(t);
    T.giveBackBytes(first[0]);
    const asked = [...tiles, ...tiles];
    const second = await Promise.all(asked.map(get));
    const wrong = asked.filter(([col, row], i) => {
      const t = second[i];
      if (!(t instanceof Uint8Array) || t.length !== 512 * 512 * 4) return true;
      for (let y = 0; y < 512; y += 31) {
        const from = ((row * 512 + y) * w + col * 512) * 4;
        if (!same(t.subarray(y * 2048, (y + 1) * 2048), px.subarray(from, from + 2048))) return true;
      }
      return false;
    });
    const buffers = new Set(second.map((t) => t?.buffer)).size;
    check('transport-given-back', wrong.length === 0 && buffers === second.length, `${wrong.length} tiles wrong, ${buffers} buffers for ${second.length} answers`);
    await T.invoke('drop_pyramid_with_id_command', { imageId: 'given' });
  });

  await step('transport-empty', async () => {
    const out = await T.invoke('read_image_bytes', { path: `${dir}/empty.bin` });
    const refused = await fault(T.invoke('invert_pixels', { pixels: new Uint8Array(0), width: 0, height: 1, channels: 4 }));
    const refusedJson = await fault(T.invoke('invert_pixels', { pixels: [], width: 0, height: 1, channels: 4 }));
    check('transport-empty', same(out, new Uint8Array(0)) && refused === refusedJson && !refused.startsWith('answered'), `${out?.constructor?.name} ${out?.length}; ${refused} / ${refusedJson}`);
  });

  await step('transport-wrong-length', async () => {
    const bin = await fault(T.invoke('invert_pixels', { pixels: new Uint8Array(3), width: 2, height: 1, channels: 4 }));
    const json = await fault(T.invoke('invert_pixels', { pixels: [0, 0, 0], width: 2, height: 1, channels: 4 }));
    check('transport-wrong-length', bin === 'Buffer size mismatch: expected 8 bytes, got 3' && json === bin, `${bin} / ${json}`);
  });

  await step('transport-json-form', async () => {
    const out = await T.invoke('invert_pixels', { pixels: [0, 128, 255, 7], width: 1, height: 1, channels: 4 });
    const meta = await T.invoke('create_pyramid_with_id_command', { imageId: 'json', pixels: Array.from(ramp(12, 1)), width: 3, height: 1, channels: 4, tileSize: 256 });
    const tile = await T.invoke('get_tile_with_id_command', { imageId: 'json', level: 0, col: 0, row: 0 });
    await T.invoke('drop_pyramid_with_id_command', { imageId: 'json' });
    check('transport-json-form', Array.from(out).join() === '255,127,0,7' && meta.num_levels === 1 && same(tile, ramp(12, 1)), `${Array.from(out)} ${JSON.stringify(meta)}`);
  });

  await step('transport-records', async () => {
    const path = `${dir}/transport.psd`;
    const a = ramp(4 * 3 * 4, 9), b = Uint8Array.from([1, 2, 3, 255]);
    const layers = [
      { name: 'A', bounds: { left: 0, top: 0, width: 4, height: 3 }, pixels: a },
      { name: 'B', opacity: 0.5, bounds: { left: 1, top: 1, width: 1, height: 1 }, pixels: b },
    ];
    const saved = await T.invoke('psd_save_command', { path, width: 4, height: 3, layers });
    await T.invoke('psd_meta_command', { imageId: 'transport', path });
    const [px, w, h] = await T.invoke('psd_layer_pixels_command', { imageId: 'transport', layerKey: 'L1' });
    await T.invoke('psd_drop_command', { imageId: 'transport' });
    check('transport-records', saved === path && w === 1 && h === 1 && same(px, b), `${saved} ${px?.constructor?.name} ${Array.from(px ?? [])} ${w}x${h}`);
  });
  return lines;
}
