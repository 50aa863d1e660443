// Page side of the develop benchmarks (a function body with `step` and `arg`, after
// tests/desktop/page-prelude.js and ui/bench/page-helpers.js): run by the smoke module in WebKitGTK
// (`arg` its scratch folder, holding pyramid.jpg) and by ui/bench/develop.mjs in Chromium (`arg` a
// JSON object {engine, pyramidFile?}). The "script" step answers lines "BENCH name ours peer" (milliseconds).
const RUNS = 5;
// A new canvas is laid out and composited in its first frames: timings start after them, as a
// view in the program starts on a canvas that is already there.
const settle = async () => {
  for (let i = 0; i < 2; i++) await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
};
// Lets go of a context at once instead of at garbage collection (the page keeps only a few).
const release = (gl) => gl.getExtension('WEBGL_lose_context')?.loseContext();

function canvasOf(w, h) {
  const c = document.createElement('canvas');
  c.style.width = `${w}px`;
  c.style.height = `${h}px`;
  Object.assign(c.style, { position: 'fixed', left: '0px', top: '0px', zIndex: '20000' });
  document.body.appendChild(c);
  return c;
}

// Times `draw` per frame, waiting for the GPU each time (a one-pixel read-back).
function timeFrames(gl, draw, frames = 30) {
  const px = new Uint8Array(4);
  for (let i = 0; i < 3; i++) {
    draw();
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  }
  const times = [];
  for (let i = 0; i < frames; i++) {
    const t0 = performance.now();
    draw();
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    times.push(performance.now() - t0);
  }
  return median(times);
}

// The peer: a plain textured quad (a viewer with no develop steps) at the same size.
function copyPass(canvas, source) {
  const gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: false, antialias: false, preserveDrawingBuffer: true });
  const sh = (type, src) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return s;
  };
  const p = gl.createProgram();
  gl.attachShader(p, sh(gl.VERTEX_SHADER, '#version 300 es\nin vec2 a;out vec2 v;void main(){v=a*0.5+0.5;v.y=1.0-v.y;gl_Position=vec4(a,0,1);}'));
  gl.attachShader(p, sh(gl.FRAGMENT_SHADER, '#version 300 es\nprecision highp float;uniform sampler2D t;in vec2 v;out vec4 o;void main(){o=texture(t,v);}'));
  gl.linkProgram(p);
  gl.useProgram(p);
  const b = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, b);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, 1, 1, 1, -1, -1, 1, -1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  const tex = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, tex);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
  gl.viewport(0, 0, canvas.width, canvas.height);
  return { gl, draw: () => gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4) };
}

async function developFrame(T, W, H) {
  const c = canvasOf(W, H);
  const r = T.createRenderer(c);
  const gl = r.getGL();
  const n = 33;
  const lut = new Uint8Array(n * n * n * 4);
  for (let b = 0, i = 0; b < n; b++) for (let g = 0; g < n; g++) for (let rr = 0; rr < n; rr++, i += 4) lut.set([(g * 255) / (n - 1), (rr * 255) / (n - 1), (b * 255) / (n - 1), 255], i);
  r.setExposure(0.3);
  r.setLevels({ inBlack: 10, inGamma: 1.2, inWhite: 240, outBlack: 5, outWhite: 250 });
  r.setCurves(T.buildCurvesTable({ RGB: [{ x: 0, y: 0 }, { x: 70, y: 55 }, { x: 190, y: 205 }, { x: 255, y: 255 }], Blue: [{ x: 0, y: 10 }, { x: 255, y: 240 }] }));
  r.setHSL(Object.fromEntries(['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'].map((b, i) => [b, { h: 5 + i, s: 10, l: -5 }])));
  r.setShadowHighlight({ shadowAmount: 30, highlightAmount: 20 });
  r.setDevelop({ temperature: 10, tint: -5, distortion: 10, chromaticAberration: 20, sharpen: 30, noiseReduction: 20, vignette: 40, grain: 20 });
  r.setLUT(T.createLutTexture(gl, n, lut));
  r.setLUTIntensity(0.8);
  r.setHistogramEnabled(false);
  const src = photo(W, H);
  await r.loadImage(src, { left: 0, top: 0, scaleX: 1, scaleY: 1, width: W, height: H });
  const ours = timeFrames(gl, () => r.renderPreview());
  r.destroy();
  release(gl);
  c.remove();
  const pc = canvasOf(W, H);
  pc.width = W;
  pc.height = H;
  const peer = copyPass(pc, src);
  const theirs = timeFrames(peer.gl, peer.draw);
  release(peer.gl);
  pc.remove();
  return [ours, theirs];
}

// A W x H view on one renderer, as a pane of the program has one. Each `view` clears the pyramid
// and loads it again (so every tile is fetched again) and times from loadPyramid until every
// visible tile of the fitted view is drawn and the GL work is done (the frame's draw calls issued
// and finished, as the peer's uploads are). The view's pixels are read back after the timing:
// `pixels` holds a 3 x 3 grid of samples over the image, rows top first.
async function viewer(T, W, H, invoke) {
  const c = canvasOf(W, H);
  let end = 0;
  let finish = () => {};
  let gl = null;
  const onPyramidFrame = (s) => {
    if (end || !(s.visible > 0 && s.drawn === s.visible)) return;
    gl.finish();
    end = performance.now();
    finish();
  };
  const r = T.createRenderer(c, invoke ? { invoke, onPyramidFrame } : { onPyramidFrame });
  gl = r.getGL();
  await settle();
  return {
    async view(meta, imageId) {
      r.clearPyramid(imageId);
      await settle();
      end = 0;
      const finished = new Promise((res) => (finish = res));
      const t0 = performance.now();
      r.loadPyramid(meta, imageId);
      await Promise.race([finished, sleep(60000)]);
      const ms = (end || performance.now()) - t0;
      const stats = r.getLastFrameStats();
      const fit = Math.min(W / meta.original_width, H / meta.original_height, 1);
      const [iw, ih] = [(meta.original_width * fit * c.width) / W, (meta.original_height * fit * c.height) / H];
      const pixels = [];
      const px = new Uint8Array(4);
      for (const fy of [0.2, 0.5, 0.8])
        for (const fx of [0.2, 0.5, 0.8]) {
          gl.readPixels(Math.floor((c.width - iw) / 2 + fx * iw), Math.floor(c.height - ((c.height - ih) / 2 + fy * ih)), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          pixels.push([...px]);
        }
      return { ms, stats, pixels };
    },
    close() {
      r.destroy();
      release(gl);
      c.remove();
    },
  };
}

// Peer of the synthetic view: uploading every tile of the level as a plain texture, each in a
// later task as the tiles would come, on a context of its own without the renderer.
async function uploader() {
  const pc = canvasOf(16, 16);
  const gl = pc.getContext('webgl2');
  await settle();
  return {
    async upload(lm, tile, deleteAfter) {
      const made = [];
      await settle();
      const t0 = performance.now();
      for (let row = 0; row < lm.rows; row++)
        for (let col = 0; col < lm.cols; col++) {
          const t = gl.createTexture();
          made.push(t);
          gl.bindTexture(gl.TEXTURE_2D, t);
          const tw = Math.min(512, lm.width - col * 512);
          const th = Math.min(512, lm.height - row * 512);
          await new Promise((res) => setTimeout(res, 0));
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, tw, th, 0, gl.RGBA, gl.UNSIGNED_BYTE, tile.subarray(0, tw * th * 4));
        }
      gl.finish();
      const ms = performance.now() - t0;
      if (deleteAfter) for (const t of made) gl.deleteTexture(t);
      return ms;
    },
    close() {
      release(gl);
      pc.remove();
    },
  };
}

function virtualPyramid(w, h, tile) {
  const levels = [];
  let [lw, lh] = [w, h];
  for (let level = 0; ; level++) {
    levels.push({ level, width: lw, height: lh, cols: Math.ceil(lw / tile), rows: Math.ceil(lh / tile) });
    if (lw <= tile && lh <= tile) break;
    lw = Math.max(1, (lw + 1) >> 1);
    lh = Math.max(1, (lh + 1) >> 1);
  }
  return { original_width: w, original_height: h, tile_size: tile, num_levels: levels.length, levels };
}

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    // Chromium hands a JSON object; the smoke module hands its scratch folder.
    const opts = (arg || '').startsWith('{') ? JSON.parse(arg) : { engine: 'webkitgtk', pyramidFile: `${arg}/pyramid.jpg` };
    const engine = opts.engine || 'browser';
    const T = window.__qsCanvasTest;
    const lines = [];
    const [ours, peer] = await developFrame(T, 1440, 900);
    lines.push(`BENCH develop_frame_1440x900_${engine} ${ours.toFixed(2)} ${peer.toFixed(2)}`);

    // A 20000 x 15000 pyramid (beyond the native decode budget of 150 MP, so its tiles are made
    // in the page, 512 x 512, each answered in a later task as the bridge would).
    const meta = virtualPyramid(20000, 15000, 512);
    const tile = new Uint8Array(512 * 512 * 4).fill(128);
    const invoke = (cmd, a) => new Promise((res) => setTimeout(() => {
      const lm = meta.levels[a.level];
      const tw = Math.min(512, lm.width - a.col * 512);
      const th = Math.min(512, lm.height - a.row * 512);
      res(tile.subarray(0, tw * th * 4));
    }, 0));
    // How often the page gets an animation frame right now: a view waits for one or two.
    const gaps = [];
    for (let i = 0, t = performance.now(); i < 10; i++) {
      await new Promise((res) => requestAnimationFrame(res));
      gaps.push(performance.now() - t);
      t = performance.now();
    }
    lines.push(`INFO animation_frame_interval_${engine} median ${median(gaps).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms`);
    // Views and peers alternate, five of each; the lines give the medians. The line: a new
    // renderer (and a new context for the peer) for every run, as a view of a new pane. The INFO
    // line after it: one renderer and one peer context for all runs, as a pane that shows one
    // large image after another (the tiles of the last one deleted, so memory is warm for both).
    const synthetic = async (fresh) => {
      const views = [];
      const ups = [];
      let vw = null;
      let up = null;
      let v;
      for (let run = 0; run < RUNS; run++) {
        if (fresh || !vw) vw = await viewer(T, 1440, 900, invoke);
        v = await vw.view(meta, 'bench-virtual');
        if (fresh) vw.close();
        views.push(v.ms);
        // Every sample of the view is the tile's grey (alpha 128 too): the tiles are really on the canvas.
        if (!v.pixels.every((p) => p.join() === '128,128,128,128')) return { failed: `view pixels ${JSON.stringify(v.pixels)}` };
        if (fresh || !up) up = await uploader();
        ups.push(await up.upload(meta.levels[v.stats.level], tile, !fresh));
        if (fresh) up.close();
      }
      if (!fresh) {
        vw.close();
        up.close();
      }
      const list = (a) => a.map((x) => x.toFixed(1)).join(' ');
      return { ours: median(views), peer: median(ups), info: `level ${v.stats.level}, ${v.stats.drawn} tiles; views ${list(views)}; uploads ${list(ups)} ms` };
    };
    const fresh = await synthetic(true);
    const warm = fresh.failed ? fresh : await synthetic(false);
    if (fresh.failed || warm.failed) lines.push(`INFO pyramid_view_20000x15000_${engine} failed: ${fresh.failed || warm.failed}`);
    else {
      lines.push(`BENCH pyramid_view_20000x15000_${engine} ${fresh.ours.toFixed(1)} ${fresh.peer.toFixed(1)}`);
      lines.push(`INFO pyramid_view_20000x15000_${engine} new renderer each run: ${fresh.info}`);
      lines.push(`INFO pyramid_view_20000x15000_${engine} one renderer: ours ${warm.ours.toFixed(1)} peer ${warm.peer.toFixed(1)} ratio ${(warm.ours / warm.peer).toFixed(2)}; ${warm.info}`);
    }

    if (opts.pyramidFile) {
      try {
        const id = 'bench-native';
        const m = await T.invoke('create_pyramid_from_path_with_id_command', { imageId: id, filePath: opts.pyramidFile, tileSize: 512 });
        m.levels = [];
        for (let level = 0; level < m.num_levels; level++) m.levels.push(await T.invoke('get_level_meta_with_id_command', { imageId: id, level }));
        // Peer: the same tiles fetched through the bridge in parallel, nothing drawn.
        const fetchAll = async (level) => {
          const nl = m.levels[level];
          const t1 = performance.now();
          const jobs = [];
          for (let row = 0; row < nl.rows; row++) for (let col = 0; col < nl.cols; col++) jobs.push(T.invoke('get_tile_with_id_command', { imageId: id, level, col, row }));
          const tiles = await Promise.all(jobs);
          const ms = performance.now() - t1;
          for (const t of tiles) T.giveBackBytes(t); // done with them, as the renderer is after its uploads
          return ms;
        };
        const opaque = (view) => {
          if (!view.pixels.every((p) => p[3] === 255)) throw new Error(`view pixels ${JSON.stringify(view.pixels)}`);
        };
        // An untimed first view finds the level; with one fetch after it, the native side is warm
        // for every timed view and fetch alike.
        const nv = await viewer(T, 1440, 900);
        let n = await nv.view(m, id);
        const cold = n.ms;
        opaque(n);
        await fetchAll(n.stats.level);
        const nviews = [];
        const fetches = [];
        for (let run = 0; run < RUNS; run++) {
          n = await nv.view(m, id);
          opaque(n);
          nviews.push(n.ms);
          fetches.push(await fetchAll(n.stats.level));
        }
        nv.close();
        await T.invoke('drop_pyramid_with_id_command', { imageId: id });
        lines.push(`BENCH pyramid_view_${m.original_width}x${m.original_height}_native_${engine} ${median(nviews).toFixed(1)} ${median(fetches).toFixed(1)}`);
        lines.push(`INFO pyramid_view_native_${engine} level ${n.stats.level}, ${n.stats.drawn} tiles; first view ${cold.toFixed(1)}, views ${nviews.map((x) => x.toFixed(1)).join(' ')}; fetches ${fetches.map((x) => x.toFixed(1)).join(' ')} ms`);
      } catch (e) {
        lines.push(`INFO pyramid_view_native_${engine} failed: ${e}`);
      }
    }
    await sleep(10);
    return lines.join('\n');
  },
};

return await steps[step]();
