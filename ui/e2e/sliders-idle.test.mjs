// Sliders on a real-size photo and an idle editor, in headless Chromium against the dev host,
// from the program's own controls: photos opened from the File menu (a 4000 x 3000 JPEG opens as
// an image layer, the largest that does; a 6000 x 4000 one as a tile pyramid), the inspector's
// sliders dragged with the mouse, the rulers toggled from the top bar, zoomed from its buttons.
// The page is only watched: calls into the canvas are counted, never made.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { browser, host, openShell, useSharedShell, waitFor } from './shell-host.mjs';

let dir;
useSharedShell({
  setup: () => {
    dir = path.join(host.home, 'sliders');
    mkdirSync(dir, { recursive: true });
  },
});

// A gradient, or with `detail` a checkerboard of 15-pixel squares in two colours.
function jpeg(name, size, { detail = false } = {}) {
  const file = path.join(dir, name);
  if (!existsSync(file)) {
    const picture = detail ? ['pattern:checkerboard', '-threshold', '50%', '+level-colors', '#283848,#a09080'] : ['gradient:#304050-#d0b090'];
    execFileSync('convert', ['-size', size, ...picture, '-quality', '90', file]);
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Orvelo Test', '-Model=Gradient', file]);
  }
  return file;
}

const drive = readFileSync(new URL('./sliders-drive.js', import.meta.url), 'utf8');

async function withPhoto(file, fn, { pyramid = false, screen } = {}) {
  await host.reset();
  const shell = await openShell(browser, host, screen);
  const { page } = shell;
  page.on('dialog', (d) => d.dismiss());
  try {
    await page.evaluate(() => window.__qsTest.stores.language.getState().setLanguage('en'));
    await host.queueAnswer('plugin:dialog|open', file);
    await page.getByTestId('file-menu').click();
    await page.getByRole('menuitem', { name: /^Open/ }).first().click();
    await waitFor(
      () =>
        page.evaluate((pyr) => {
          const api = window.__QS_CANVAS_API__;
          if (!api) return false;
          if (pyr) return api.isPyramidMode();
          return !!api.getObjects().find((o) => o.type === 'image')?._renderCanvas;
        }, pyramid),
      60000,
    );
    await page.waitForTimeout(1500);
    await fn(shell);
  } finally {
    await shell.context.close();
  }
}

// Counts, in the page, the canvas calls a slider's movements end in (with the value each
// carried) and the animation frames between the press and the release.
function watchCanvas() {
  const api = window.__QS_CANVAS_API__;
  const w = { calls: [], frames: 0, counting: false };
  window.__watch = w;
  for (const [name, pick] of [
    ['applyFilters', (a) => a[1]],
    ['setWebGLExposure', (a) => ({ exposure: a[0] })],
  ]) {
    const real = api[name].bind(api);
    api[name] = (...a) => {
      w.calls.push({ name, at: performance.now(), params: JSON.parse(JSON.stringify(pick(a) ?? {})) });
      return real(...a);
    };
  }
  const tick = () => {
    if (w.counting) w.frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The inspector's Adjust tab, opened and left a moment for the page to settle.
async function openAdjust(page) {
  await page.locator('[data-tab-id="adjust"]').click();
  await page.getByTestId('adjust-contrast').waitFor();
  await page.waitForTimeout(1500);
}

// A mouse drag along a slider of the inspector from its middle to `to` (a fraction of its width).
async function dragSlider(page, testId, to, moves) {
  const box = await page.locator(`[data-testid="${testId}"] input[type="range"]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  // With `watchCanvas` in the page, it counts from the press to the release.
  await page.evaluate(() => {
    if (!window.__watch) return;
    window.__watch.calls.length = 0;
    window.__watch.frames = 0;
    window.__watch.counting = true;
  });
  await page.mouse.down();
  for (let i = 1; i <= moves; i++) await page.mouse.move(box.x + box.width * (0.5 + ((to - 0.5) * i) / moves), y);
  await page.evaluate(() => window.__watch && (window.__watch.counting = false));
  await page.mouse.up();
  return page.evaluate((id) => Number(document.querySelector(`[data-testid="${id}"] input[type="range"]`).value), testId);
}

describe('sliders', () => {
  test('a drag renders at most one value a frame, the newest; the last one is the released value', async () => {
    await withPhoto(jpeg('layer.jpg', '4000x3000'), async ({ page, problems }) => {
      await page.locator('[data-tab-id="adjust"]').click();
      await page.getByTestId('adjust-contrast').waitFor();
      await page.evaluate(watchCanvas);
      const cases = [
        { slider: 'adjust-contrast', call: 'applyFilters', value: (p) => p.contrast, to: 0.9 },
        { slider: 'adjust-brightness', call: 'applyFilters', value: (p) => p.brightness, to: 0.2 },
        { slider: 'adjust-exposure', call: 'setWebGLExposure', value: (p) => p.exposure, to: 0.8 },
      ];
      for (const c of cases) {
        const final = await dragSlider(page, c.slider, c.to, 12);
        await page.waitForTimeout(1500);
        const { calls, frames } = await page.evaluate(() => window.__watch);
        const renders = calls.filter((x) => x.name === c.call);
        assert.ok(renders.length > 0, `${c.slider}: the drag rendered nothing`);
        // One more render than frames is the release's own, the newest value sent at once.
        assert.ok(renders.length <= frames + 1, `${c.slider}: ${renders.length} renders in ${frames} frames`);
        const values = renders.map((r) => c.value(r.params));
        console.log(`${c.slider}: ${renders.length} renders in ${frames} frames: ${values.join(' ')}; released at ${final}`);
        assert.equal(values.at(-1), final, `${c.slider}: last rendered ${values.at(-1)}, released at ${final}`);
        assert.equal(new Set(values).size, values.length, `${c.slider}: a value rendered twice: ${values}`);
      }
      assert.deepEqual(problems, []);
    });
  });

  test('on a tile pyramid, exposure builds no program and fills no texture; each value is drawn in the task that hands it on', async () => {
    await withPhoto(
      jpeg('pyramid.jpg', '6000x4000'),
      async ({ page, problems }) => {
        await page.locator('[data-tab-id="adjust"]').click();
        await page.getByTestId('adjust-exposure').waitFor();
        await page.waitForTimeout(500);
        const r = await page.evaluate(exposureSteps);
        console.log(`pyramid exposure: ${JSON.stringify(r)}`);
        assert.deepEqual(r.gl, { programs: 0, uploads: 0 }, 'the view built a program or filled a texture for an exposure');
        for (const h of r.attempts.flat()) assert.ok(h.drawn, `exposure ${h.value} waited for a later task to be drawn`);
        // A first move after a pause (handed on in its own event; the second one too when a frame
        // came between them), the newest of the moves before the next frame (handed on in it), and
        // a move released in a task after that frame (handed on at the release).
        const shape = (list) => list.map(({ value, inEvent }) => `${value}:${inEvent}`).join(' ');
        const met = r.attempts.some((list, k) => {
          const v = r.values[k];
          return shape(list.filter((h) => h.value !== v[1] || h.inEvent !== 'input')) === `${v[0]}:input ${v[2]}:null ${v[3]}:mouseup`;
        });
        assert.ok(met, `no attempt ran as a drag does: ${r.attempts.map(shape).join(' | ')}`);
        assert.deepEqual(problems, []);
      },
      { pyramid: true },
    );
  });
});

// In the page, the exposure slider of a pyramid moved by input events as a drag's are: a move
// after a pause; in the next task two more; a frame; in a task after it, a move and the release.
// A frame that comes sooner than a task (the page is busy) changes what is handed on when, so
// this is tried up to four times. Answers per attempt the exposures handed to the canvas (value,
// the event being dispatched then, whether the view was drawn with it before the next task), the
// values moved to, and the programs linked and textures filled on the view's context meanwhile.
async function exposureSteps() {
  const api = window.__QS_CANVAS_API__;
  const glc = api.getWebGLCanvas();
  const input = document.querySelector('[data-testid="adjust-exposure"] input[type="range"]');
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const gl = { programs: 0, uploads: 0 };
  let draws = 0;
  let dispatching = null;
  let handed = [];
  const proto = WebGL2RenderingContext.prototype;
  const real = {};
  const hook = (name, count) => {
    real[name] = proto[name];
    proto[name] = function (...a) {
      if (this.canvas === glc) count();
      return real[name].apply(this, a);
    };
  };
  hook('linkProgram', () => gl.programs++);
  for (const name of ['texImage2D', 'texSubImage2D']) hook(name, () => gl.uploads++);
  hook('drawArrays', () => draws++);
  const realExposure = api.setWebGLExposure;
  api.setWebGLExposure = (ev) => {
    const h = { value: ev, inEvent: dispatching, drawn: false };
    handed.push(h);
    const before = draws;
    realExposure.call(api, ev);
    // Queued after the view's own work for this change.
    queueMicrotask(() => (h.drawn = draws > before));
  };
  const send = (type, v) => {
    if (v !== undefined) setValue.call(input, String(v));
    dispatching = type;
    input.dispatchEvent(type === 'input' ? new Event('input', { bubbles: true }) : new MouseEvent('mouseup', { bubbles: true, button: 0 }));
    dispatching = null;
  };
  const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
  const task = () => new Promise((res) => setTimeout(res, 0));
  const attempts = [];
  const values = [];
  try {
    for (let k = 0; k < 4; k++) {
      const v = [-2 + k, -1.9 + k, -1.8 + k, -1.5 + k].map((x) => Math.round(x * 10) / 10);
      values.push(v);
      handed = [];
      await new Promise((res) => setTimeout(res, 300));
      await frame();
      await task();
      send('input', v[0]);
      await task();
      send('input', v[1]);
      send('input', v[2]);
      await frame();
      await task();
      send('input', v[3]);
      send('mouseup');
      await task();
      attempts.push(handed);
      const shape = handed.filter((h) => h.value !== v[1] || h.inEvent !== 'input').map((h) => `${h.value}:${h.inEvent}`).join(' ');
      if (shape === `${v[0]}:input ${v[2]}:null ${v[3]}:mouseup`) break;
    }
  } finally {
    for (const name of Object.keys(real)) proto[name] = real[name];
    api.setWebGLExposure = realExposure;
  }
  return { gl, attempts, values };
}

describe('a drag on a 12 MP layer shown fitted', () => {
  test("the first value of a contrast drag links no program and uploads no source: the rendition was readied while the page was idle", async () => {
    await withPhoto(jpeg('layer.jpg', '4000x3000'), async ({ page, problems }) => {
      await openAdjust(page);
      // Every WebGL context of the page, from the press until the first value is handed on.
      await page.evaluate(() => {
        const api = window.__QS_CANVAS_API__;
        const w = { links: 0, uploads: 0, first: null, counting: false };
        window.__first = w;
        const proto = WebGL2RenderingContext.prototype;
        for (const [name, key] of [['linkProgram', 'links'], ['texImage2D', 'uploads']]) {
          const real = proto[name];
          proto[name] = function (...a) {
            if (w.counting) w[key]++;
            return real.apply(this, a);
          };
        }
        const real = api.applyFilters.bind(api);
        api.applyFilters = (...a) => {
          const r = real(...a);
          if (w.counting && !w.first) {
            w.first = { links: w.links, uploads: w.uploads, contrast: a[1]?.contrast };
            w.counting = false;
          }
          return r;
        };
      });
      const box = await page.locator('[data-testid="adjust-contrast"] input[type="range"]').boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width / 2, y);
      await page.evaluate(() => (window.__first.counting = true));
      await page.mouse.down();
      for (let i = 1; i <= 4; i++) await page.mouse.move(box.x + box.width * (0.5 + 0.05 * i), y);
      await page.mouse.up();
      const first = await page.evaluate(() => window.__first.first);
      assert.ok(first && first.contrast !== 0, `no contrast value handed on: ${JSON.stringify(first)}`);
      assert.deepEqual({ links: first.links, uploads: first.uploads }, { links: 0, uploads: 0 }, 'the first value built a program or uploaded a texture');
      assert.deepEqual(problems, []);
    });
  });

  test('each value of a contrast and an exposure drag, the released one included, is drawn on the pane in the task that hands it on', async () => {
    await withPhoto(jpeg('layer.jpg', '4000x3000'), async ({ page, problems }) => {
      await openAdjust(page);
      // Each value handed to the canvas, with whether the pane was drawn before the task ended.
      await page.evaluate(() => {
        const api = window.__QS_CANVAS_API__;
        const fc = api.getCanvas();
        let draws = 0;
        fc.on('after:render', () => draws++);
        const w = { handed: [] };
        window.__handed = w;
        for (const [name, pick] of [
          ['applyFilters', (a) => a[1]?.contrast],
          ['setWebGLExposure', (a) => a[0]],
        ]) {
          const real = api[name].bind(api);
          api[name] = (...a) => {
            const h = { name, value: pick(a), drawn: false };
            w.handed.push(h);
            const before = draws;
            const r = real(...a);
            queueMicrotask(() => (h.drawn = draws > before));
            return r;
          };
        }
      });
      for (const [slider, name] of [
        ['adjust-contrast', 'applyFilters'],
        ['adjust-exposure', 'setWebGLExposure'],
      ]) {
        await page.evaluate(() => (window.__handed.handed.length = 0));
        await dragSlider(page, slider, 0.82, 8);
        await page.waitForTimeout(300);
        const handed = (await page.evaluate(() => window.__handed.handed)).filter((h) => h.name === name);
        assert.ok(handed.length > 1, `${slider}: the drag handed on ${handed.length} values`);
        for (const h of handed) assert.ok(h.drawn, `${slider}: ${h.value} waited for a later task to be drawn`);
      }
      assert.deepEqual(problems, []);
    });
  });

  test('a contrast drag back to zero, a moment after one up, copies no whole layer before its release has been shown, and the view stays as the release left it', async () => {
    await withPhoto(jpeg('layer.jpg', '4000x3000'), async ({ page, problems }) => {
      await openAdjust(page);
      // 2D canvas calls that take a whole layer's pixels (12 MP or more), while counting.
      await page.evaluate(() => {
        const w = { whole: [], counting: false, values: [] };
        window.__whole = w;
        const big = (n) => n >= 4000 * 3000;
        const size = (el) => (el?.naturalWidth || el?.width || 0) * (el?.naturalHeight || el?.height || 0);
        const proto = CanvasRenderingContext2D.prototype;
        for (const [name, pixels] of [
          ['drawImage', (a) => size(a[0])],
          ['getImageData', (a) => a[2] * a[3]],
          ['putImageData', (a) => a[0].width * a[0].height],
        ]) {
          const real = proto[name];
          proto[name] = function (...a) {
            if (w.counting && big(pixels(a))) w.whole.push(name);
            return real.apply(this, a);
          };
        }
        const api = window.__QS_CANVAS_API__;
        const real = api.applyFilters.bind(api);
        api.applyFilters = (...a) => {
          if (w.counting) w.values.push(a[1]?.contrast ?? 0);
          return real(...a);
        };
      });
      await page.evaluate(`(() => { ${drive}; window.__view = watchSliderWork(); })()`);
      const box = await page.locator('[data-testid="adjust-contrast"] input[type="range"]').boundingBox();
      const y = box.y + box.height / 2;
      const x = box.x + box.width / 2;
      // Up, released, and back down a moment later (while the first drag's whole layer follows).
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (const f of [0.05, 0.1, 0.15, 0.2]) await page.mouse.move(x + box.width * f, y);
      await page.mouse.up();
      await page.waitForTimeout(1500);
      await page.evaluate(() => (window.__whole.counting = true));
      await page.mouse.down();
      for (const f of [0.15, 0.1, 0.05, 0]) await page.mouse.move(x + box.width * f, y);
      // Counting stops a little after the release, before the whole layer is due.
      await page.evaluate(() => {
        const input = document.querySelector('[data-testid="adjust-contrast"] input[type="range"]');
        input.addEventListener('mouseup', () => setTimeout(() => (window.__whole.counting = false), 100), { once: true });
      });
      await page.mouse.up();
      // Long enough for the whole layer to follow.
      await page.waitForTimeout(3000);
      const value = await page.evaluate(() => Number(document.querySelector('[data-testid="adjust-contrast"] input[type="range"]').value));
      const w = await page.evaluate(() => window.__whole);
      const changes = await page.evaluate(() => {
        const v = window.__view;
        v.stop();
        const at = v.calls.at(-1).at;
        return v.draws.filter((t) => t > at).length;
      });
      assert.equal(value, 0, 'the drag did not end at zero');
      assert.ok(w.values.some((v) => v > 0) && w.values.at(-1) === 0, `values handed on: ${w.values}`);
      assert.deepEqual(w.whole, [], `whole-layer copies on the input path (values ${w.values})`);
      assert.ok(changes <= 1, `the view changed ${changes} times after zero was handed on`);
      assert.deepEqual(problems, []);
    });
  });

  // The view after the drag: from the release's frame on it stays as it is (the whole pixels are
  // made later, off screen); zoomed in from the top bar until the layer is shown at 100 % or more,
  // once idle or at once after the release, the pane shows the whole pixels with the released
  // value.
  const cases = [
    { slider: 'adjust-contrast', key: 'contrast', call: 'applyFilters', to: 0.7, zoom: 'idle' },
    { slider: 'adjust-contrast', key: 'contrast', call: 'applyFilters', to: 0.3, zoom: 'at once' },
    { slider: 'adjust-exposure', key: 'exposure', call: 'setWebGLExposure', to: 0.55, zoom: 'idle' },
    { slider: 'adjust-exposure', key: 'exposure', call: 'setWebGLExposure', to: 0.58, zoom: 'at once' },
  ];
  // A layer pixel's channel with the contrast, then the exposure.
  const want = (v, { contrast, exposure }) => Math.max(0, Math.min(255, Math.max(0, Math.min(255, ((v / 255 - 0.5) * (1 + contrast) + 0.5) * 255)) * 2 ** exposure));
  test('the view stays as the release left it; zoomed in, the pane shows the whole pixels with the released value', async () => {
    await withPhoto(jpeg('detail.jpg', '4000x3000', { detail: true }), async ({ page, problems }) => {
      await page.locator('[data-tab-id="adjust"]').click();
      const set = { contrast: 0, exposure: 0 };
      for (const c of cases) {
        await page.getByTestId(c.slider).waitFor();
        await page.waitForTimeout(500);
        await page.evaluate(`(() => { ${drive}; window.__view = watchSliderWork(); })()`);
        const box = await page.locator(`[data-testid="${c.slider}"] input[type="range"]`).boundingBox();
        const y = box.y + box.height / 2;
        await page.mouse.move(box.x + box.width / 2, y);
        await page.mouse.down();
        for (let i = 1; i <= 12; i++) await page.mouse.move(box.x + box.width * (0.5 + ((c.to - 0.5) * i) / 12), y);
        await page.mouse.up();
        const value = await page.evaluate((id) => Number(document.querySelector(`[data-testid="${id}"] input[type="range"]`).value), c.slider);
        assert.notEqual(value, 0);
        set[c.key] = value;
        if (c.zoom === 'idle') {
          await page.waitForTimeout(1500);
          const { changes, last } = await page.evaluate((call) => {
            const w = window.__view;
            w.stop();
            const at = w.calls.filter((x) => x.name === call).at(-1).at;
            return { changes: w.draws.filter((t) => t > at).length, last: w.calls.at(-1).params };
          }, c.call);
          assert.ok(changes <= 1, `${c.slider}: the view changed ${changes} times after the last value was handed on`);
          assert.ok(Object.values(last).includes(value), `${c.slider}: last handed on ${JSON.stringify(last)}, released at ${value}`);
        } else await page.evaluate(() => window.__view.stop());
        const shownAt = () =>
          page.evaluate(() => {
            const api = window.__QS_CANVAS_API__;
            return api.getCanvas().viewportTransform[0] * api.getObjects().find((x) => x.type === 'image').scaleX;
          });
        for (let i = 0; i < 45 && (await shownAt()) < 1; i++) await page.getByRole('button', { name: 'Zoom in' }).click();
        await page.waitForTimeout(800);
        // Pane pixels around its centre over flat parts of the layer (its own pixels there and
        // around them alike), with the layer's pixel under each.
        const { shown, source, scale } = await page.evaluate(() => {
          const api = window.__QS_CANVAS_API__;
          const fc = api.getCanvas();
          const o = api.getObjects().find((x) => x.type === 'image');
          const vt = fc.viewportTransform;
          const k = fc.lowerCanvasEl.width / fc.getWidth();
          const pixels = (el, x, y, w, h) => {
            const c = document.createElement('canvas');
            c.width = w;
            c.height = h;
            const g = c.getContext('2d', { willReadFrequently: true });
            g.drawImage(el, x, y, w, h, 0, 0, w, h);
            return g.getImageData(0, 0, w, h).data;
          };
          const N = 48;
          const x0 = Math.round(fc.getWidth() / 2) - N / 2;
          const y0 = Math.round(fc.getHeight() / 2) - N / 2;
          const pane = pixels(fc.lowerCanvasEl, x0 * k, y0 * k, N * k, N * k);
          const at = (px, py) => [Math.floor(((px + 0.5) / vt[0] - vt[4] / vt[0] - o.left) / o.scaleX), Math.floor(((py + 0.5) / vt[3] - vt[5] / vt[3] - o.top) / o.scaleY)];
          const [ix0, iy0] = at(x0, y0);
          const [ix1, iy1] = at(x0 + N, y0 + N);
          const iw = ix1 - ix0 + 3;
          const ih = iy1 - iy0 + 3;
          const own = pixels(o._qsOriginalElement, ix0 - 1, iy0 - 1, iw, ih);
          const px = (x, y, c) => own[((y - iy0 + 1) * iw + (x - ix0 + 1)) * 4 + c];
          const shown = [];
          const source = [];
          for (let y = 0; y < N; y++)
            for (let x = 0; x < N; x++) {
              const [ix, iy] = at(x0 + x, y0 + y);
              let flat = true;
              for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) for (let c = 0; c < 3; c++) if (Math.abs(px(ix + dx, iy + dy, c) - px(ix, iy, c)) > 4) flat = false;
              if (!flat) continue;
              const j = (Math.floor((y * k)) * N * k + Math.floor(x * k)) * 4;
              shown.push(...pane.slice(j, j + 3));
              source.push(px(ix, iy, 0), px(ix, iy, 1), px(ix, iy, 2));
            }
          return { shown, source, scale: vt[0] * o.scaleX };
        });
        assert.ok(scale >= 1, `the layer is shown at ${scale}`);
        assert.ok(shown.length >= 300, `${shown.length / 3} flat pixels`);
        const far = [];
        for (let i = 0; i < shown.length; i++) {
          const w = want(source[i], set);
          if (Math.abs(shown[i] - w) > 3) far.push(`${shown[i]} for ${w.toFixed(1)}`);
        }
        assert.deepEqual(far.slice(0, 8), [], `${c.slider} at ${value}, zoomed in ${c.zoom}: ${far.length} of ${shown.length} values at ${(scale * 100).toFixed(0)} % unlike the layer's own with ${JSON.stringify(set)}`);
        // Fitted again (the top bar's zoom value) for the next drag.
        await page.getByTestId('zoom-value').click();
        await page.waitForTimeout(800);
      }
      assert.deepEqual(problems, []);
    });
  });
});

// Counts the strokes and clears of the rulers' canvases (each redraw clears its strip).
function watchRulers() {
  const w = { draws: 0 };
  window.__rulers = w;
  const real = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...a) {
    if (this.canvas?.classList?.contains('qs-rulers')) w.draws++;
    return real.apply(this, a);
  };
}

const rulerDraws = (page) => page.evaluate(() => window.__rulers.draws);
const rulerCanvases = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-canvas-pane] canvas.qs-rulers')].map((c) => {
      const r = c.getBoundingClientRect();
      return { w: Math.round(r.width), h: Math.round(r.height) };
    }),
  );

describe('an idle editor', () => {
  test('the rulers draw their own strips, only when the pointer, the view or the unit changes', async () => {
    await withPhoto(
      jpeg('pyramid.jpg', '6000x4000'),
      async ({ page, problems }) => {
        await page.evaluate(watchRulers);
        const toggle = page.getByTestId('ruler-toggle');
        // Hidden and shown again from the top bar: drawn once shown.
        await toggle.click();
        assert.deepEqual(await rulerCanvases(page), []);
        await toggle.click();
        await waitFor(async () => (await rulerDraws(page)) > 0);
        const strips = await rulerCanvases(page);
        const pane = await page.locator('[data-canvas-pane]').first().boundingBox();
        // Two strips 18 px thick along the pane's top and left edges, not a canvas of the pane's size.
        assert.deepEqual(
          strips.map((s) => Math.min(s.w, s.h)),
          [18, 18],
        );
        assert.ok(strips.some((s) => s.w === Math.round(pane.width)) && strips.some((s) => s.h === Math.round(pane.height)), JSON.stringify({ strips, pane }));

        const idle = async () => {
          await page.waitForTimeout(300);
          const before = await rulerDraws(page);
          await page.waitForTimeout(1500);
          return (await rulerDraws(page)) - before;
        };
        assert.equal(await idle(), 0, 'the rulers redrew while nothing happened');

        const changes = [
          ['pointer move', () => page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2)],
          ['zoom in', () => page.getByRole('button', { name: 'Zoom in' }).click()],
          ['unit', () => page.getByTestId('ruler-corner').click()],
        ];
        for (const [name, act] of changes) {
          const before = await rulerDraws(page);
          await act();
          await waitFor(async () => (await rulerDraws(page)) > before, 3000).catch(() => assert.fail(`no redraw after ${name}`));
          assert.equal(await idle(), 0, `the rulers kept redrawing after ${name}`);
        }
        // The cross-hair follows the pointer.
        await page.mouse.move(pane.x + 300, pane.y + 200);
        await waitFor(() => page.locator('.qs-ruler-cross-v').count());
        const cross = await page.locator('.qs-ruler-cross-v').boundingBox();
        assert.equal(Math.round(cross.x - pane.x), 300);
        assert.deepEqual(problems, []);
      },
      { pyramid: true },
    );
  });

  test('with the rulers shown and a 24 MP photo open, the main thread is under 5 % busy while idle', async () => {
    await withPhoto(
      jpeg('pyramid.jpg', '6000x4000'),
      async ({ page, problems }) => {
        assert.equal(await page.getByTestId('ruler-toggle').getAttribute('title'), 'Hide rulers');
        const pane = await page.locator('[data-canvas-pane]').first().boundingBox();
        await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
        await page.waitForTimeout(2000);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
        const t0 = await task();
        const w0 = Date.now();
        await page.waitForTimeout(4000);
        const busy = (await task()) - t0;
        const share = busy / ((Date.now() - w0) / 1000);
        console.log(`idle main thread: ${(share * 100).toFixed(1)} %`);
        assert.ok(share < 0.05, `main thread ${(share * 100).toFixed(1)} % busy while idle`);
        assert.deepEqual(problems, []);
      },
      // A full-HD window on a display of pixel ratio 2.
      { pyramid: true, screen: { viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 2 } },
    );
  });
});
