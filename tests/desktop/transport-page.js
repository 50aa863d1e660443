// Page steps of tests/suites/38-desktop-transport.sh, run by the smoke module's "script" phase in
// the desktop window; the suite puts ui/e2e/transport-checks.js (transportChecks) before this.
// `step` and `arg` (the scratch folder, holding an empty file "empty.bin") come from the module.
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    // Calls with byte buffers go to the app scheme as frames; the others, and every answer they
    // bring (tiles, empty bytes, records), come back through messages.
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
    const ok = types === 'application/x-orvelo-frame' && !sent.some(([c]) => c === 'get_tile_with_id_command' || c === 'read_image_bytes');
    lines.push(ok ? 'PASS transport-scheme' : `FAIL transport-scheme: ${JSON.stringify(sent)}`);
    return lines.join('\n');
  },
};

return await steps[step]();
