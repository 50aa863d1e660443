// Page steps of the desktop inspector run (tests/suites/36-desktop-inspector.sh): inside the real
// program's WebKitGTK page, a built-in LUT picked in the inspector's LUT tab becomes a 3D texture
// of the pane's renderer and grades the image; it stays when another tab is shown.
// Variables `step` and `arg` come from the smoke module.

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const lines = [];
    const shown = await until(() => document.querySelector('#qs-app-root') && window.__QS_CANVAS_API__, 20000);
    lines.push(check('inspector-editor-shown', !!shown, 'the editor did not replace the start screen'));
    if (!shown) return lines.join('\n');
    const api = window.__QS_CANVAS_API__;
    const src = document.createElement('canvas');
    src.width = 32;
    src.height = 32;
    const sctx = src.getContext('2d');
    sctx.fillStyle = 'rgb(200, 40, 40)';
    sctx.fillRect(0, 0, 32, 32);
    const img = await api.addImage(src);
    await sleep(300);
    const pixel = () => {
      const c = document.createElement('canvas');
      c.width = 32;
      c.height = 32;
      const x = c.getContext('2d');
      x.drawImage(img._renderCanvas ?? img.getElement(), 0, 0);
      return Array.from(x.getImageData(16, 16, 1, 1).data);
    };
    const grey = (p) => Math.abs(p[0] - p[1]) <= 6 && Math.abs(p[1] - p[2]) <= 6;
    const tab = (id) => document.querySelector(`[data-tab-id="${id}"]`);
    const inspector = await until(() => tab('lut'), 5000);
    lines.push(check('inspector-mounted', !!inspector, 'no LUT tab in the inspector'));
    if (!inspector) return lines.join('\n');
    tab('lut').click();
    const head = await until(() => [...document.querySelectorAll('[data-testid="lut-presets"] .qs-section-head')][0], 5000);
    head?.click();
    const preset = await until(() => document.querySelector('[data-preset-id="ilford_hp5_bw"]'), 15000);
    lines.push(check('inspector-lut-presets', !!preset, 'the presets did not load'));
    if (!preset) return lines.join('\n');
    const gl = api.getWebGLContext();
    while (gl && gl.getError() !== gl.NO_ERROR);
    preset.click();
    const card = await until(() => document.querySelector('[data-testid="lut-card"]'), 3000);
    const glError = gl ? gl.getError() : -1;
    lines.push(check('inspector-lut-texture', !!card && glError === 0, `card ${!!card}, GL error ${glError}`));
    const graded = await until(() => (grey(pixel()) ? pixel() : null), 5000);
    lines.push(check('inspector-lut-graded', !!graded, JSON.stringify(pixel())));
    tab('layers').click();
    await sleep(800);
    const kept = pixel();
    lines.push(check('inspector-lut-kept', !!graded && grey(kept) && Math.abs(kept[0] - graded[0]) <= 2, `${JSON.stringify(kept)} after ${JSON.stringify(graded)}`));
    return lines.join('\n');
  },
};

return await steps[step]();
