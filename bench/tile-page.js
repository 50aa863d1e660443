// Page side of the tile-in-the-page benchmark (a function body with `step` and `arg`, after
// tests/desktop/page-prelude.js), run by the smoke module's "script" phase in the desktop window
// (WebKitGTK): `arg` is its scratch folder,
// holding photo.jpg. Times random full tiles of level 0 from the page's invoke to a Uint8Array the
// renderer can upload (and gives back after its upload); the "script" step answers "TILES p50 p95" (ms) or "FAIL ...".
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const T = window.__qsCanvasTest;
    const count = 100;
    try {
      await T.invoke('create_pyramid_from_path_with_id_command', { imageId: 'bench-tiles', filePath: `${arg}/photo.jpg`, tileSize: 512 });
      const lm = await T.invoke('get_level_meta_with_id_command', { imageId: 'bench-tiles', level: 0 });
      let seed = 12345;
      const rand = (n) => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff), seed % n);
      // As the renderer does, each tile's bytes are given back once used (uploaded); the INFO line
      // gives the same tiles kept by the page instead.
      const timeTiles = async (giveBack) => {
        const ms = [];
        for (let i = 0; i < count + 5; i++) {
          const col = rand(lm.cols - 1), row = rand(lm.rows - 1);
          const t0 = performance.now();
          const bytes = await T.invoke('get_tile_with_id_command', { imageId: 'bench-tiles', level: 0, col, row });
          const d = performance.now() - t0;
          if (!(bytes instanceof Uint8Array) || bytes.length !== 512 * 512 * 4) throw new Error(`tile ${col},${row} is not 512 x 512 RGBA bytes`);
          if (giveBack) T.giveBackBytes(bytes);
          if (i >= 5) ms.push(d);
        }
        return ms;
      };
      const kept = await timeTiles(false);
      const ms = await timeTiles(true);
      const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
      // The same tiles as an answer of the app scheme (a POST read by fetch), for comparison.
      const scheme = [];
      for (let i = 0; i < 50; i++) {
        const body = JSON.stringify({ imageId: 'bench-tiles', level: 0, col: rand(lm.cols - 1), row: rand(lm.rows - 1) });
        const t0 = performance.now();
        const res = await fetch(`${location.origin}/__orvelo/invoke/get_tile_with_id_command`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        const n = (await res.arrayBuffer()).byteLength;
        scheme.push(performance.now() - t0);
        if (n !== 512 * 512 * 4) return `FAIL a scheme tile has ${n} bytes`;
      }
      // A small answer over the same road: what a call costs without the tile's bytes.
      const small = [];
      for (let i = 0; i < 50; i++) {
        const t0 = performance.now();
        await T.invoke('get_level_meta_with_id_command', { imageId: 'bench-tiles', level: 0 });
        small.push(performance.now() - t0);
      }
      // Smaller answers of the upper levels: how the cost grows with the bytes.
      const meta = await T.invoke('get_pyramid_meta_with_id_command', { imageId: 'bench-tiles' });
      const sizes = [];
      for (const level of [meta.num_levels - 1, meta.num_levels - 2]) {
        const m = await T.invoke('get_level_meta_with_id_command', { imageId: 'bench-tiles', level });
        const times = [];
        let n = 0;
        for (let i = 0; i < 30; i++) {
          const t0 = performance.now();
          n = (await T.invoke('get_tile_with_id_command', { imageId: 'bench-tiles', level, col: m.cols - 1, row: 0 })).length;
          times.push(performance.now() - t0);
        }
        sizes.push(`${Math.round(n / 1024)} KiB p50 ${pct(times, 0.5).toFixed(2)} ms`);
      }
      await T.invoke('drop_pyramid_with_id_command', { imageId: 'bench-tiles' });
      return `TILES ${pct(ms, 0.5).toFixed(2)} ${pct(ms, 0.95).toFixed(2)}\nINFO tiles kept by the page, not given back: p50 ${pct(kept, 0.5).toFixed(2)} ms, p95 ${pct(kept, 0.95).toFixed(2)} ms\nINFO calls went by ${typeof window.__orveloInvoke === 'function' ? 'the web extension' : 'the message handler'}\nINFO the same tiles from the app scheme: p50 ${pct(scheme, 0.5).toFixed(2)} ms, p95 ${pct(scheme, 0.95).toFixed(2)} ms\nINFO a call without bytes: p50 ${pct(small, 0.5).toFixed(2)} ms, p95 ${pct(small, 0.95).toFixed(2)} ms\nINFO smaller tiles: ${sizes.join(', ')}`;
    } catch (e) {
      return `FAIL ${e}`;
    }
  },
};

return await steps[step]();
