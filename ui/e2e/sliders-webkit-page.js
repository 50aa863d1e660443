// Page steps of the desktop sliders run (tests/suites/45-desktop-sliders.sh), after
// ui/e2e/sliders-drive.js: in the real program's WebKitGTK page a photo opened from the File menu
// (a 4000 x 3000 one as an image layer, a 6000 x 4000 one as a tile pyramid) has its inspector
// sliders moved like quick mouse drags; then, with the rulers hidden and shown again from the top
// bar, the page is left idle for a window the suite measures from outside (the "INFO idle" line),
// then with the pyramid once more in each skin with the rulers hidden ("INFO idle-<skin>").
// `step` and `arg` (the photo's file name) come from the smoke module.

const api = () => window.__QS_CANVAS_API__;
const image = () => api()?.getObjects().find((o) => o.type === 'image') ?? null;
const steps = (from, to, n) => Array.from({ length: n }, (_, i) => Math.round((from + ((to - from) * (i + 1)) / n) * 100) / 100);

function burstChecks(name, r) {
  const detail = JSON.stringify(r);
  return [
    check(`${name}-newest-only`, r.rendersAtRelease <= r.frames + 1 && r.renders <= r.frames + 2, detail),
    check(`${name}-released-value-shown`, r.values.at(-1) === r.released, detail),
    `INFO ${name} ${detail}`,
  ];
}

const steps_ = {
  async ready() {
    return document.getElementById('qs-app-root') && api() ? 'yes' : 'no';
  },

  async openMenu() {
    document.querySelector('[data-testid="file-menu"]').click();
    await sleep(200);
    const item = [...document.querySelectorAll('.qs-file-popup [role="menuitem"]')].find((b) => /^Open/.test(b.textContent.trim()));
    if (!item) return 'FAIL open-menu: no Open entry';
    item.click();
    return 'PASS open-menu';
  },

  async script() {
    const lines = [];
    const pyramid = /pyramid/.test(arg);
    const opened = await until(() => (pyramid ? api()?.isPyramidMode() : image()?._renderCanvas), 60000);
    lines.push(check('photo-opened', !!opened, pyramid ? 'no pyramid view' : 'no image layer'));
    if (!opened) return lines.join('\n');
    await sleep(1500);
    document.querySelector('[data-tab-id="adjust"]').click();
    await until(() => document.querySelector('[data-testid="adjust-exposure"]'), 5000);
    await sleep(500);
    // Benchmark lines (bench/ui-sliders.sh): from the release to the canvas's last redraw, and
    // from the press to its first, against one value alone from its input to the redraw.
    const engine = /Chrome\//.test(navigator.userAgent) ? 'chromium' : 'webkitgtk';
    const size = pyramid ? '24mp_pyramid' : '12mp';
    // A release line is the median of three drags (up, back a way, up again) against the median
    // of three values alone: one sample of a few milliseconds is mostly timer noise. The first
    // frame is the first drag's (its first touch of the photo).
    const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    const bench = async (name, testId, from, to, n, options, alone) => {
      const runs = [];
      const back = from + (to - from) / 4;
      for (const [a, b] of [[from, to], [to, back], [back, to]]) {
        const r = await sliderBurst(testId, steps(a, b, n), options);
        lines.push(...burstChecks(name, r));
        runs.push(r);
        await sleep(1000);
      }
      const ones = [];
      for (const value of alone) {
        ones.push((await sliderStep(testId, value)) ?? 0);
        await sleep(2500);
      }
      const one = median(ones).toFixed(1);
      lines.push(`BENCH ${name}_release_to_last_change_${size}_${engine} ${median(runs.map((r) => r.releaseToLastMs)).toFixed(1)} ${one}`);
      lines.push(`BENCH ${name}_first_frame_${size}_${engine} ${(runs[0].firstFrameMs ?? 0).toFixed(1)} ${one}`);
    };
    if (!pyramid) {
      await bench('contrast', 'adjust-contrast', 0, 0.4, 24, { key: 'contrast' }, [0.2, 0.25, 0.2]);
      lines.push(...burstChecks('brightness', await sliderBurst('adjust-brightness', steps(0, -0.15, 24), { key: 'brightness' })));
    }
    await bench('exposure', 'adjust-exposure', 0, 0.8, 16, { call: 'setWebGLExposure', key: 'exposure' }, [0.3, 0.4, 0.3]);

    // The rulers hidden from the top bar, 5 s of nothing, shown again, 5 s of nothing.
    const toggle = document.querySelector('[data-testid="ruler-toggle"]');
    toggle.click();
    await sleep(1500);
    const hidden = document.querySelectorAll('[data-canvas-pane] canvas.qs-rulers').length === 0;
    const quiet = Date.now();
    await sleep(5000);
    lines.push(`INFO idle-hidden ${quiet} ${Date.now()}`);
    toggle.click();
    await sleep(500);
    const strips = [...document.querySelectorAll('[data-canvas-pane] canvas.qs-rulers')].map((c) => Math.min(c.clientWidth, c.clientHeight));
    lines.push(check('rulers-toggled', hidden && strips.length === 2 && strips.every((s) => s === 18), JSON.stringify({ hidden, strips })));
    await sleep(1500);
    const from = Date.now();
    await sleep(5000);
    lines.push(`INFO idle ${from} ${Date.now()}`);

    // With the tile pyramid, each skin picked from the top bar's skin menu, the rulers hidden,
    // 5 s of nothing; then the rulers are shown again (the setting is kept for the next run).
    if (!pyramid) return lines.join('\n');
    toggle.click();
    for (const skin of ['carbon', 'riso', 'sumi']) {
      document.querySelector('[data-testid="skin-menu-button"]').click();
      const row = await until(() => document.querySelector(`[data-testid="skin-menu"] [data-skin-id="${skin}"]`), 3000);
      row?.click();
      await sleep(1500);
      const on = document.documentElement.dataset.skin === skin;
      lines.push(check(`skin-${skin}-picked`, on, document.documentElement.dataset.skin ?? 'none'));
      const start = Date.now();
      await sleep(5000);
      lines.push(`INFO idle-${skin} ${start} ${Date.now()}`);
    }
    toggle.click();
    return lines.join('\n');
  },

  async resized() {
    return 'INFO resized';
  },

  async exit() {
    await sleep(500);
    const direct = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Exit Without Saving');
    if (direct) {
      direct.click();
      return 'INFO exit guard answered';
    }
    await window.webkit.messageHandlers.orvelo.postMessage({ cmd: 'plugin:window|destroy', args: JSON.stringify({ label: 'main' }) });
    return 'INFO no exit guard: window destroyed';
  },
};

return await steps_[step]();
