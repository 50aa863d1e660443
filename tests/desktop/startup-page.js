// Page steps of the desktop start-up run (tests/suites/30-desktop-smoke.sh, its filmed "script" run),
// while tests/desktop/film.sh records the screen: the page is only waited for (no reload), then a
// blank canvas is made from the home screen's preset button and zoomed out from the top bar, and
// the page reports where the canvas area and the document lie in the window and the editor's
// background colour in today's skin, for the frames.

const rect = (r) => [r.left, r.top, r.width, r.height].map(Math.round).join(' ');

const steps = {
  ready() {
    const shown = document.getElementById('qs-app-root') && !document.querySelector('[data-testid="loading-card"]');
    return shown ? 'yes' : 'no';
  },

  async script() {
    const preset = [...document.querySelectorAll('.qs-home-preset')].find((b) => /Web FHD/.test(b.textContent));
    if (!preset) return 'FAIL startup-preset: no "Web FHD" preset on the home screen';
    preset.click();
    const api = () => window.__QS_CANVAS_API__;
    const size = await until(() => api()?.getDocumentDimensions?.(), 20000);
    if (!size) return 'FAIL startup-preset: no document after the click';
    // Zoomed out with the top bar's button until the canvas area shows around the document.
    const zoomOut = document.querySelector('.qs-zoom-group button');
    const zoom = () => Number.parseInt(document.querySelector('[data-testid="zoom-value"]')?.textContent ?? '', 10);
    for (let i = 0; i < 12 && !(zoom() <= 40); i++) {
      zoomOut.click();
      await sleep(150);
    }
    // the develop renderer's first frames
    await sleep(1500);
    const canvas = api().getCanvas();
    const box = canvas.upperCanvasEl.getBoundingClientRect();
    const page = canvas.getObjects().find((o) => o._qsIsCanvasBackground);
    if (!page) return 'FAIL startup-preset: the document has no page object';
    const r = page.getBoundingRect();
    const doc = { left: box.left + r.left, top: box.top + r.top, width: r.width, height: r.height };
    const area = document.querySelector('.qs-canvas-container').getBoundingClientRect();
    // The editor's own background under the canvas area (the skin's panel colour).
    const colour = /rgba?\((\d+), (\d+), (\d+)/.exec(getComputedStyle(document.getElementById('qs-app-root')).backgroundColor);
    const lines = [
      check('startup-preset', size.width === 1920 && size.height === 1080, `${size.width} x ${size.height}`),
      check('startup-zoomed-out', zoom() <= 40, `zoom ${zoom()} %`),
      `INFO canvas-area ${rect(area)}`,
      `INFO document ${rect(doc)}`,
      `INFO editor-background ${colour ? colour.slice(1).join(' ') : 'unknown'} ${document.documentElement.dataset.skin ?? ''}`,
      `INFO device-pixel-ratio ${window.devicePixelRatio}`,
    ];
    // Frames of the document are recorded meanwhile.
    await sleep(1200);
    return lines.join('\n');
  },
};

return await steps[step]();
