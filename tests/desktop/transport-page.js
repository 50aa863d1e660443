// Page steps of tests/suites/38-desktop-transport.sh, run by the smoke module's "script" phase in
// the desktop window; the suite puts ui/e2e/transport-checks.js (transportChecks) before this.
// `step` and `arg` (the scratch folder, holding an empty file "empty.bin") come from the module.
const steps = {
  async ready() {
    if (localStorage.getItem('qs:testHandle:v1') !== '1') {
      localStorage.setItem('qs:testHandle:v1', '1');
      location.reload();
      return 'no';
    }
    return window.__qsCanvasTest ? 'yes' : 'no';
  },

  async script() {
    const lines = await transportChecks(window.__qsCanvasTest, arg);
    // The program's commands went to the app scheme, not through the message handler.
    const posted = performance.getEntriesByType('resource').filter((e) => e.name.includes('/__orvelo/invoke/'));
    lines.push(posted.length > 0 ? 'PASS transport-scheme' : 'FAIL transport-scheme: no request on the app scheme');
    return lines.join('\n');
  },
};

return await steps[step]();
