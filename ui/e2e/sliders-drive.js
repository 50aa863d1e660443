// A slider of the inspector moved like a quick mouse drag whose moves queue up while the page is
// busy, watched in the page: shared by the desktop run (ui/e2e/sliders-webkit-page.js) and the
// benchmarks in both engines (ui/bench/sliders-page.js). The page is only watched: calls into the
// canvas are counted, never made.

// Counts the canvas calls a slider's values end in (with the value each carried) and the
// animation frames, and notes when the view changed: at each frame after a redraw (of the
// document canvas or the renderer's) a patch of the middle of the view is kept, and compared with
// the one before once read back (`w.draws` holds the times of the redraws whose patch changed,
// up to the last `settle()`); `stop()` settles and puts the canvas back as it was.
// eslint-disable-next-line no-unused-vars
function watchSliderWork() {
  const api = window.__QS_CANVAS_API__;
  const fc = api.getCanvas();
  const pane = fc.lowerCanvasEl.closest('.qs-canvas-container');
  const glCanvas = pane.querySelector('.qs-canvas-webgl');
  const w = { calls: [], frames: 0, draws: [], live: true };
  const real = {};
  for (const [name, pick] of [
    ['applyFilters', (a) => a[1] ?? {}],
    ['setWebGLExposure', (a) => ({ exposure: a[0] })],
  ]) {
    real[name] = api[name];
    api[name] = (...a) => {
      w.calls.push({ name, at: performance.now(), params: JSON.parse(JSON.stringify(pick(a))) });
      return real[name].apply(api, a);
    };
  }
  // A redraw since the last frame, and when the latest was made.
  let dirty = false;
  let drawnAt = 0;
  const drawn = () => {
    dirty = true;
    drawnAt = performance.now();
  };
  fc.on('after:render', drawn);
  const proto = WebGL2RenderingContext.prototype;
  const glDraw = {};
  for (const name of ['drawArrays', 'drawElements']) {
    glDraw[name] = proto[name];
    proto[name] = function (...a) {
      if (this.canvas === glCanvas) drawn();
      return glDraw[name].apply(this, a);
    };
  }
  // Each redraw's patch is copied on the GPU into a slot of a strip, read back only once the
  // canvas is still (or the strip is full): a read-back at every frame would wait for the GPU
  // and hold the page the slider is measured on.
  const SLOTS = 64;
  const strip = document.createElement('canvas');
  strip.width = 24 * SLOTS;
  strip.height = 24;
  const g = strip.getContext('2d');
  const stamps = [];
  // A patch is stamped with the time of the latest redraw it shows.
  const snap = (at) => {
    const x = stamps.length * 24;
    g.clearRect(x, 0, 24, 24);
    for (const c of [glCanvas, fc.lowerCanvasEl]) if (c.width > 24 && c.height > 24) g.drawImage(c, (c.width - 24) >> 1, (c.height - 24) >> 1, 24, 24, x, 0, 24, 24);
    stamps.push(at);
  };
  let last = null;
  w.settle = () => {
    if (!stamps.length) return;
    const d = g.getImageData(0, 0, 24 * stamps.length, 24).data;
    const row = 24 * stamps.length * 4;
    stamps.forEach((at, i) => {
      const parts = [];
      for (let y = 0; y < 24; y++) parts.push(d.subarray(y * row + i * 96, y * row + i * 96 + 96).join(','));
      const now = parts.join(';');
      if (last !== null && now !== last) w.draws.push(at);
      last = now;
    });
    stamps.length = 0;
  };
  snap(performance.now());
  w.settle();
  w.lastDirty = 0;
  const tick = () => {
    if (!w.live) return;
    w.frames++;
    if (dirty) {
      dirty = false;
      w.lastDirty = drawnAt;
      snap(drawnAt);
      if (stamps.length === SLOTS) w.settle();
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  w.stop = () => {
    w.settle();
    w.live = false;
    fc.off('after:render', drawn);
    for (const name of Object.keys(glDraw)) proto[name] = glDraw[name];
    for (const name of Object.keys(real)) api[name] = real[name];
  };
  return w;
}

// Moves the slider `testId` through `values`, one input event every `every` ms with every due
// time fixed at the start (as a mouse's moves are: a busy page meets them late, one after
// another), then releases it. Waits until the canvas has been still for `quiet` ms. Answers
// the renders and frames from the press to the release, the values rendered, the released value,
// the time from the press to the first redraw and from the release to the last one (ms).
// eslint-disable-next-line no-unused-vars
async function sliderBurst(testId, values, { every = 8, quiet = 2500, call = 'applyFilters', key = 'contrast' } = {}) {
  const input = document.querySelector(`[data-testid="${testId}"] input[type="range"]`);
  if (!input) throw new Error(`no slider ${testId}`);
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const w = watchSliderWork();
  const t0 = performance.now();
  const releaseAt = t0 + (values.length + 1) * every;
  let framesAtRelease = 0;
  let rendersAtRelease = 0;
  let releasedAt = 0;
  values.forEach((v, i) =>
    setTimeout(() => {
      setValue.call(input, String(v));
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, (i + 1) * every),
  );
  await new Promise((res) =>
    setTimeout(() => {
      framesAtRelease = w.frames;
      rendersAtRelease = w.calls.filter((c) => c.name === call).length;
      releasedAt = performance.now();
      input.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, buttons: 0 }));
      res();
    }, releaseAt - t0),
  );
  for (;;) {
    const last = Math.max(w.lastDirty, w.calls.at(-1)?.at ?? 0, releaseAt);
    if (performance.now() - last > quiet) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  w.stop();
  const renders = w.calls.filter((c) => c.name === call);
  const firstDraw = w.draws.find((t) => t > t0);
  return {
    renders: renders.length,
    rendersAtRelease,
    frames: framesAtRelease,
    values: renders.map((c) => c.params[key]),
    released: Number(input.value),
    firstFrameMs: firstDraw === undefined ? null : firstDraw - t0,
    releaseToLastMs: Math.max(0, (w.draws.at(-1) ?? releaseAt) - releaseAt),
    releaseLateMs: releasedAt - releaseAt,
    lastValueAt: (renders.at(-1)?.at ?? releaseAt) - releaseAt,
  };
}

// The time one value alone takes from its input event to the view's change (ms): one frame of
// this slider on this photo.
// eslint-disable-next-line no-unused-vars
async function sliderStep(testId, value) {
  const input = document.querySelector(`[data-testid="${testId}"] input[type="range"]`);
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const w = watchSliderWork();
  const t0 = performance.now();
  setValue.call(input, String(value));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, buttons: 0 }));
  while (!w.draws.length && performance.now() - t0 < 20000) {
    await new Promise((r) => setTimeout(r, 20));
    if (performance.now() - Math.max(w.lastDirty, t0) > 400) w.settle();
  }
  w.stop();
  return w.draws.length ? w.draws[0] - t0 : null;
}
