// Steps the smoke module runs inside the desktop program's page (as web view scripts, not page
// scripts). Variables `step` and `arg` come from the module. Each step answers report lines.
const S = (window.__smoke ??= { events: [] });
const check = (name, ok, detail) => (ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);

async function call(cmd, args = {}) {
  try {
    const reply = await window.webkit.messageHandlers.orvelo.postMessage({ cmd, args: JSON.stringify(args) });
    if (typeof reply === 'string') return { ok: JSON.parse(reply) };
    if (reply && typeof reply.b64 === 'string') {
      return { ok: [...atob(reply.b64)].map((c) => c.charCodeAt(0)), binary: true };
    }
    return { ok: reply };
  } catch (e) {
    return { err: e && e.message !== undefined ? e.message : String(e) };
  }
}

function hookEvents() {
  if (S.hooked) return;
  S.hooked = true;
  const page = window.__orveloEvent;
  window.__orveloEvent = (name, payload) => {
    S.events.push([name, payload]);
    if (page) page(name, payload);
  };
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const eventsNamed = (name) => S.events.filter(([n]) => n === name);

const steps = {
  async ready() {
    const ok = document.readyState === 'complete' && !!document.querySelector('[data-testid="bridge-status"][data-state="ok"]');
    return ok ? 'yes' : 'no';
  },

  async progress() {
    const percent = Number(document.querySelector('[data-testid="loading-label"]')?.dataset.percent ?? 0);
    return percent >= Number(arg) ? 'yes' : 'no';
  },

  async page() {
    const res = await fetch('/index.html');
    const csp = res.headers.get('content-security-policy') ?? '';
    return [
      check('page-origin', location.href === 'orvelo://app/index.html', location.href),
      check('page-title', document.title === 'Orvelo', document.title),
      check('page-secure-context', window.isSecureContext, 'not a secure context'),
      check(
        'page-csp',
        /^default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline' 'nonce-[0-9a-f]{32}'; script-src 'self'; connect-src 'self' ipc:$/.test(csp),
        csp,
      ),
      check('page-inline-style-admitted', document.querySelector('style[nonce]')?.sheet != null, 'the nonce style was refused'),
      check('start-screen-bridge', !!document.querySelector('[data-testid="bridge-status"][data-state="ok"]'), 'start screen did not reach the native side'),
    ].join('\n');
  },

  async bridge() {
    hookEvents();
    const lines = [];
    const inv = await call('invert_pixels', { pixels: [0, 128, 255, 255], width: 1, height: 1, channels: 4 });
    lines.push(check('command-round-trip', same(inv.ok, [255, 127, 0, 255]), JSON.stringify(inv)));
    const unknown = await call('nope');
    lines.push(check('command-unknown', unknown.err === 'Command nope not found', JSON.stringify(unknown)));
    const bad = await call('set_dirty', {});
    lines.push(check('command-bad-args', /missing required key dirty/.test(bad.err ?? ''), JSON.stringify(bad)));
    const refused = await call('plugin:window|set_title', { label: 'main', value: 'x' });
    lines.push(check('capability-refused', refused.err === 'plugin:window|set_title not allowed on window main', JSON.stringify(refused)));
    const granted = await call('plugin:window|is_maximized', { label: 'main' });
    lines.push(check('capability-granted', granted.ok === false, JSON.stringify(granted)));
    const decorated = await call('plugin:window|is_decorated', { label: 'main' });
    lines.push(check('window-is-decorated-false', decorated.ok === false, JSON.stringify(decorated)));
    const size = await call('plugin:window|inner_size', { label: 'main' });
    lines.push(check('window-inner-size', size.ok?.width === 1440 && size.ok?.height === 900, JSON.stringify(size)));
    const version = await call('plugin:app|version');
    lines.push(check('app-version', version.ok === '1.0.18', JSON.stringify(version)));

    const [file, content] = JSON.parse(arg);
    const read = await call('plugin:fs|read_file', { path: file });
    lines.push(check('read-file', read.binary && same(read.ok, [...new TextEncoder().encode(content)]), JSON.stringify(read)));
    const forbidden = await call('plugin:fs|read_file', { path: '/etc/hostname' });
    lines.push(check('read-file-forbidden', forbidden.err === 'forbidden path: /etc/hostname', JSON.stringify(forbidden)));

    await call('plugin:event|listen', { event: 'smoke-ping' });
    await call('plugin:event|emit', { event: 'smoke-ping', payload: { n: 1 } });
    for (let i = 0; i < 50 && eventsNamed('smoke-ping').length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    lines.push(check('event-round-trip', same(eventsNamed('smoke-ping'), [['smoke-ping', { n: 1 }]]), JSON.stringify(S.events)));

    const nav = document.createElement('a');
    nav.href = 'https://example.invalid/';
    document.body.appendChild(nav);
    nav.click();
    window.open('https://example.invalid/popup');
    return lines.join('\n');
  },

  async stayed() {
    return check('foreign-navigation-refused', location.href === 'orvelo://app/index.html', location.href);
  },

  async dirty() {
    hookEvents();
    await call('plugin:event|listen', { event: 'show-exit-confirm' });
    const r = await call('set_dirty', { dirty: true });
    localStorage.setItem('qs:smoke:v1', arg);
    return check('set-dirty', r.ok === null, JSON.stringify(r));
  },

  async confirms() {
    const n = eventsNamed('show-exit-confirm').length;
    return check(`show-exit-confirm-${arg}`, n === Number(arg) && eventsNamed('show-exit-confirm').every(([, p]) => p === null), `${n} events`);
  },

  async ask() {
    S.asked = call('plugin:dialog|message', { message: 'Smoke question?', title: 'Smoke', kind: 'warning', buttons: 'YesNo' });
    return 'asked';
  },

  async answered() {
    const r = await S.asked;
    return check('dialog-answer', r.ok === true, JSON.stringify(r));
  },

  async policy() {
    const v = window.__smokeViolations ?? null;
    const lines = [check('no-policy-violations', Array.isArray(v) && v.length === 0, JSON.stringify(v))];
    const s = document.createElement('script');
    s.textContent = 'window.__smokeInline = 1';
    document.head.appendChild(s);
    for (let i = 0; i < 50 && window.__smokeViolations.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    lines.push(check('policy-enforced', window.__smokeInline === undefined && window.__smokeViolations.some((x) => x.startsWith('script-src')), JSON.stringify(window.__smokeViolations)));
    return lines.join('\n');
  },

  async persisted() {
    const v = localStorage.getItem('qs:smoke:v1');
    localStorage.removeItem('qs:smoke:v1');
    return check('local-storage-persisted', v === arg, `found ${v}`);
  },

  // The process is replaced right after the answer leaves, so nothing waits for it here.
  async restart() {
    call('plugin:process|restart');
    return 'INFO restart requested';
  },

  async dirtyAgain() {
    const r = await call('set_dirty', { dirty: true });
    return check('set-dirty-again', r.ok === null, JSON.stringify(r));
  },
};

return await steps[step]();
