// Page steps of the desktop popups run (tests/suites/34-desktop-gates.sh): in the real program's
// WebKitGTK page, in each skin chosen from the skin menu, every popup and dialog opened from its
// control floats inside the window (at the pointer where it opens there) and the editor does not
// move; the failed update check's notice covers no control and the inspector's tabs take clicks at
// their coordinates. Pointer events go to the element the window shows at a control's centre.

const q = (sel, root = document) => root.querySelector(sel);
const rectOf = (el) => el?.getBoundingClientRect() ?? null;
const inWindow = (r) => !!r && r.width > 0 && r.height > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
const show = (r) => (r ? [r.left, r.top, r.width, r.height].map(Math.round).join(',') : 'none');
const nameOf = (el) => (el?.getAttribute('aria-label') || el?.textContent || el?.outerHTML || '').trim().slice(0, 60);

function fail(message) {
  throw new Error(message);
}

async function need(sel, what, ms = 10000) {
  const el = await until(() => q(sel), ms);
  return el || fail(`${what} did not show`);
}

// Pointer events at the centre of a control, sent to what the window shows there.
function clickAt(el, what, { button = 0 } = {}) {
  const r = rectOf(el);
  if (!inWindow(r)) fail(`${what} is outside the window: ${show(r)}`);
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const at = document.elementFromPoint(x, y);
  if (!at || !el.contains(at)) fail(`${what} is covered by ${at?.outerHTML?.slice(0, 100)}`);
  const base = { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button };
  at.dispatchEvent(new PointerEvent('pointerdown', { ...base, buttons: button === 2 ? 2 : 1 }));
  at.dispatchEvent(new MouseEvent('mousedown', { ...base, buttons: button === 2 ? 2 : 1 }));
  at.dispatchEvent(new PointerEvent('pointerup', base));
  at.dispatchEvent(new MouseEvent('mouseup', base));
  at.dispatchEvent(new MouseEvent(button === 2 ? 'contextmenu' : 'click', base));
  return [x, y];
}

function key(k) {
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
}

const layout = () => ['[data-testid="status-bar"]', '[data-testid="editor-area"]', '[data-testid="inspector"]'].map((s) => show(rectOf(q(s)))).join(' ') + ` ${q('[data-testid="zoom-value"]')?.textContent}`;

// The popup is inside the window and on top at its centre; the editor kept its place.
async function checkPopup(sel, what, before, at) {
  const el = await need(sel, what);
  await sleep(120);
  const r = rectOf(el);
  if (!inWindow(r)) fail(`${what} leaves the ${innerWidth}x${innerHeight} window: ${show(r)}`);
  for (const item of el.querySelectorAll('[role^="menuitem"], button')) {
    const ir = rectOf(item);
    if (ir.width > 0 && !inWindow(ir)) fail(`${what}: "${nameOf(item)}" is outside the window: ${show(ir)}`);
  }
  if (!el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 12)))) fail(`${what} is under something`);
  if (at && (Math.abs(r.left - at[0]) > 1.5 || Math.abs(r.top - at[1]) > 1.5)) fail(`${what} at ${show(r)}, not at ${at.map(Math.round)}`);
  const now = layout();
  if (now !== before) fail(`the editor moved while ${what} was open: ${before} -> ${now}`);
  return el;
}

async function closeWith(sel, what, close) {
  close();
  if (!(await until(() => !q(sel), 3000))) fail(`${what} did not close`);
}

function pressOutside() {
  const bar = rectOf(q('[data-testid="status-bar"]'));
  const gap = rectOf(q('.qs-status-spacer'));
  const x = gap.left + gap.width / 2;
  const y = bar.top + bar.height / 2;
  const at = document.elementFromPoint(x, y);
  if (!at?.closest('[data-testid="status-bar"]')) fail('the status bar is covered');
  at.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y }));
  at.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y }));
}

async function fileEntry(name) {
  clickAt(await need('[data-testid="file-menu"]', 'the File menu button'), 'the File menu');
  const popup = await need('details[open] > .qs-file-popup', 'the File menu');
  const entry = [...popup.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim().startsWith(name));
  return clickAt(entry ?? fail(`no File > ${name}`), `File > ${name}`);
}

async function chooseSkin(skin) {
  clickAt(q('[data-testid="skin-menu-button"]'), 'the skin button');
  const menu = await need('[data-testid="skin-menu"]', 'the skin menu');
  clickAt(q(`[data-skin-id="${skin}"]`, menu), `the ${skin} row`);
  if (!(await until(() => document.documentElement.dataset.skin === skin && !q('[data-testid="skin-menu"]'), 3000))) fail(`${skin} was not chosen`);
  await sleep(300);
}

function contrastOf(el) {
  const rgba = (s) => (s.match(/[\d.]+/g) ?? []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  let bg = null;
  for (let e = el; e && !bg; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c.length === 3 || c[3] > 0.9) bg = c;
  }
  const [a, b] = [lum(rgba(getComputedStyle(el).color)), lum(bg ?? [255, 255, 255])].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

async function noticeChecks() {
  const notice = await need('[data-testid="update-error"]', 'the update notice');
  if (!inWindow(rectOf(notice))) fail(`the notice is outside the window: ${show(rectOf(notice))}`);
  const covered = [];
  for (const el of document.querySelectorAll('button, summary, input, select, a[href], [role="tab"]')) {
    if (notice.contains(el)) continue;
    const r = rectOf(el);
    if (r.width === 0 || r.height === 0 || !inWindow(r)) continue;
    if (notice.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))) covered.push(nameOf(el));
  }
  if (covered.length) fail(`the notice covers ${covered.join(', ')}`);
  for (const name of ['Adjust', 'Color', 'Layers']) {
    const tab = [...document.querySelectorAll('.qs-inspector-tabs [role="tab"]')].find((t) => t.textContent.trim().startsWith(name));
    clickAt(tab ?? fail(`no ${name} tab`), `the ${name} tab`);
    if (!(await until(() => tab.getAttribute('aria-selected') === 'true', 3000))) fail(`the ${name} tab did not open`);
  }
  const retry = [...notice.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Retry');
  const c = contrastOf(retry ?? fail('no Retry'));
  if (c < 4.5) fail(`Retry's contrast is ${c.toFixed(2)}`);
  // a dialog's backdrop lies over it
  clickAt(q('.qs-topbar .qs-palette-trigger'), 'the palette trigger');
  await need('[data-testid="palette"]', 'the palette');
  const r = rectOf(notice);
  if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[data-testid="update-error"]')) fail('the notice shows through the palette backdrop');
  await sleep(100);
  await closeWith('[data-testid="palette"]', 'the palette', () => key('Escape'));
}

async function popupChecks() {
  const before = layout();
  // skin and language menus
  clickAt(q('[data-testid="skin-menu-button"]'), 'the skin button');
  await checkPopup('[data-testid="skin-menu"]', 'the skin menu', before);
  await closeWith('[data-testid="skin-menu"]', 'the skin menu', () => clickAt(q('[data-testid="skin-menu-button"]'), 'the skin button'));
  clickAt(q('[data-testid="language-menu-button"]'), 'the language button');
  await checkPopup('.qs-language-popup', 'the language menu', before);
  await closeWith('.qs-language-popup', 'the language menu', () => clickAt(q('[data-testid="language-menu-button"]'), 'the language button'));

  // the tab menu at the pointer
  const [tx, ty] = clickAt(q('[data-testid="tab-strip"] [role="tab"]'), 'the tab', { button: 2 });
  await checkPopup('[data-testid="tab-menu"]', 'the tab menu', before, [Math.min(tx, innerWidth - 176), Math.min(ty, innerHeight - 150)]);
  await closeWith('[data-testid="tab-menu"]', 'the tab menu', pressOutside);

  // the layer menu at the pointer, kept 8 px inside the window
  const [lx, ly] = clickAt(await need('[data-testid="layer-row"]', 'a layer row'), 'the layer row', { button: 2 });
  const menu = await need('[data-testid="layer-context-menu"]', 'the layer menu');
  await sleep(100);
  const mr = rectOf(menu);
  await checkPopup('[data-testid="layer-context-menu"]', 'the layer menu', before, [Math.max(8, Math.min(lx, innerWidth - mr.width - 8)), Math.max(8, Math.min(ly, innerHeight - mr.height - 8))]);
  await closeWith('[data-testid="layer-context-menu"]', 'the layer menu', pressOutside);

  // the File menu and Recent Files at the pointer
  clickAt(q('[data-testid="file-menu"]'), 'the File menu');
  await checkPopup('details[open] > .qs-file-popup', 'the File menu', before);
  const recents = [...document.querySelectorAll('.qs-file-popup [role="menuitem"]')].find((e) => e.textContent.trim().startsWith('Recent'));
  const [rx, ry] = clickAt(recents, 'File > Recent Files');
  const popover = await checkPopup('[data-testid="recent-files"]', 'the recent files', before, [Math.max(0, Math.min(rx, innerWidth - 320)), Math.max(0, Math.min(ry, innerHeight - 320))]);
  await closeWith('[data-testid="recent-files"]', 'the recent files', () => clickAt(q('button[aria-label="Close"]', popover), 'its close button'));

  // the dialogs
  const dialogs = [
    ['the shortcuts', '[data-testid="shortcuts"]', () => fileEntry('Keyboard Shortcuts')],
    ['the palette', '[data-testid="palette"]', () => clickAt(q('.qs-topbar .qs-palette-trigger'), 'the palette trigger')],
    ['the new document', '[data-testid="newdoc"]', () => clickAt(q('[data-testid="tab-new"]'), 'the new tab button')],
    ['the about box', '[data-testid="about"]', () => fileEntry('About')],
    ['the export dialog', '[data-testid="export-dialog"]', () => clickAt(q('.qs-export-btn'), 'the Export button')],
  ];
  for (const [what, sel, open] of dialogs) {
    await open();
    await checkPopup(sel, what, before);
    await sleep(100);
    await closeWith(sel, what, () => key('Escape'));
  }
  await fileEntry('About');
  const about = await need('[data-testid="about"]', 'the about box');
  clickAt([...about.querySelectorAll('button')].find((b) => /licen/i.test(b.textContent)) ?? fail('no View licenses'), 'View licenses');
  await checkPopup('[data-testid="licenses"]', 'the licenses', before);
  await sleep(100);
  await closeWith('[data-testid="licenses"]', 'the licenses', () => key('Escape'));
}

const steps = {
  async ready() {
    return readyWithTestHandles(() => !!document.getElementById('qs-app-root'));
  },

  async script() {
    const lines = [`INFO window ${innerWidth}x${innerHeight}`];
    try {
      // a blank document from the home screen, with one rectangle layer
      const home = await need('[data-testid="home-screen"]', 'the home screen');
      clickAt([...home.querySelectorAll('button')].find((b) => b.textContent.includes('New Canvas')) ?? fail('no New Canvas'), 'New Canvas');
      const create = await need('[data-testid="newdoc-create"]', 'the new document dialog');
      await sleep(100);
      clickAt(create, 'Create');
      await need('[data-testid="tab-strip"] [role="tab"]', 'the new tab');
      clickAt(await need('button[aria-label="New rectangle"]', 'the new rectangle button'), 'New rectangle');
      await need('[data-testid="layer-row"]', 'the rectangle layer');
      const noticeShown = !!(await until(() => q('[data-testid="update-error"]'), 20000));
      lines.push(check('update-notice-shown', noticeShown, 'no notice after the failed update check'));
    } catch (e) {
      return [...lines, `FAIL desktop-popups-setup: ${e.message}`].join('\n');
    }
    for (const skin of ['carbon', 'riso', 'sumi']) {
      try {
        await chooseSkin(skin);
        await popupChecks();
        lines.push(`PASS popups-${skin}`);
      } catch (e) {
        lines.push(`FAIL popups-${skin}: ${e.message}`);
      }
      try {
        await noticeChecks();
        lines.push(`PASS notice-${skin}`);
      } catch (e) {
        lines.push(`FAIL notice-${skin}: ${e.message}`);
      }
    }
    return lines.join('\n');
  },
};

return await steps[step]();
