// Page side of the tool benchmarks (a function body with `step` and `arg`, after
// tests/desktop/page-prelude.js and ui/bench/page-helpers.js): run by the smoke module in WebKitGTK
// (`arg` its scratch folder) and by ui/bench/tools.mjs in Chromium (`arg` a JSON object {engine}).
// The "script" step answers lines "BENCH name ours peer" (milliseconds):
//   liquify_drag_24mp: one pointer move of a liquify drag on a 6000 x 4000 layer, handler and
//     canvas redraw; peer: a redraw of the same canvas with nothing changed.
//   brush_stroke_24mp: one pointer move of a free-hand brush stroke over that layer.
//   eraser_stroke_24mp: one pointer move of an eraser stroke on that layer.
//   filter_chain_4_masks_1440x900: the layer filters with four masks on a 1440 x 900 layer, up
//     to a pixel read of the pane (which makes deferred drawing finish, as in the peer);
//     peer: copying the same pixels once through a 2D canvas. An INFO line gives what the pane's
//     redraw of the layer costs on its own (part of ours, not of the peer).
//   {eraser,stamp,healing,warp}_move_24mp_vs_1000x750: one pointer move (handler and redraw) of
//     the tool on a 6000 x 4000 layer at its own size, the view fitted to it; peer: the same
//     move on a 1000 x 750 layer. The brush covers the same image pixels on both.
//   {eraser,stamp,healing,warp}_release_24mp_vs_1000x750: the median release (the stroke's
//     commit) of three such strokes on rows of their own; peer: the same on the small layer.
//   paint_mask_{move,release}_24mp_vs_1000x750: the mean pointer move, and the release, of a
//     stroke of the mask brush (size 40) on a paint mask that lifts the exposure, on a 6000 x 4000
//     layer at its own size, the view fitted; the release includes what the layer list does with
//     the reported masks (store them, apply the layer's filters) and the main thread's busy time
//     in the second after it: the median of three strokes. Peer: the same on a 1000 x 750 layer.
//   paint_mask_first_release_24mp_vs_1000x750: the release of the first stroke painted into a
//     new mask, measured as the release above: the median over three new masks (the first of
//     them the mask of those strokes); peer: the same on the small layer.
//   idle_redraw_24mp_fitted: a redraw of the 24 MP layer shown fitted in the 1440 x 900 view;
//     peer: a plain drawImage of a 1440 x 900 canvas into another.
//   mask_slider_step_24mp_vs_1000x750: one step of a local mask's Exposure (the layer's filters
//     applied again through the canvas API, as the inspector's slider does, and a redraw) on a
//     fitted 6000 x 4000 layer with a radial and a linear mask, up to a pixel read of the pane;
//     peer: the same on 1000 x 750.
//   liquify_move_100pct_24mp_vs_1000x750: the median pointer move (handler and redraw) of a
//     liquify stroke on a 6000 x 4000 layer shown at 100 %; peer: the same stroke on a
//     1000 x 750 layer at 100 %.
//   {eraser,stamp,healing,warp}_move_p95_100pct_24mp_vs_1000x750: the 95th-percentile pointer
//     move of a 40-move stroke at 100 % over the middle of the layer, the first read of every
//     tile inside the stroke included; peer: the same on the 1000 x 750 layer.

// One canvas document of 1440 x 900 mounted in the page; each benchmark gives it a new layer.
let mounted = null;
const api = () => mounted.api;
const fc = () => api().getCanvas();

async function documentWith(canvas, options) {
  if (!mounted) mounted = await window.__qsCanvasTest.mountCanvas('tools-bench', { width: 1440, height: 900 });
  await mounted.setProps({ tool: 'select' });
  api().resetZoom();
  for (const o of api().getObjects().slice()) fc().remove(o);
  const o = await api().addImage(canvas, options);
  await sleep(800);
  return o;
}

// A layer at its own size with the view zoomed to fit it (never above 100%).
async function fittedLayer(w, h) {
  const o = await documentWith(photo(w, h), { preserveSize: true });
  const fit = Math.min(100, Math.floor(Math.min(1440 / w, 900 / h) * 100));
  api().setZoom(fit, 720, 450);
  await sleep(300);
  return o;
}

function mouse(type, x, y, mods = {}) {
  const target = type === 'mousedown' ? fc().upperCanvasEl : document;
  const e = new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, view: window, button: 0, buttons: type === 'mouseup' ? 0 : 1, ...mods });
  // fabric tells the main button by `which`, which synthetic events do not set everywhere.
  Object.defineProperty(e, 'which', { get: () => 1 });
  target.dispatchEvent(e);
}

// Screen point of the image-local fraction (u, v) of `o`.
function screen(o, u, v) {
  const r = fc().upperCanvasEl.getBoundingClientRect();
  const vt = fc().viewportTransform;
  return [r.left + (o.left + u * o.width * o.scaleX) * vt[0] + vt[4], r.top + (o.top + v * o.height * o.scaleY) * vt[3] + vt[5]];
}

// Median time of one pointer move of a drag across the layer with `tool`: the handler and a
// redraw of the canvas.
// Pointer moves from (x0, y0) to (x1, y1) after a press there, each with the canvas redrawn:
// the time of each move (handler and redraw).
async function timedMoves(x0, y0, x1, y1, moves) {
  const times = [];
  for (let i = 1; i <= moves; i++) {
    const t0 = performance.now();
    mouse('mousemove', x0 + ((x1 - x0) * i) / moves, y0 + ((y1 - y0) * i) / moves);
    fc().renderAll();
    times.push(performance.now() - t0);
    await sleep(0);
  }
  return times;
}

// Picks `tool` (brush size 40); clone and heal take their source on row `v` (an Alt-click),
// in the column where the strokes below start: the source of every dab then lies inside the
// layer whatever its size, so the small layer's strokes stamp and heal all the way as well.
async function takeTool(o, tool, v) {
  await mounted.setProps({ tool, brushSize: 40, warpStrength: 0.5, brushColor: '#ff0000' });
  await sleep(150);
  if (tool === 'stamp' || tool === 'healing') {
    const [sx, sy] = screen(o, 0.5 - 300 / o.width, v);
    mouse('mousedown', sx, sy, { altKey: true });
    mouse('mouseup', sx, sy, { altKey: true });
    await sleep(50);
  }
}

async function dragFrames(o, tool, moves = 16) {
  await takeTool(o, tool, 0.2);
  const [x0, y0] = screen(o, 0.2, 0.5);
  const [x1, y1] = screen(o, 0.8, 0.55);
  mouse('mousedown', x0, y0);
  const times = await timedMoves(x0, y0, x1, y1, moves);
  mouse('mouseup', x1, y1);
  await sleep(400);
  await mounted.setProps({ tool: 'select' });
  await sleep(100);
  return median(times.slice(2));
}

// One stroke 600 image pixels long through the middle of row `v`, whatever the layer's size
// (first touches included): its moves (handler and redraw) and its release (handler and redraw).
async function strokeRow(o, v, moves) {
  const [x0, y0] = screen(o, 0.5 - 300 / o.width, v);
  const [x1, y1] = screen(o, 0.5 + 300 / o.width, v + 20 / o.height);
  mouse('mousedown', x0, y0);
  fc().renderAll();
  await sleep(0);
  const movesMs = await timedMoves(x0, y0, x1, y1, moves);
  const t0 = performance.now();
  mouse('mouseup', x1, y1);
  fc().renderAll();
  return [movesMs, performance.now() - t0];
}

// Strokes of `tool` across the layer, `moves` pointer moves long, each on rows of its own: the
// median move and the median release. Clone and heal take their source first (Alt-click).
async function strokeTimes(o, tool, moves = 30) {
  await takeTool(o, tool, 0.2);
  const times = [];
  const releases = [];
  for (const v of [0.5, 0.35, 0.65]) {
    const [stroke, release] = await strokeRow(o, v, moves);
    times.push(...stroke.slice(2));
    releases.push(release);
    await sleep(500);
  }
  await mounted.setProps({ tool: 'select' });
  await sleep(100);
  return [median(times), median(releases)];
}

function plainDraw(w, h) {
  const src = photo(w, h);
  const dst = document.createElement('canvas');
  dst.width = w;
  dst.height = h;
  const g = dst.getContext('2d');
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    g.clearRect(0, 0, w, h);
    g.drawImage(src, 0, 0);
    g.getImageData(0, 0, 1, 1);
    times.push(performance.now() - t0);
  }
  return median(times);
}

// A redraw of the canvas, waited for: reading one pixel back makes a deferred draw finish.
function idleFlushed() {
  const g = fc().lowerCanvasEl.getContext('2d');
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    fc().renderAll();
    g.getImageData(0, 0, 1, 1);
    times.push(performance.now() - t0);
  }
  return median(times);
}

function idleFrame() {
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    fc().renderAll();
    times.push(performance.now() - t0);
  }
  return median(times);
}

const mask = (type, extra) => ({ id: `mask_${type}_bench`, type, enabled: true, invert: false, feather: 0.3, adjustments: { exposure: 0.5, temperature: 20, tint: 0, contrast: 0.1, saturation: 0.1 }, ...extra });

async function filterChain(w, h) {
  const o = await documentWith(photo(w, h));
  const id = o.id;
  const alpha = new Uint8Array(w * h);
  for (let i = 0; i < alpha.length; i++) alpha[i] = i % w < w / 2 ? 255 : 0;
  api().registerAiMaskRuntime(id, 'mask_ai_bench', alpha, w, h);
  const params = {
    brightness: 0.05, contrast: 0.1, saturation: 0.1, blur: 0.2, grayscale: false, sepia: false, invert: false,
    masks: [
      mask('linear', { startX: 0.1, startY: 0.5, endX: 0.9, endY: 0.5 }),
      mask('radial', { centerX: 0.5, centerY: 0.5, radiusX: 0.3, radiusY: 0.3 }),
      mask('ai', { id: 'mask_ai_bench', source: 'subject', modelId: 'u2netp', algorithm: 'u2net' }),
      mask('radial', { id: 'mask_radial_2', centerX: 0.2, centerY: 0.2, radiusX: 0.2, radiusY: 0.2, invert: true }),
    ],
  };
  const times = [];
  for (let i = 0; i < 15; i++) {
    params.brightness = 0.05 + i * 0.001;
    const t0 = performance.now();
    api().applyFilters(o, params);
    fc().renderAll();
    // As the peer does: one pixel read makes deferred drawing finish.
    fc().lowerCanvasEl.getContext('2d').getImageData(0, 0, 1, 1);
    times.push(performance.now() - t0);
    await sleep(0);
  }
  // What the pane alone costs: the layer's screen copy made again and drawn, up to the same read
  // (once the whole layer has settled).
  await sleep(1000);
  const redraw = [];
  for (let i = 0; i < 15; i++) {
    const t0 = performance.now();
    o.dirty = true;
    fc().renderAll();
    fc().lowerCanvasEl.getContext('2d').getImageData(0, 0, 1, 1);
    redraw.push(performance.now() - t0);
    await sleep(0);
  }
  const src = o._qsOriginalElement;
  const peer = [];
  for (let i = 0; i < 15; i++) {
    const t0 = performance.now();
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(src, 0, 0);
    g.getImageData(0, 0, 1, 1);
    peer.push(performance.now() - t0);
  }
  return [median(times.slice(2)), median(peer.slice(2)), median(redraw.slice(2))];
}

// --- mask slider steps ---------------------------------------------------------------------
// Median time of one step of the first mask's exposure on `o` (fitted): the filters applied
// again and the canvas redrawn; the whole layer then settles before the next layer is made.
async function maskSliderSteps(o, steps = 12) {
  const params = {
    brightness: 0, contrast: 0, saturation: 0, blur: 0, grayscale: false, sepia: false, invert: false,
    masks: [
      mask('radial', { centerX: 0.5, centerY: 0.5, radiusX: 0.3, radiusY: 0.3 }),
      mask('linear', { startX: 0.1, startY: 0.5, endX: 0.9, endY: 0.5 }),
    ],
  };
  api().applyFilters(o, params);
  fc().renderAll();
  // The first application settles on the whole layer and bakes: steps start after that.
  await sleep(4000);
  const times = [];
  for (let i = 1; i <= steps; i++) {
    params.masks = params.masks.map((m, k) => (k === 0 ? { ...m, adjustments: { ...m.adjustments, exposure: 0.5 + i * 0.05 } } : m));
    const t0 = performance.now();
    api().applyFilters(o, params);
    fc().renderAll();
    fc().lowerCanvasEl.getContext('2d').getImageData(0, 0, 1, 1);
    times.push(performance.now() - t0);
    await sleep(30);
  }
  await sleep(4000);
  return median(times.slice(2));
}

// --- releases and first touches at 100 % ---------------------------------------------------
const p95 = (a) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.ceil(a.length * 0.95) - 1)];

// A layer at its own size shown at 100 %, its middle in the middle of the view.
async function layerAt100(w, h) {
  const o = await fittedLayer(w, h);
  api().setZoom(100, 720, 450);
  await sleep(300);
  return o;
}

// Every pointer move (handler and redraw) of one stroke of `tool`, 600 image pixels across the
// middle of the layer in `moves` moves; clone and heal take their source first (Alt-click).
async function strokeMoves(o, tool, moves = 40) {
  await takeTool(o, tool, 0.5 - 100 / o.height);
  const [x0, y0] = screen(o, 0.5 - 300 / o.width, 0.5 + 60 / o.height);
  const [x1, y1] = screen(o, 0.5 + 300 / o.width, 0.5 + 80 / o.height);
  mouse('mousedown', x0, y0);
  fc().renderAll();
  await sleep(0);
  const times = await timedMoves(x0, y0, x1, y1, moves);
  mouse('mouseup', x1, y1);
  await sleep(800);
  await mounted.setProps({ tool: 'select' });
  await sleep(100);
  return times;
}

async function firstTouchLines(engine) {
  const tools = ['eraser', 'stamp', 'healing', 'warp'];
  const big = {};
  const small = {};
  let layer = await layerAt100(6000, 4000);
  for (const t of tools) big[t] = await strokeMoves(layer, t);
  layer = await layerAt100(1000, 750);
  for (const t of tools) small[t] = await strokeMoves(layer, t);
  const lines = [`BENCH liquify_move_100pct_24mp_vs_1000x750_${engine} ${median(big.warp).toFixed(2)} ${median(small.warp).toFixed(2)}`];
  for (const t of tools) lines.push(`BENCH ${t}_move_p95_100pct_24mp_vs_1000x750_${engine} ${p95(big[t]).toFixed(2)} ${p95(small[t]).toFixed(2)}`);
  return lines;
}

// ---- paint masks ----

// A paint mask with an exposure lift on `o`, the mask brush on it, and the mask lists the
// document reports handled as the layer list handles them.
async function paintMaskOn(o, n = 0) {
  const params = window.__qsCanvasTest.params;
  const id = o.id;
  const maskId = `mask_paint_bench_${o.width}_${n}`;
  const m = {
    id: maskId, type: 'paint', enabled: true, invert: false, feather: 0.15,
    adjustments: { exposure: 1, temperature: 0, tint: 0, contrast: 0, saturation: 0 },
    paintedAlphaRef: `mask:${id}:${maskId}`, paintedRev: 0,
  };
  params.getState().setLayerParam(id, 'masks', [m]);
  api().applyFilters(o, params.getState().perLayer[id]);
  await sleep(500);
  const follow = (masks) => {
    params.getState().setLayerParam(id, 'masks', masks);
    api().applyFilters(o, params.getState().perLayer[id]);
  };
  await mounted.setProps({
    tool: 'mask-paint', brushSize: 40, activeLayerId: id, paintMaskTarget: { layerId: id, maskId, mode: 'add' },
    onMasksChange: follow, onMasksChangeCommitted: (masks) => params.getState().setLayerParam(id, 'masks', masks),
  });
  await sleep(150);
}

// The main thread's busy time over the next `ms`: the gaps between zero-delay timers, less 4 ms
// each (what an idle page takes between them).
async function busyFor(ms) {
  let busy = 0;
  const end = performance.now() + ms;
  let last = performance.now();
  while (performance.now() < end) {
    await sleep(0);
    const now = performance.now();
    if (now - last > 8) busy += now - last - 4;
    last = now;
  }
  return busy;
}

// One stroke of the mask brush on row `v`: its moves and its release, with the main thread's
// busy time in the second after it (which holds any trailing bake).
async function maskStroke(o, v, moves) {
  const [movesMs, release] = await strokeRow(o, v, moves);
  return [movesMs, release + (await busyFor(1000))];
}

// Three strokes into one new mask: the mean move (whole-layer work that comes once per 80 ms
// counts in it) and the median release; then one stroke into each of two more new masks: the
// median of the three first releases (a single one is at the mercy of one late timer).
async function maskStrokeTimes(o, moves = 30) {
  await paintMaskOn(o);
  const movesMs = [];
  const releases = [];
  for (let k = 0; k < 3; k++) {
    const [m, r] = await maskStroke(o, 0.4 + k * 0.1, moves);
    movesMs.push(...m);
    releases.push(r);
  }
  const firsts = [releases[0]];
  for (let n = 1; n < 3; n++) {
    await mounted.setProps({ tool: 'select', paintMaskTarget: null });
    await paintMaskOn(o, n);
    firsts.push((await maskStroke(o, 0.4, moves))[1]);
  }
  await mounted.setProps({ tool: 'select', paintMaskTarget: null });
  await sleep(100);
  return [movesMs.reduce((a, b) => a + b, 0) / movesMs.length, median(releases), median(firsts)];
}

async function paintMaskLines(engine, lines) {
  const big = await maskStrokeTimes(await fittedLayer(6000, 4000));
  const small = await maskStrokeTimes(await fittedLayer(1000, 750));
  lines.push(`BENCH paint_mask_move_24mp_vs_1000x750_${engine} ${big[0].toFixed(2)} ${small[0].toFixed(2)}`);
  lines.push(`BENCH paint_mask_release_24mp_vs_1000x750_${engine} ${big[1].toFixed(2)} ${small[1].toFixed(2)}`);
  lines.push(`BENCH paint_mask_first_release_24mp_vs_1000x750_${engine} ${big[2].toFixed(2)} ${small[2].toFixed(2)}`);
}

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const opts = (arg || '').startsWith('{') ? JSON.parse(arg) : { engine: 'webkitgtk' };
    const engine = opts.engine || 'browser';
    const lines = [];
    // BENCH_ONLY (a word of the line names) runs only the groups of lines that hold it.
    const only = opts.only || (typeof BENCH_ONLY === 'string' ? BENCH_ONLY : '');
    const wants = (...names) => !only || names.some((n) => n.includes(only));
    const tools = ['eraser', 'stamp', 'healing', 'warp'];
    try {
      if (wants('liquify_drag', 'brush_stroke', 'eraser_stroke')) {
        const o = await documentWith(photo(6000, 4000));
        const idle = idleFrame();
        lines.push(`BENCH liquify_drag_24mp_${engine} ${(await dragFrames(o, 'warp')).toFixed(2)} ${idle.toFixed(2)}`);
        lines.push(`BENCH brush_stroke_24mp_${engine} ${(await dragFrames(o, 'brush')).toFixed(2)} ${idle.toFixed(2)}`);
        lines.push(`BENCH eraser_stroke_24mp_${engine} ${(await dragFrames(o, 'eraser')).toFixed(2)} ${idle.toFixed(2)}`);
      }
      if (wants('filter_chain_4_masks_1440x900')) {
        const [ours, peer, redraw] = await filterChain(1440, 900);
        lines.push(`BENCH filter_chain_4_masks_1440x900_${engine} ${ours.toFixed(2)} ${peer.toFixed(2)}`);
        lines.push(`INFO filter_chain_4_masks_1440x900_${engine}: the pane's own redraw of the layer ${redraw.toFixed(2)} ms`);
      }
      let layer = null;
      if (wants('idle_redraw_24mp_fitted', ...tools.flatMap((t) => [`${t}_move_24mp_vs_1000x750`, `${t}_release_24mp_vs_1000x750`]))) {
        const big = {};
        const small = {};
        layer = await fittedLayer(6000, 4000);
        // Redraws of the fitted layer once its screen copy is made.
        idleFlushed();
        lines.push(`BENCH idle_redraw_24mp_fitted_${engine} ${idleFlushed().toFixed(2)} ${plainDraw(1440, 900).toFixed(2)}`);
        for (const t of tools) big[t] = await strokeTimes(layer, t);
        layer = await fittedLayer(1000, 750);
        for (const t of tools) small[t] = await strokeTimes(layer, t);
        for (const t of tools) lines.push(`BENCH ${t}_move_24mp_vs_1000x750_${engine} ${big[t][0].toFixed(2)} ${small[t][0].toFixed(2)}`);
        for (const t of tools) lines.push(`BENCH ${t}_release_24mp_vs_1000x750_${engine} ${big[t][1].toFixed(2)} ${small[t][1].toFixed(2)}`);
      }
      if (wants('mask_slider_step_24mp_vs_1000x750')) {
        const maskSmall = await maskSliderSteps(layer ?? (await fittedLayer(1000, 750)));
        const maskBig = await maskSliderSteps(await fittedLayer(6000, 4000));
        lines.push(`BENCH mask_slider_step_24mp_vs_1000x750_${engine} ${maskBig.toFixed(2)} ${maskSmall.toFixed(2)}`);
      }
      if (wants('liquify_move_100pct_24mp_vs_1000x750', ...tools.map((t) => `${t}_move_p95_100pct_24mp_vs_1000x750`))) lines.push(...(await firstTouchLines(engine)));
      if (wants('paint_mask_move_24mp_vs_1000x750', 'paint_mask_release_24mp_vs_1000x750')) await paintMaskLines(engine, lines);
      mounted?.unmount();
    } catch (e) {
      lines.push(`INFO tools_bench_${engine} failed: ${e && e.stack ? e.stack : e}`);
    }
    await sleep(10);
    return lines.join('\n');
  },
};

return await steps[step]();
