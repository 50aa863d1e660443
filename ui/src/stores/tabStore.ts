// The open documents as tabs. The shell reads the list and the active tab; the tab operations
// (opening, closing, reopening, dirty tracking) build on this state.
import { create } from 'zustand';

export type TabKind = 'std' | 'raw' | 'psd' | 'pyramid';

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

export interface TabState {
  tabs: TabRecord[];
  activeTabId: string | null;
  closedRecently: { tab: TabRecord; closedAt: number }[];
}

export const useTabStore = create<TabState>()(() => ({ tabs: [], activeTabId: null, closedRecently: [] }));

export function getActiveTab(s: TabState = useTabStore.getState()): TabRecord | null {
  return s.tabs.find((t) => t.tabId === s.activeTabId) ?? null;
}

export function anyTabDirty(s: TabState = useTabStore.getState()): boolean {
  return s.tabs.some((t) => t.dirty);
}
