// Page steps of tests/suites/38-desktop-transport.sh, run by the smoke module's "script" phase in
// the desktop window; the suite puts ui/e2e/transport-checks.js (transportChecks) before this.
// `step` and `arg` (the scratch folder, holding an empty file "empty.bin") come from the module.
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    // The program's commands must go to the app scheme, byte buffers as frames.
    const sent = [];
    const original = window.fetch;
    window.fetch = (url, init) => {
      if (String(url).includes('/__orvelo/invoke/')) sent.push([String(url).split('/__orvelo/invoke/')[1], init?.headers?.['Content-Type']]);
      return original(url, init);
    };
    let lines;
    try {
      lines = await transportChecks(window.__qsCanvasTest, arg);
    } finally {
      window.fetch = original;
    }
    const types = sent.filter(([c]) => c === 'create_pyramid_with_id_command').map(([, t]) => t).join();
    const ok = types === 'application/x-orvelo-frame,application/json';
    lines.push(ok ? 'PASS transport-scheme' : `FAIL transport-scheme: ${JSON.stringify(sent)}`);
    return lines.join('\n');
  },
};

return await steps[step]();
