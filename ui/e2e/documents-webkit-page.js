// Page steps of the desktop documents run (tests/suites/33-desktop-documents.sh): the smoke
// module runs them inside the real program's WebKitGTK page. Variables `step` and `arg` come
// from the module; each step answers "yes"/"no" or report lines.
const check = (name, ok, detail) => (ok ? `PASS ${name}` : `FAIL ${name}: ${detail}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function call(cmd, args = {}) {
  const reply = await window.webkit.messageHandlers.orvelo.postMessage({ cmd, args: JSON.stringify(args) });
  return typeof reply === 'string' ? JSON.parse(reply) : reply;
}

const autosave = () => {
  try {
    return JSON.parse(localStorage.getItem('qs:autosave:v1') ?? 'null');
  } catch {
    return null;
  }
};
const tabNames = () => [...document.querySelectorAll('[data-testid="tab-strip"] [role="tab"]')].map((e) => e.getAttribute('aria-label'));

// The desktop program keeps its local storage in the account's data folder, shared by every run.
const OWN_KEYS = ['qs:autosave:v1', 'qs:autosave:needsImageReload', 'qs:recentFiles'];

const steps = {
  // A session of our own: earlier runs' documents are forgotten once, then the page starts again.
  async fresh() {
    if (sessionStorage.getItem('qs:docs:fresh') !== '1') {
      sessionStorage.setItem('qs:docs:fresh', '1');
      for (const k of OWN_KEYS) localStorage.removeItem(k);
      location.reload();
      return 'no';
    }
    return document.getElementById('qs-app-root') && tabNames().length === 0 ? 'yes' : 'no';
  },

  // The editor is shown once the loading card has finished.
  async ready() {
    return document.getElementById('qs-app-root') ? 'yes' : 'no';
  },

  // File menu -> Open; the native dialog opens and the module answers it.
  async openMenu() {
    document.querySelector('[data-testid="file-menu"]').click();
    await sleep(200);
    const item = [...document.querySelectorAll('.qs-file-popup [role="menuitem"]')].find((b) => /^Open/.test(b.textContent.trim()));
    if (!item) return 'FAIL open-menu: no Open entry';
    item.click();
    return 'PASS open-menu';
  },

  // The photo is open; a rectangle is drawn on it, and the session is autosaved.
  async edited() {
    const t0 = Date.now();
    const until = async (ok, ms) => {
      while (!ok()) {
        if (Date.now() - t0 > ms) return false;
        await sleep(200);
      }
      return true;
    };
    const api = () => window.__QS_CANVAS_API__;
    const opened = await until(() => tabNames().length === 1 && tabNames()[0].startsWith(arg) && !!api()?.getObjects().some((o) => o.type === 'image'), 30000);
    const lines = [check('document-opened', opened, JSON.stringify(tabNames()))];
    if (!opened) return lines.join('\n');
    await sleep(1500);
    api().addRect();
    const dirty = await until(() => tabNames()[0]?.endsWith(' • Unsaved'), 40000);
    lines.push(check('document-edited', dirty, JSON.stringify(tabNames())));
    const saved = await until(() => autosave()?.tabs?.[0]?.name === arg, 60000);
    lines.push(check('document-autosaved', saved, JSON.stringify(autosave()?.tabs)));
    lines.push(`INFO edited in ${Date.now() - t0} ms`);
    return lines.join('\n');
  },

  // After the close request: the exit dialog's "Exit Without Saving" when the exit guard is there,
  // else the window goes the way the guard would end it.
  async exit() {
    await sleep(500);
    const direct = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Exit Without Saving');
    if (direct) {
      direct.click();
      return 'INFO exit guard answered';
    }
    await call('plugin:window|destroy', { label: 'main' });
    return 'INFO no exit guard: window destroyed';
  },

  // After the restart: the tab is back, empty and clean, waiting for its image.
  async restored() {
    for (let i = 0; i < 50 && tabNames().length === 0; i++) await sleep(100);
    const names = tabNames();
    const reload = JSON.parse(localStorage.getItem('qs:autosave:needsImageReload') ?? '[]');
    const lines = [
      check('autosave-tab-restored', names.length === 1 && names[0] === arg, JSON.stringify(names)),
      check('autosave-tab-awaits-image', reload.length === 1, JSON.stringify(reload)),
      check('recent-file-kept', (JSON.parse(localStorage.getItem('qs:recentFiles') ?? '[]')[0] ?? '').endsWith(`/${arg}`), localStorage.getItem('qs:recentFiles')),
    ];
    for (const k of OWN_KEYS) localStorage.removeItem(k);
    return lines.join('\n');
  },
};

return await steps[step]();
