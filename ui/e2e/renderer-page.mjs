// Pages with the test handle, and the in-page helper that develops a fixture with the renderer.

// Opens the dev host's page with the test handle installed; page errors are collected.
export async function openHandlePage(browser, host, { viewport = { width: 1280, height: 800 } } = {}) {
  const page = await browser.newPage({ viewport });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => localStorage.setItem('qs:testHandle:v1', '1'));
  await page.goto(host.url);
  await page.waitForFunction(() => !!window.__qsCanvasTest, null, { timeout: 15000 });
  await page.evaluate(installPageHelpers);
  return { page, problems };
}

// Runs inside the page (serialised by Playwright): defines window.__develop.
function installPageHelpers() {
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));

  async function bitmapOf(w, h, rgba) {
    return createImageBitmap(new ImageData(new Uint8ClampedArray(rgba), w, h), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  }

  function applySettings(T, r, s) {
    if (s.exposure !== undefined) r.setExposure(s.exposure);
    if (s.levels) r.setLevels(s.levels);
    if (s.hsl) r.setHSL(s.hsl);
    if (s.shadowHighlight) r.setShadowHighlight(s.shadowHighlight);
    if (s.develop) r.setDevelop(s.develop);
    if (s.curves) r.setCurves(T.buildCurvesTable(s.curves));
    if (s.lut) {
      const tex = T.createLutTexture(r.getGL(), s.lut.size, s.lut.rgba);
      r.setLUT(tex);
      r.setLUTIntensity(s.lut.intensity);
    }
    if (s.crop) r.setCrop(s.crop);
  }

  // Develops w x h RGBA pixels (drawn at scale 1 at the top left of a canvas of the image's size,
  // or of view.width x view.height). mode "bake": renderActiveLayerToCanvasSync into a 2D canvas;
  // mode "preview": renderPreview and a read-back of the WebGL canvas (rows top first).
  window.__develop = async ({ w, h, rgba, settings = {}, mode = 'bake', loseContext = false, view = null }) => {
    const T = window.__qsCanvasTest;
    const glc = document.createElement('canvas');
    glc.style.width = `${view?.width ?? w}px`;
    glc.style.height = `${view?.height ?? h}px`;
    glc.style.display = 'block';
    document.body.appendChild(glc);
    const r = T.createRenderer(glc);
    try {
      applySettings(T, r, settings);
      await r.loadImage(await bitmapOf(w, h, rgba), { left: 0, top: 0, scaleX: 1, scaleY: 1, width: w, height: h });
      if (loseContext) {
        const ext = r.getGL().getExtension('WEBGL_lose_context');
        ext.loseContext();
        await new Promise((res) => setTimeout(res, 50));
        ext.restoreContext();
        for (let i = 0; i < 50 && r.isContextLost(); i++) await new Promise((res) => setTimeout(res, 20));
        await nextFrame();
        await nextFrame();
      }
      if (mode === 'bake') {
        const out = document.createElement('canvas');
        out.width = w;
        out.height = h;
        const ok = r.renderActiveLayerToCanvasSync(out, w, h);
        if (!ok) return { ok };
        return { ok, rgba: Array.from(out.getContext('2d').getImageData(0, 0, w, h).data) };
      }
      if (mode === 'cropped') return { ok: true, cropped: (({ data, width, height, channels }) => ({ data: Array.from(data), width, height, channels }))(r.getCroppedPixels() ?? { data: [] }) };
      r.renderPreview();
      const gl = r.getGL();
      const px = new Uint8Array(glc.width * glc.height * 4);
      gl.readPixels(0, 0, glc.width, glc.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
      const rows = [];
      for (let y = glc.height - 1; y >= 0; y--) rows.push(...px.subarray(y * glc.width * 4, (y + 1) * glc.width * 4));
      if (mode === 'histogram') {
        await nextFrame();
        await nextFrame();
        const hst = r.getHistogramData();
        return { ok: true, histogram: { r: Array.from(hst.r), g: Array.from(hst.g), b: Array.from(hst.b), l: Array.from(hst.l) } };
      }
      return { ok: true, rgba: rows, width: glc.width, height: glc.height };
    } finally {
      r.destroy();
      glc.remove();
    }
  };
}
