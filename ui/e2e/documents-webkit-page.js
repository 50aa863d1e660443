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

async function menuEntry(pattern, name) {
  document.querySelector('[data-testid="file-menu"]').click();
  await sleep(200);
  const item = [...document.querySelectorAll('.qs-file-popup [role="menuitem"]')].find((b) => pattern.test(b.textContent.trim()));
  if (!item) return `FAIL ${name}: no entry`;
  item.click();
  return `PASS ${name}`;
}

const until = async (ok, ms) => {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) return false;
    await sleep(200);
  }
  return true;
};
const reloadList = () => JSON.parse(localStorage.getItem('qs:autosave:needsImageReload') ?? '[]');
const tabs = () => [...document.querySelectorAll('[data-testid="tab-strip"] [role="tab"]')];
const imageOnCanvas = () => !!window.__QS_CANVAS_API__?.getObjects().some((o) => o.type === 'image');
const steps = {
  // A session of our own: earlier runs' documents are forgotten once, then the page starts again.
  async fresh() {
    // The old document answers until the reload replaces it: it must not pass for the new one.
    if (window.__docsReloading) return 'no';
    if (sessionStorage.getItem('qs:docs:fresh') !== '1') {
      sessionStorage.setItem('qs:docs:fresh', '1');
      for (const k of OWN_KEYS) localStorage.removeItem(k);
      window.__docsReloading = true;
      location.reload();
      return 'no';
    }
    return document.getElementById('qs-app-root') && tabNames().length === 0 ? 'yes' : 'no';
  },

  // The editor is shown once the loading card has finished.
  async ready() {
    return document.getElementById('qs-app-root') ? 'yes' : 'no';
  },

  // A File menu entry (Open, Save Project, Open Project); a native dialog follows and the module
  // answers it.
  async openMenu() {
    return menuEntry(/^Open/, 'open-menu');
  },
  async saveProjectMenu() {
    return menuEntry(/^Save Project/, 'save-project-menu');
  },
  async openProjectMenu() {
    return menuEntry(/^Load Project/, 'open-project-menu');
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
    // Through the Browse workspace and back: the library shows beside the canvas, which keeps
    // the photo and the rectangle, and the status bar the photo's size.
    const kinds = () => (api()?.getObjects() ?? []).map((o) => o.type).join();
    const before = kinds();
    document.querySelector('[data-workspace-id="browse"]').click();
    const browsing = await until(() => !!document.querySelector('[data-testid="library-browser"]'), 20000);
    const during = kinds();
    document.querySelector('[data-workspace-id="studio"]').click();
    await sleep(500);
    const size = document.querySelector('[data-testid="status-canvas"]')?.textContent ?? '';
    lines.push(
      check('document-kept-through-browse', browsing && before === 'image,rect' && during === before && kinds() === before && /24 × 16/.test(size), JSON.stringify([browsing, before, during, kinds(), size])),
    );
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

  // After the restart: the tab is back, empty and clean, waiting for its image; clicking it
  // leaves it clean.
  async restored() {
    for (let i = 0; i < 50 && tabNames().length === 0; i++) await sleep(100);
    const names = tabNames();
    const lines = [
      check('autosave-tab-restored', names.length === 1 && names[0] === arg, JSON.stringify(names)),
      check('autosave-tab-awaits-image', reloadList().length === 1, JSON.stringify(reloadList())),
      check('recent-file-kept', (JSON.parse(localStorage.getItem('qs:recentFiles') ?? '[]')[0] ?? '').endsWith(`/${arg}`), localStorage.getItem('qs:recentFiles')),
    ];
    tabs()[0]?.click();
    await sleep(1000);
    lines.push(check('restored-tab-clean-when-clicked', tabNames()[0] === arg, JSON.stringify(tabNames())));
    return lines.join('\n');
  },

  // After the project save (the module reads the file): the tab is still clean.
  async savedClean() {
    await sleep(300);
    return check('tab-clean-after-save', tabNames()[0] === arg, JSON.stringify(tabNames()));
  },

  // After the project load: the tab waits for its image again.
  async projectLoaded() {
    const ok = await until(() => tabs().length === 1 && reloadList().length === 1, 20000);
    return check('project-tab-awaits-image', ok, JSON.stringify([tabNames(), reloadList()]));
  },

  // Opening the photo again loads it into that tab.
  async reloaded() {
    const id = tabs()[0]?.dataset.tabId;
    const ok = await until(() => imageOnCanvas(), 30000);
    return [
      check('photo-back-in-its-tab', ok && tabs().length === 1 && tabs()[0].dataset.tabId === id && reloadList().length === 0, JSON.stringify([tabNames(), reloadList()])),
      check('photo-tab-clean', tabNames()[0] === arg, JSON.stringify(tabNames())),
    ].join('\n');
  },

  // The failed update check's box: where it is, and that its text and Retry are what is seen there.
  async updateBox() {
    const box = document.querySelector('[data-testid="update-error"]');
    if (!(await until(() => !!document.querySelector('[data-testid="update-error"]'), 20000))) return 'FAIL update-box-shown: no box';
    const r = document.querySelector('[data-testid="update-error"]').getBoundingClientRect();
    const retry = [...document.querySelectorAll('[data-testid="update-error"] button')].find((b) => b.textContent.trim() === 'Retry');
    const rr = retry?.getBoundingClientRect();
    const atRetry = rr ? document.elementFromPoint(rr.x + rr.width / 2, rr.y + rr.height / 2) : null;
    const text = (box ?? document.querySelector('[data-testid="update-error"]')).innerText;
    return [
      check('update-box-in-window', r.left >= innerWidth / 2 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight / 2, JSON.stringify(r)),
      check('update-box-text-and-retry-seen', /Update check failed/.test(text) && atRetry === retry, `${text} / ${atRetry?.outerHTML?.slice(0, 80)}`),
    ].join('\n');
  },

  // Earlier runs are not disturbed by what this one leaves in the shared storage.
  async forget() {
    for (const k of OWN_KEYS) localStorage.removeItem(k);
    return 'INFO storage forgotten';
  },
};

return await steps[step]();
