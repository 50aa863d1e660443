// What the shell does with tabs: moving documents in and out of pane 0's canvas (activation,
// the guarded close, reopening), dirty tracking and the save verification.
import { dialog, invoke } from '../platform';
import { t } from '../i18n';
import { showAlert } from '../stores/alert';
import * as tabs from '../stores/tabStore';
import { getActiveTab, getTab, useTabStore, type TabRecord } from '../stores/tabStore';
import { useShellStore } from '../stores/shellStore';
import { closedTabCache, useParamStore, type TabParamRecord } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { restoreTabCanvasHistory } from '../develop/canvasHistory';
import { dropArchives, peekArchive } from '../canvas/historyArchive';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import type { LayerParams } from '../develop/layerParams';
import { getActiveCanvasApi, getPaneCanvasApi } from '../shell/activeCanvas';
import { PANE_0 } from '../stores/tools';
import { pyramidStore } from '../pyramid/pyramidStore';
import { addToReloadList, needsReload, removeFromReloadList } from '../autosave/reloadList';

export const ACTIVATE_TAB_EVENT = 'qs:activate-tab';

export function tabCanvas(): CanvasApi | null {
  return getPaneCanvasApi(PANE_0) ?? getActiveCanvasApi();
}

const params = () => useParamStore.getState();

// ---- activation sequence: a later activation makes an earlier pending restore stale ----

let sequence = 0;
export const currentSequence = (): number => sequence;
export const bumpSequence = (): number => ++sequence;

// ---- parameter changes that are not edits (loading, restoring, re-binding) ----

let quiet = 0;
export function withoutDirtyTracking<T>(fn: () => T): T {
  quiet++;
  try {
    return fn();
  } finally {
    quiet--;
  }
}

// Tabs whose document is still arriving: canvas history entries do not make them dirty. Each
// opening holds its own token, so the late timers of an earlier opening of the same tab (closed
// and reopened meanwhile) neither end a later opening's settling nor take its snapshot.
const settling = new Map<string, number>();
let settlingTokens = 0;
export function beginSettling(tabId: string): number {
  const token = ++settlingTokens;
  settling.set(tabId, token);
  return token;
}
export function endSettling(tabId: string, token: number): void {
  if (settling.get(tabId) === token) settling.delete(tabId);
}
export function settlingFor(tabId: string, token: number): boolean {
  return settling.get(tabId) === token;
}

// Moving documents in and out of pane 0's canvas happens one step at a time: openings,
// activations (until their restore has landed) and closes run one after another, so none of
// them archives, snapshots or loads over a document another one is still bringing in.
let canvasQueue: Promise<unknown> = Promise.resolve();
export function inCanvasQueue<T>(run: () => Promise<T>): Promise<T> {
  const next = canvasQueue.then(run, run);
  canvasQueue = next.catch(() => {});
  return next;
}

// A tab whose image has still to be loaded again (restored, reopened, or from a project without
// its document): what the canvas shows for it is not its document, so it is never compared with
// a snapshot nor stored as one.
export function awaitsImage(tabId: string | null | undefined): boolean {
  const tab = getTab(tabId);
  return !!tab && tab.filePath !== null && needsReload(tab.tabId);
}

// ---- documents in and out of the canvas ----

export function serializeDocument(api: CanvasApi | null): Record<string, unknown> | null {
  try {
    return api?.getSerializedData({ includeDocument: true }) ?? null;
  } catch {
    return null;
  }
}

// The document on the canvas belongs to its owner tab: its history goes to the owner's archive
// and its snapshot is stored under the owner's id.
export function leaveCanvas(api: CanvasApi | null, logTag: string): void {
  if (!api) return;
  const owner = api.getDocumentOwner();
  if (!owner || !getTab(owner)) return;
  try {
    api.archiveCurrentStack();
  } catch (e) {
    console.warn(`${logTag} archive failed:`, e);
  }
  if (awaitsImage(owner)) return;
  try {
    const doc = serializeDocument(api);
    if (doc) tabs.setTabSnapshot(owner, doc);
  } catch (e) {
    console.warn(`${logTag} save previous snapshot failed:`, e);
  }
}

// The tab takes the canvas: active tab, pane 0, pyramid image (the renderer's too: a tab without
// one puts it back on the ordinary image), parameter store, owner, pane id.
export function enterCanvas(api: CanvasApi | null, tab: TabRecord): void {
  tabs.activateTab(tab.tabId);
  const shell = useShellStore.getState();
  shell.setActivePaneId(PANE_0);
  pyramidStore.setActiveImage(tab.imageId);
  api?.setActiveImage(tab.imageId);
  params().setActiveTab(tab.tabId);
  api?.setDocumentOwner(tab.tabId);
  shell.setPaneImageId(PANE_0, tab.imageId);
}

export function clearCanvas(api: CanvasApi | null): void {
  if (api) {
    api.setHistorySuspended(true);
    try {
      if (typeof api.clearAll === 'function') api.clearAll();
      else {
        const c = api.getCanvas() as unknown as { clear?: () => void; backgroundColor?: string } | null;
        c?.clear?.();
        if (c) c.backgroundColor = '';
      }
    } finally {
      api.setHistorySuspended(false);
    }
  }
  useLayersStore.getState().clearLayers();
}

// The develop parameters and every image layer's filters, applied to the canvas again.
export function replayParams(api: CanvasApi, global: Record<string, unknown> | undefined, perLayer: Record<string, LayerParams> | undefined): void {
  const g = (global ?? {}) as Record<string, never>;
  api.setWebGLExposure(typeof g.exposure === 'number' ? g.exposure : 0);
  if (g.levels) api.setLevels(g.levels);
  if (g.hsl) api.setHSL(g.hsl);
  if (g.shadowHighlight) api.setShadowHighlight(g.shadowHighlight);
  if (g.develop) api.setDevelop(g.develop);
  for (const o of api.getObjects()) {
    const p = o.id ? perLayer?.[o.id] : undefined;
    if (o.type === 'image' && p) api.applyFilters(o, p);
  }
}

export async function activateTabInShell(tabId: string, { force = false }: { force?: boolean } = {}): Promise<void> {
  const target = getTab(tabId);
  if (!target) return;
  if (!force) {
    if (useTabStore.getState().activeTabId === tabId) return;
    refreshActiveDirty();
  }
  const seq = bumpSequence();
  const api = tabCanvas();
  if (api && api.getDocumentOwner() && api.getDocumentOwner() !== tabId) {
    try {
      leaveCanvas(api, '[tab-activate]');
    } catch (e) {
      console.warn('[tab-activate] save previous snapshot failed:', e);
    }
  }
  enterCanvas(api, target);
  if (!api) return;
  const archive = peekArchive(tabId);
  // The tab's document is back on the canvas: its parameters go to the canvas again.
  const replay = () => {
    if (seq !== currentSequence()) return;
    const s = params();
    replayParams(api, s.global as never, s.perLayer);
  };
  let landed: Promise<void> = Promise.resolve();
  if (archive) {
    landed = new Promise((done) => {
      const settled = () => {
        done();
        replay();
      };
      if (!restoreTabCanvasHistory(tabId, api, archive, settled)) done();
    });
  } else if (target.fabricSnapshot) {
    landed = new Promise((done) => {
      try {
        api.loadSerializedData(target.fabricSnapshot, () => {
          done();
          replay();
        });
      } catch (e) {
        done();
        console.warn('[tab-activate] load target snapshot failed:', e);
      }
    });
  } else {
    clearCanvas(api);
    // A restored blank document has no file to load again: the empty page is its document now.
    if (target.filePath === null && needsReload(tabId)) {
      const doc = serializeDocument(api);
      if (doc) tabs.setTabSnapshot(tabId, doc);
      removeFromReloadList(tabId);
    }
  }
  api.setActiveImage(target.imageId);
  await landed;
}

// The activation asked for from the strip or the activation event. It is said at once, so an
// opening still under way for another tab stops at its next step instead of finishing first.
let switchAsked: { tabId: string; n: number } | null = null;
let switchCount = 0;
export function activateTabQueued(tabId: string): Promise<void> {
  const asked = { tabId, n: ++switchCount };
  switchAsked = asked;
  return inCanvasQueue(() => {
    if (switchAsked === asked) switchAsked = null;
    return activateTabInShell(tabId);
  });
}
// A mark taken when an opening starts; a switch to another tab asked after it makes the opening stale.
export function switchMark(): number {
  return switchCount;
}
export function switchAskedAway(tabId: string, since: number): boolean {
  return switchAsked !== null && switchAsked.n > since && switchAsked.tabId !== tabId;
}

// ---- closing ----

const closing = new Set<string>();

function strippedRecord(r: TabParamRecord | undefined): TabParamRecord | null {
  if (!r) return null;
  return JSON.parse(JSON.stringify({ ...r, history: r.history.map((e) => ({ ...e, layerState: null })) })) as TabParamRecord;
}

// The clean-ups after a tab has gone; failures are ignored.
export async function releaseTabResources(tab: { tabId: string; imageId: string; kind: string }): Promise<void> {
  try {
    tabCanvas()?.clearPyramidImage(tab.imageId);
  } catch {
    // ignored
  }
  try {
    await pyramidStore.drop(tab.imageId);
  } catch {
    // ignored
  }
  if (tab.kind === 'psd') await invoke('psd_drop_command', { imageId: tab.imageId }).catch(() => {});
  try {
    withoutDirtyTracking(() => params().cleanupTab(tab.tabId));
  } catch {
    // ignored
  }
  try {
    dropArchives(tab.tabId);
  } catch {
    // ignored
  }
}

export async function closeTabInShell(tabId: string): Promise<boolean> {
  if (closing.has(tabId)) return false;
  const tab = getTab(tabId);
  if (!tab) return false;
  closing.add(tabId);
  try {
    refreshActiveDirty();
    const before = fingerprint(tabId);
    const asked = !!getTab(tabId)?.dirty;
    if (asked) {
      const yes = await dialog.ask(t('app.confirmCloseDirty', { name: tab.name }), { title: t('general.close'), kind: 'warning' });
      if (!yes) return false;
      if (!getTab(tabId)) return false;
      if (!sameFingerprint(before, fingerprint(tabId))) {
        showAlert(t('app.closeNewEdits'));
        return false;
      }
    }
    return await inCanvasQueue(() => finishClose(tabId, asked ? before : null));
  } finally {
    closing.delete(tabId);
  }
}

// The close itself, once asked (or clean): the tab goes, the canvas is cleared when it held it,
// and the next tab takes the canvas. Edits that arrived while it waited keep the tab.
async function finishClose(tabId: string, asked: Fingerprint | null): Promise<boolean> {
  const current = getTab(tabId);
  if (!current) return false;
  if (asked ? !sameFingerprint(asked, fingerprint(tabId)) : current.dirty) {
    showAlert(t('app.closeNewEdits'));
    return false;
  }
  const record = strippedRecord(params().byTab[tabId]);
  if (record) closedTabCache.put(tabId, record);
  const wasActive = useTabStore.getState().activeTabId === tabId;
  tabs.forceCloseTab(tabId);
  if (wasActive) {
    bumpSequence();
    try {
      const api = tabCanvas();
      clearCanvas(api);
      api?.setDocumentOwner(null);
    } catch (e) {
      console.warn('[handleTabClose] clear failed:', e);
    }
  }
  await releaseTabResources(current);
  if (wasActive) {
    const next = useTabStore.getState().activeTabId;
    if (next) await activateTabInShell(next, { force: true });
    else {
      params().setActiveTab(null);
      pyramidStore.setActiveImage(null);
    }
  }
  return true;
}

export async function closeOthersInShell(tabId: string): Promise<void> {
  for (const other of useTabStore.getState().tabs.filter((x) => x.tabId !== tabId)) {
    if (!(await closeTabInShell(other.tabId))) break;
  }
  if (getTab(tabId)) await activateTabQueued(tabId);
}

export async function closeToRightInShell(tabId: string): Promise<void> {
  const list = useTabStore.getState().tabs;
  const index = list.findIndex((x) => x.tabId === tabId);
  if (index < 0) return;
  for (const other of list.slice(index + 1)) {
    if (!(await closeTabInShell(other.tabId))) break;
  }
  await inCanvasQueue(async () => {
    const active = useTabStore.getState().activeTabId;
    if (active) await activateTabInShell(active, { force: true });
  });
}

// A tab that an opening made and could not fill: it goes without entering the recently-closed
// list, with its resources; when it held the canvas, the next tab takes it.
export async function discardTab(tabId: string, kind: string): Promise<void> {
  const tab = getTab(tabId);
  const imageId = tab?.imageId ?? tabId;
  const wasActive = useTabStore.getState().activeTabId === tabId;
  tabs.forceCloseTab(tabId, { pushClosed: false });
  await releaseTabResources({ tabId, imageId, kind });
  if (wasActive) {
    bumpSequence();
    const api = tabCanvas();
    clearCanvas(api);
    api?.setDocumentOwner(null);
    const next = useTabStore.getState().activeTabId;
    if (next) await activateTabInShell(next, { force: true });
    else {
      params().setActiveTab(null);
      pyramidStore.setActiveImage(null);
    }
  }
}

export type OpenOutcome = 'opened' | 'activated' | 'failed' | 'stale';

// Reopens the newest closed tab; a blank document cannot come back and stays listed. An entry
// whose file is open again only shows that tab. A reopening that fails leaves no tab and puts
// the entry back on top of the list.
export async function reopenTabInShell(openImage: (path: string) => Promise<OpenOutcome | boolean>): Promise<boolean> {
  const entry = tabs.newestClosed();
  if (!entry || !entry.tab.filePath) return false;
  const open = tabs.findTabByPath(entry.tab.filePath);
  if (open) {
    refreshActiveDirty();
    if (!tabs.reopenTab()) return false;
    closedTabCache.take(entry.tab.tabId);
    await activateTabInShell(open.tabId, { force: true });
    return true;
  }
  const cached = closedTabCache.take(entry.tab.tabId);
  const reopened = tabs.reopenTab();
  if (!reopened) {
    if (cached) closedTabCache.put(entry.tab.tabId, cached);
    return false;
  }
  if (cached) {
    try {
      withoutDirtyTracking(() => params().restoreFromAutosave({ byTab: { [reopened.tabId]: cached } }));
    } catch (e) {
      console.warn('[reopen] param history restore failed:', e);
    }
  }
  addToReloadList(reopened.tabId);
  const outcome = await openImage(entry.tab.filePath);
  if ((outcome === 'failed' || outcome === false) && getTab(reopened.tabId)) {
    removeFromReloadList(reopened.tabId);
    await discardTab(reopened.tabId, reopened.kind === 'pyramid' ? 'std' : reopened.kind);
    tabs.putBackClosed(entry);
    if (cached) closedTabCache.put(entry.tab.tabId, cached);
    return false;
  }
  return true;
}

// ---- dirty tracking ----

export interface Fingerprint {
  tabId: string;
  revision: number;
  content: string;
}

export function fingerprint(tabId: string): Fingerprint | null {
  const tab = getTab(tabId);
  if (!tab) return null;
  const s = params();
  const rec = s.byTab[tabId] ?? (s.currentTabId === tabId ? s : undefined);
  return { tabId, revision: tab.revision, content: JSON.stringify([tab.createdAt, tab.filePath, tab.name, rec?.global ?? null, rec?.perLayer ?? null]) };
}

export function sameFingerprint(a: Fingerprint | null, b: Fingerprint | null): boolean {
  return !!a && !!b && a.tabId === b.tabId && a.revision === b.revision && a.content === b.content;
}

// The active tab compared with its snapshot (only while it is clean).
export function refreshActiveDirty(): void {
  const tab = getActiveTab();
  // A tab still settling has no snapshot of its own yet; it counts as clean.
  if (!tab || tab.dirty || settling.has(tab.tabId) || awaitsImage(tab.tabId)) return;
  const api = tabCanvas();
  if (!api || api.getDocumentOwner() !== tab.tabId) return;
  let text: string | null = null;
  try {
    const doc = api.getSerializedData({ includeDocument: true });
    if (doc === null) return; // restoring: nothing to compare yet
    text = JSON.stringify(doc);
  } catch {
    text = null;
  }
  if (text === null || text !== JSON.stringify(tab.fabricSnapshot ?? null)) tabs.markDirty(tab.tabId);
}

// For each fingerprint taken before a save: gone -> unclean; changed -> dirty and unclean;
// else saved with the remembered revision. Answers whether every tab ended clean.
export function verifySaved(before: (Fingerprint | null)[]): boolean {
  let clean = true;
  for (const fp of before) {
    if (!fp) {
      clean = false;
      continue;
    }
    const now = fingerprint(fp.tabId);
    if (!now) {
      clean = false;
      continue;
    }
    if (now.content !== fp.content) {
      tabs.markDirty(fp.tabId);
      clean = false;
      continue;
    }
    if (!tabs.markSaved(fp.tabId, fp.revision)) clean = false;
  }
  return clean;
}

type HistoryList = { history: unknown[]; index: number };

// An entry as content: its handle into the canvas history is left out (it is updated in place).
const entryKey = (e: unknown): string | null => {
  if (!e || typeof e !== 'object') return null;
  const { layerState: _handle, ...rest } = e as Record<string, unknown>;
  void _handle;
  return JSON.stringify(rest);
};

// A new entry at the end of the current history (not an undo, redo or handle update): the entry
// that was current now stands just before a new current one at the end.
export function entryAppended(prev: HistoryList, next: HistoryList): boolean {
  if (prev.history === next.history || next.index < 1 || next.index !== next.history.length - 1) return false;
  const added = entryKey(next.history[next.index]);
  if (added === null || added === entryKey(prev.history[prev.index])) return false;
  return entryKey(next.history[next.index - 1]) === entryKey(prev.history[prev.index]);
}

// Parameter edits and new history entries mark their tabs dirty.
export function trackDirty(): () => void {
  return useParamStore.subscribe((s, prev) => {
    if (quiet > 0) return;
    for (const [id, rec] of Object.entries(s.byTab)) {
      const old = prev.byTab[id];
      if (!old || !getTab(id)) continue;
      if (old.global === rec.global && old.perLayer === rec.perLayer) continue;
      if (JSON.stringify(old.global) !== JSON.stringify(rec.global) || JSON.stringify(old.perLayer) !== JSON.stringify(rec.perLayer)) {
        tabs.markDirty(id);
      }
    }
    const id = s.currentTabId;
    if (id && id === prev.currentTabId && getTab(id) && !settling.has(id) && entryAppended(prev, s)) tabs.markDirty(id);
  });
}

export function isUserObject(o: CanvasObject): boolean {
  return !o._qsIsCanvasBackground;
}
