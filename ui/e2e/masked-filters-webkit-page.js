// Page steps of the desktop masked-filters run (tests/suites/44-desktop-masked-filters.sh): in the
// real program's WebKitGTK page, a 6000 x 4000 layer shown fitted in the editor gets a radial
// mask from the inspector, and steps of the mask's Exposure slider show on screen with no whole
// layer read back or uploaded; once the steps stop, the whole layer takes the last value.
// Joined after ui/e2e/whole-layer-transfers.js and ui/bench/page-helpers.js (for `photo`).

const api = () => window.__QS_CANVAS_API__;
const button = (root, name) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);

// A range input moved to `value` (an input event, as a drag step gives it).
function slideTo(input, value) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(value));
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// At the layer's centre: the pane's own pixel, the render canvas's and the source's.
function centre(o) {
  const fc = api().getCanvas();
  const vt = fc.viewportTransform;
  const k = fc.getRetinaScaling();
  const sx = (o.left + (o.width / 2) * o.scaleX) * vt[0] + vt[4];
  const sy = (o.top + (o.height / 2) * o.scaleY) * vt[3] + vt[5];
  fc.renderAll();
  const screen = Array.from(fc.lowerCanvasEl.getContext('2d').getImageData(Math.round(sx * k), Math.round(sy * k), 1, 1).data);
  const read = (el) => {
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d');
    g.drawImage(el, o.width / 2, o.height / 2, 1, 1, 0, 0, 1, 1);
    return Array.from(g.getImageData(0, 0, 1, 1).data);
  };
  return { screen, layer: read(o._renderCanvas), source: read(o._qsOriginalElement ?? o.getElement()) };
}

const steps = {
  async ready() {
    return readyWithTestHandles(() => !!document.getElementById('qs-app-root') && !!api());
  },

  async script() {
    const lines = [];
    try {
      countWholeLayerTransfers(6000 * 4000);
      const o = await api().addImage(photo(6000, 4000));
      await until(() => o._renderCanvas, 20000);
      await sleep(1500);
      lines.push(check('big-layer-fitted', o.scaleX < 0.5, `scale ${o.scaleX}`));
      document.querySelector('[data-tab-id="adjust"]').click();
      await sleep(300);
      [...document.querySelectorAll('.qs-section-head')].find((b) => b.querySelector('.qs-section-title')?.textContent === 'Local Adjustments')?.click();
      await sleep(200);
      button(document, 'Add Radial Mask')?.click();
      const card = await until(() => document.querySelector('[data-testid="mask-card"]'), 5000);
      lines.push(check('radial-mask-card', !!card, 'no mask card'));
      if (!card) return lines.join('\n');
      const exposure = [...card.querySelectorAll('input[type="range"]')].find((i) => /Exposure/.test(i.getAttribute('aria-label') ?? ''));
      // The first value: the whole layer is filtered and baked; wait until nothing moves.
      slideTo(exposure, 0.2);
      let was = JSON.stringify(window.__transfers);
      for (let i = 0; i < 40; i++) {
        await sleep(1000);
        const now = JSON.stringify(window.__transfers);
        if (now === was) break;
        was = now;
      }
      const before = { ...window.__transfers };
      const screenBefore = centre(o).screen[0];
      const times = [];
      for (let i = 1; i <= 6; i++) {
        const t0 = performance.now();
        slideTo(exposure, 0.2 + i * 0.1);
        api().getCanvas().renderAll();
        times.push(performance.now() - t0);
        await sleep(40);
      }
      const after = { ...window.__transfers };
      const screenAfter = centre(o).screen[0];
      const d = { reads: after.reads - before.reads, uploads: after.uploads - before.uploads, draws: after.draws - before.draws };
      lines.push(`INFO mask exposure step on 6000 x 4000: ${times.map((t) => t.toFixed(0)).join(' ')} ms`);
      lines.push(check('mask-steps-no-whole-layer-transfer', d.reads === 0 && d.uploads === 0, JSON.stringify(d)));
      // The slider hands on its newest value once a frame: steps that meet a slow frame draw once.
      lines.push(check('mask-steps-drawn-on-gpu', d.draws >= 1, JSON.stringify(d)));
      lines.push(check('mask-steps-on-screen', screenAfter > screenBefore + 10, `${screenBefore} -> ${screenAfter}`));
      const ev = Number(exposure.value);
      const settled = await until(() => {
        const c = centre(o);
        return Math.abs(c.layer[0] - Math.min(255, c.source[0] * 2 ** ev)) <= 1.5 ? c : null;
      }, 30000);
      const c = settled ?? centre(o);
      lines.push(check('mask-steps-settle', !!settled, `${JSON.stringify(c)} at ${ev} EV`));
      lines.push(check('mask-settled-on-screen', Math.abs(c.screen[0] - c.layer[0]) <= 2, JSON.stringify(c)));
    } catch (e) {
      lines.push(`FAIL masked-filters: ${e && e.stack ? e.stack : e}`);
    }
    return lines.join('\n');
  },
};

return await steps[step]();
