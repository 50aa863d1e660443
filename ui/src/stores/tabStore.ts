// The open documents as tabs: the ordered list, the active tab, dirty flags with a revision
// counter, and the recently closed tabs. Every operation is synchronous and copy-on-write; the
// shell's guarded versions (activation, closing, reopening) live in ../tabs/.
import { create } from 'zustand';

export type TabKind = 'std' | 'raw' | 'psd' | 'pyramid';
export const TAB_KINDS: readonly TabKind[] = ['std', 'raw', 'psd', 'pyramid'];

export interface TabRecord {
  tabId: string;
  imageId: string;
  filePath: string | null;
  name: string;
  kind: TabKind;
  dirty: boolean;
  revision: number;
  createdAt: number;
  fabricSnapshot: unknown;
}

export interface ClosedTab {
  tab: TabRecord;
  closedAt: number;
}

export interface TabState {
  tabs: TabRecord[];
  activeTabId: string | null;
  closedRecently: ClosedTab[];
}

export const TAB_LIMIT = 12;
export const CLOSED_LIMIT = 10;
export const NAME_LIMIT = 60;
export const UNTITLED = 'Untitled';

export const useTabStore = create<TabState>()(() => ({ tabs: [], activeTabId: null, closedRecently: [] }));

const state = () => useTabStore.getState();
const set = (patch: Partial<TabState>) => useTabStore.setState(patch);

let counter = 0;
export function newTabId(now = Date.now()): string {
  counter += 1;
  return `tab_${now}_${counter}`;
}

// Paths compare without a leading "file://" and with slashes for backslashes. Case is kept:
// this platform's file names are case-sensitive.
export function pathKey(path: string | null | undefined): string | null {
  if (typeof path !== 'string' || path === '') return null;
  return path.replace(/^file:\/\//i, '').replace(/\\/g, '/');
}

export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  const ka = pathKey(a);
  return ka !== null && ka === pathKey(b);
}

export function fileNameOf(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/');
  return parts[parts.length - 1] || path;
}

export function cutName(name: unknown): string {
  const text = typeof name === 'string' && name !== '' ? name : UNTITLED;
  return Array.from(text).slice(0, NAME_LIMIT).join('');
}

export function getActiveTab(s: TabState = state()): TabRecord | null {
  return s.tabs.find((t) => t.tabId === s.activeTabId) ?? null;
}

export function anyTabDirty(s: TabState = state()): boolean {
  return s.tabs.some((t) => t.dirty);
}

export function getTab(tabId: string | null | undefined, s: TabState = state()): TabRecord | null {
  return tabId ? (s.tabs.find((t) => t.tabId === tabId) ?? null) : null;
}

export function getTabByImageId(imageId: string, s: TabState = state()): TabRecord | null {
  return s.tabs.find((t) => t.imageId === imageId) ?? null;
}

export function findTabByPath(path: string | null | undefined, s: TabState = state()): TabRecord | null {
  const key = pathKey(path);
  if (key === null) return null;
  return s.tabs.find((t) => pathKey(t.filePath) === key) ?? null;
}

export const tabCount = (): number => state().tabs.length;
// Only the newest closed tab comes back; a blank document (no file) cannot, and stays listed.
export function newestClosed(s: TabState = state()): ClosedTab | null {
  return s.closedRecently[0] ?? null;
}
export const canReopen = (): boolean => state().closedRecently.length > 0;

// A closed entry back at the front of the list (a reopening that failed).
export function putBackClosed(entry: ClosedTab): void {
  const rest = state().closedRecently.filter((e) => e.tab.tabId !== entry.tab.tabId);
  set({ closedRecently: [entry, ...rest].slice(0, CLOSED_LIMIT) });
}

export interface NewTab {
  tabId?: string;
  imageId?: string;
  filePath?: string | null;
  name?: string | null;
  kind?: TabKind;
  createdAt?: number;
}

export type AddTabAnswer = { kind: 'new' | 'existing'; tabId: string };

export function addTab(spec: NewTab): AddTabAnswer {
  const existing = findTabByPath(spec.filePath);
  if (existing) {
    set({ activeTabId: existing.tabId });
    return { kind: 'existing', tabId: existing.tabId };
  }
  const tabId = spec.tabId || newTabId();
  const filePath = typeof spec.filePath === 'string' && spec.filePath !== '' ? spec.filePath : null;
  const record: TabRecord = {
    tabId,
    imageId: spec.imageId || tabId,
    filePath,
    name: cutName(spec.name || (filePath ? fileNameOf(filePath) : UNTITLED)),
    kind: spec.kind ?? 'std',
    dirty: false,
    revision: 0,
    createdAt: spec.createdAt ?? Date.now(),
    fabricSnapshot: null,
  };
  set({ tabs: [...state().tabs, record], activeTabId: tabId });
  return { kind: 'new', tabId };
}

export interface ClosedAnswer {
  tabId: string;
  imageId: string;
  name: string;
  dirty: boolean;
  kind: TabKind;
}

export function forceCloseTab(tabId: string, { pushClosed = true }: { pushClosed?: boolean } = {}): ClosedAnswer | null {
  const s = state();
  const index = s.tabs.findIndex((t) => t.tabId === tabId);
  if (index < 0) return null;
  const tab = s.tabs[index];
  const tabs = s.tabs.filter((_, i) => i !== index);
  let activeTabId = s.activeTabId;
  if (s.activeTabId === tabId) activeTabId = (tabs[index] ?? tabs[index - 1] ?? tabs[0])?.tabId ?? null;
  let closedRecently = s.closedRecently;
  if (pushClosed) {
    const copy = JSON.parse(JSON.stringify({ ...tab, fabricSnapshot: null })) as TabRecord;
    closedRecently = [{ tab: copy, closedAt: Date.now() }, ...s.closedRecently].slice(0, CLOSED_LIMIT);
  }
  set({ tabs, activeTabId, closedRecently });
  return { tabId: tab.tabId, imageId: tab.imageId, name: tab.name, dirty: tab.dirty, kind: tab.kind };
}

export function closeTab(tabId: string, { force = false, onClose }: { force?: boolean; onClose?: (tab: TabRecord) => void } = {}): boolean {
  const tab = getTab(tabId);
  if (!tab) return false;
  if (tab.dirty && !force) return false;
  forceCloseTab(tabId);
  onClose?.(tab);
  return true;
}

export function activateTab(tabId: string): void {
  if (getTab(tabId)) set({ activeTabId: tabId });
}

function patchTab(tabId: string, fn: (t: TabRecord) => TabRecord): void {
  const s = state();
  if (!s.tabs.some((t) => t.tabId === tabId)) return;
  set({ tabs: s.tabs.map((t) => (t.tabId === tabId ? fn(t) : t)) });
}

export function markDirty(tabId: string, dirty = true): void {
  patchTab(tabId, (t) => (dirty ? { ...t, dirty: true, revision: t.revision + 1 } : { ...t, dirty: false }));
}

export function markSaved(tabId: string, revision: number): boolean {
  const tab = getTab(tabId);
  if (!tab || tab.revision !== revision) return false;
  if (tab.dirty) patchTab(tabId, (t) => ({ ...t, dirty: false }));
  return true;
}

export function setTabSnapshot(tabId: string, snapshot: unknown): void {
  patchTab(tabId, (t) => ({ ...t, fabricSnapshot: snapshot ?? null }));
}

export function getTabSnapshot(tabId: string): unknown {
  return getTab(tabId)?.fabricSnapshot ?? null;
}

export function setTabKind(tabId: string, kind: TabKind): void {
  patchTab(tabId, (t) => ({ ...t, kind }));
}

export function renameTab(tabId: string, name: string | null | undefined): void {
  patchTab(tabId, (t) => ({ ...t, name: cutName(name) }));
}

export function reorderTab(from: number, to: number): void {
  const tabs = state().tabs.slice();
  if (from === to || from < 0 || to < 0 || from >= tabs.length || to >= tabs.length) return;
  const [moved] = tabs.splice(from, 1);
  tabs.splice(to, 0, moved);
  set({ tabs });
}

export function reopenTab(): TabRecord | null {
  const s = state();
  const entry = newestClosed(s);
  if (!entry || pathKey(entry.tab.filePath) === null) return null;
  const closedRecently = s.closedRecently.filter((e) => e !== entry);
  const existing = findTabByPath(entry.tab.filePath, s);
  if (existing) {
    set({ closedRecently, activeTabId: existing.tabId });
    return getTab(existing.tabId);
  }
  const record: TabRecord = { ...entry.tab, dirty: false, fabricSnapshot: null };
  set({ closedRecently, tabs: [...s.tabs.filter((t) => t.tabId !== record.tabId), record], activeTabId: record.tabId });
  return record;
}

export function closeOthers(tabId: string): void {
  const tab = getTab(tabId);
  if (tab) set({ tabs: [tab], activeTabId: tabId });
}

export function closeToRight(tabId: string): void {
  const s = state();
  const index = s.tabs.findIndex((t) => t.tabId === tabId);
  if (index < 0) return;
  const tabs = s.tabs.slice(0, index + 1);
  set({ tabs, activeTabId: tabs.some((t) => t.tabId === s.activeTabId) ? s.activeTabId : tabId });
}

export function closeAll(): void {
  set({ tabs: [], activeTabId: null });
}
