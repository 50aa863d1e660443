// Page steps of the desktop renderer run (tests/suites/31-desktop-renderer.sh): the smoke
// module runs them inside the real program's WebKitGTK page. Variables `step` and `arg` come
// from the module; each step answers "yes"/"no" or report lines.

async function bitmapOf(w, h, rgba) {
  return createImageBitmap(new ImageData(new Uint8ClampedArray(rgba), w, h), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
}

// Develops a one-row image with the renderer at full size; RGB triples out.
async function develop(T, px, settings) {
  const w = px.length;
  const glc = document.createElement('canvas');
  glc.style.width = `${w}px`;
  glc.style.height = '1px';
  document.body.appendChild(glc);
  const r = T.createRenderer(glc);
  try {
    if (settings.exposure !== undefined) r.setExposure(settings.exposure);
    if (settings.levels) r.setLevels(settings.levels);
    if (settings.hsl) r.setHSL(settings.hsl);
    if (settings.curves) r.setCurves(T.buildCurvesTable(settings.curves));
    if (settings.lut) {
      r.setLUT(T.createLutTexture(r.getGL(), settings.lut.size, settings.lut.rgba));
      r.setLUTIntensity(settings.lut.intensity);
    }
    await r.loadImage(await bitmapOf(w, 1, px.flatMap((p) => [...p, 255])), { left: 0, top: 0, scaleX: 1, scaleY: 1, width: w, height: 1 });
    const out = document.createElement('canvas');
    out.width = w;
    out.height = 1;
    if (!r.renderActiveLayerToCanvasSync(out, w, 1)) return null;
    const d = out.getContext('2d').getImageData(0, 0, w, 1).data;
    const rgb = [];
    for (let i = 0; i < d.length; i += 4) rgb.push([d[i], d[i + 1], d[i + 2]]);
    return rgb;
  } finally {
    r.destroy();
    glc.remove();
  }
}

const within = (a, b, tol = 1) => !!a && a.length === b.length && a.every((p, i) => p.every((v, c) => Math.abs(v - b[i][c]) <= tol));

const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    const T = window.__qsCanvasTest;
    const lines = [];
    const probe = document.createElement('canvas');
    document.body.appendChild(probe);
    const r0 = T.createRenderer(probe);
    const gl = r0.getGL();
    lines.push(check('renderer-webgl2', !!gl && !r0.isContextLost(), 'no WebGL2 context'));
    lines.push(check('renderer-3d-textures', !!gl && !!T.createLutTexture(gl, 2, new Uint8Array(32).fill(255)), 'no 3D texture'));
    r0.destroy();
    probe.remove();

    const invert = [];
    for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) invert.push(255 * (1 - r), 255 * (1 - g), 255 * (1 - b), 255);
    const cases = [
      ['renderer-exposure', [[64, 32, 100]], { exposure: 1 }, [[128, 64, 200]]],
      ['renderer-levels', [[64, 128, 192]], { levels: { inBlack: 64, inWhite: 192 } }, [[0, 127.5, 255]]],
      ['renderer-curves', [[0, 64, 255]], { curves: { RGB: [{ x: 0, y: 255 }, { x: 255, y: 0 }] } }, [[255, 191, 0]]],
      ['renderer-hsl', [[255, 0, 0]], { hsl: { red: { h: 30 } } }, [[255, 127.5, 0]]],
      ['renderer-lut', [[0, 64, 255]], { lut: { size: 2, rgba: invert, intensity: 0.5 } }, [[127.5, 127.5, 127.5]]],
    ];
    for (const [name, px, settings, expected] of cases) {
      const out = await develop(T, px, settings);
      lines.push(check(name, within(out, expected), JSON.stringify(out)));
    }

    // A developed image in a canvas document: levels baked into the layer once, kept on reselection.
    const m = await T.mountCanvas('desktop', { width: 400, height: 300 });
    const api = m.api;
    const src = document.createElement('canvas');
    src.width = 32;
    src.height = 32;
    const sctx = src.getContext('2d');
    sctx.fillStyle = 'rgb(100,100,100)';
    sctx.fillRect(0, 0, 32, 32);
    const img = await api.addImage(src);
    await sleep(100);
    api.setLevels({ outBlack: 50 });
    await sleep(600);
    const pixel = () => {
      const c = document.createElement('canvas');
      c.width = 32;
      c.height = 32;
      const x = c.getContext('2d');
      x.drawImage(img._renderCanvas, 0, 0);
      return Array.from(x.getImageData(16, 16, 1, 1).data);
    };
    const baked = pixel();
    lines.push(check('canvas-develop-baked', Math.abs(baked[0] - 130) <= 1 && baked[3] === 255, JSON.stringify(baked)));
    const fc = api.getCanvas();
    fc.discardActiveObject();
    fc.setActiveObject(img);
    api.reloadActiveImageInWebGL();
    await sleep(600);
    const again = pixel();
    lines.push(check('canvas-develop-once', JSON.stringify(again) === JSON.stringify(baked), `${JSON.stringify(again)} after ${JSON.stringify(baked)}`));
    const shown = fc.toDataURL({ format: 'png' });
    lines.push(check('canvas-displayed', typeof shown === 'string' && shown.startsWith('data:image/png'), String(shown).slice(0, 40)));
    m.unmount();
    return lines.join('\n');
  },
};

return await steps[step]();
