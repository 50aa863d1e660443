// Page steps of tests/suites/38-desktop-transport.sh, run by the smoke module's "script" phase in
// the desktop window; the suite puts ui/e2e/transport-checks.js (transportChecks) before this.
// `step` and `arg` (the scratch folder, holding an empty file "empty.bin") come from the module.
const steps = {
  async ready() {
    return readyWithTestHandles();
  },

  async script() {
    // Every call goes through the web extension's __orveloInvoke: byte buffers as parts (never as
    // numbers in the JSON text), and no call through the app scheme or the message handler.
    const native = window.__orveloInvoke;
    if (typeof native !== 'function') return 'FAIL transport-extension: the page has no __orveloInvoke';
    const calls = [];
    const other = [];
    const fetch = window.fetch;
    const handler = window.webkit.messageHandlers.orvelo;
    const post = handler.postMessage;
    Object.defineProperty(window, '__orveloInvoke', {
      configurable: true,
      value: (cmd, json, done, parts) => {
        calls.push([cmd, parts ? parts.map((p) => p.length) : null, json.length]);
        return native(cmd, json, done, parts);
      },
    });
    window.fetch = (url, init) => (other.push(String(url)), fetch(url, init));
    handler.postMessage = (m) => (other.push(m.cmd), post.call(handler, m));
    let lines;
    try {
      lines = await transportChecks(window.__qsCanvasTest, arg);
    } finally {
      Object.defineProperty(window, '__orveloInvoke', { configurable: true, value: native });
      window.fetch = fetch;
      handler.postMessage = post;
    }
    const pyramid = calls.filter(([c]) => c === 'create_pyramid_with_id_command').map(([, parts]) => JSON.stringify(parts));
    const ok = pyramid.join() === '[24000000],[4194304],null' && calls.some(([c]) => c === 'get_tile_with_id_command') && other.length === 0;
    lines.push(ok ? 'PASS transport-extension' : `FAIL transport-extension: pyramid parts ${pyramid.join(' ')}, other roads ${JSON.stringify(other)}`);
    // A byte answer is copied into an array the page gave back, when one of its size is there.
    const T = window.__qsCanvasTest;
    try {
      await T.invoke('create_pyramid_with_id_command', { imageId: 'reuse', pixels: new Uint8Array(1024 * 512 * 4).fill(9), width: 1024, height: 512, channels: 4, tileSize: 512 });
      const a = await T.invoke('get_tile_with_id_command', { imageId: 'reuse', level: 0, col: 0, row: 0 });
      T.giveBackBytes(a);
      const b = await T.invoke('get_tile_with_id_command', { imageId: 'reuse', level: 0, col: 1, row: 0 });
      await T.invoke('drop_pyramid_with_id_command', { imageId: 'reuse' });
      lines.push(b === a && b.every((v) => v === 9) ? 'PASS transport-reuse' : `FAIL transport-reuse: ${b === a ? 'wrong bytes' : 'a new array'}`);
    } catch (e) {
      lines.push(`FAIL transport-reuse: threw ${e}`);
    }
    return lines.join('\n');
  },
};

return await steps[step]();
