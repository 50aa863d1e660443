// Page steps of tests/suites/39-desktop-renderer-speed.sh (after tests/desktop/page-prelude.js and
// ui/e2e/renderer-speed-checks.js), run by the smoke module in the real program's WebKitGTK page
// (software GL, tiles through the web extension).
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    return (await rendererSpeedChecks(window.__qsCanvasTest)).join('\n');
  },
};

return await steps[step]();
