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

// A mouse drag along a slider of the inspector from its middle to `to` (a fraction of its width).
async function dragSlider(page, testId, to, moves) {
  const box = await page.locator(`[data-testid="${testId}"] input[type="range"]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.evaluate(() => {
    window.__watch.calls.length = 0;
    window.__watch.frames = 0;
    window.__watch.counting = true;
  });
  await page.mouse.down();
  for (let i = 1; i <= moves; i++) await page.mouse.move(box.x + box.width * (0.5 + ((to - 0.5) * i) / moves), y);
  await page.evaluate(() => (window.__watch.counting = false));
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
