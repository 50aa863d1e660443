// The editor with one document for the inspector's browser tests: the tab and its image are set
// up through the dev host's test handles; everything after that goes through the inspector.
import { openShell } from './shell-host.mjs';

export const tab = (id, name = `${id}.png`) => ({ tabId: id, imageId: id, filePath: null, name, kind: 'std', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null });

// Runs inside the page: helpers on window.__insp.
function installHelpers() {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__insp = {
    sleep,
    api: () => window.__QS_CANVAS_API__,
    stores: () => window.__qsTest.stores,
    image() {
      return this.api()
        .getObjects()
        .find((o) => o.type === 'image');
    },
    // The image's displayed pixels (the develop result is baked into its render canvas).
    pixel(x = 0, y = 0, o = this.image()) {
      const el = o._renderCanvas ?? o.getElement();
      const c = document.createElement('canvas');
      c.width = el.width;
      c.height = el.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(el, 0, 0);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    },
    solid(w, h, rgb) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = `rgb(${rgb.join(',')})`;
      ctx.fillRect(0, 0, w, h);
      return c;
    },
    async waitFor(check, ms = 5000) {
      const end = Date.now() + ms;
      while (!(await check())) {
        if (Date.now() > end) return false;
        await sleep(25);
      }
      return true;
    },
    async invoke(cmd, args = {}) {
      const token = new URLSearchParams(location.search).get('token');
      const r = await fetch(`/invoke/${encodeURIComponent(cmd)}`, { method: 'POST', headers: { 'X-Orvelo-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
      const text = await r.text();
      if (!r.ok) throw new Error(text);
      return text ? JSON.parse(text) : null;
    },
    historyLabels: () => window.__qsTest.stores.params.getState().history.map((e) => e.label),
  };
}

// Opens the editor in English with tab `tabId` holding a w x h image of one colour.
export async function openWithImage(browser, host, { tabId = 't1', w = 64, h = 48, rgb = [100, 100, 100], viewport } = {}) {
  const shell = await openShell(browser, host, { viewport });
  const { page } = shell;
  await page.evaluate(installHelpers);
  await page.evaluate(() => window.__qsTest.stores.language.getState().setLanguage('en'));
  await addDocument(page, { tabId, w, h, rgb });
  return shell;
}

// A new document in the pane: the tab store and the parameter store switch to it and the
// canvas takes a fresh image.
export async function addDocument(page, { tabId, w = 64, h = 48, rgb = [100, 100, 100] }) {
  await page.evaluate(
    async ({ tabId, w, h, rgb, t }) => {
      const I = window.__insp;
      const s = I.stores();
      const tabs = s.tabs.getState().tabs.filter((x) => x.tabId !== tabId);
      s.tabs.setState({ tabs: [...tabs, t], activeTabId: tabId });
      s.params.getState().setActiveTab(tabId);
      await I.waitFor(() => !!I.api());
      const api = I.api();
      for (const o of api.getObjects().slice()) api.getCanvas().remove(o);
      await api.addImage(I.solid(w, h, rgb));
      await I.waitFor(() => s.layers.getState().layers.some((r) => r.object.type === 'image'));
      await I.sleep(100);
    },
    { tabId, w, h, rgb, t: tab(tabId) },
  );
}

export const inPage = (page, fn, arg) => page.evaluate(fn, arg);
export const openTab = (page, id) => page.locator(`[data-tab-id="${id}"]`).click();
