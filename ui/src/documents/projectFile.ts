// The project file (.qsproj): building it from the open tabs, and checking and normalising what a
// loaded one holds before anything open is touched.
import { t } from '../i18n';
import { cutName, pathKey, TAB_KINDS, type TabKind, type TabRecord } from '../stores/tabStore';

export const PROJECT_VERSION = '1.0';

export interface ProjectFile {
  version: string;
  currentImagePath: string | null;
  layoutMode: 'single';
  activePaneId: string;
  panes: Record<string, { canvas: unknown }>;
  paramStore: unknown;
  tabs: TabRecord[];
  activeTabId: string | null;
  maskImages?: Record<string, string>;
}

// Ids that would reach an object's prototype when used as keys.
const UNSAFE_IDS = new Set(['__proto__', 'constructor', 'prototype']);
export const isSafeId = (id: unknown): id is string => typeof id === 'string' && id !== '' && !UNSAFE_IDS.has(id);

export class ProjectError extends Error {}

export interface NormalisedProject {
  tabs: TabRecord[];
  activeTabId: string | null;
  currentImagePath: string | null;
  paramStore: Record<string, unknown> | null;
  panes: Map<string, unknown>;
  maskImages: Record<string, string> | null;
}

function plain(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function parseProjectText(text: string): unknown {
  return JSON.parse(text);
}

// Throws with the message the user sees; otherwise a project whose ids are unique and safe.
export function normaliseProject(raw: unknown): NormalisedProject {
  if (!plain(raw)) throw new ProjectError(t('project.badProjectTabs'));
  if (raw.version !== PROJECT_VERSION) throw new ProjectError('Unsupported project file version: ' + String(raw.version));
  if (!Array.isArray(raw.tabs)) throw new ProjectError(t('project.badProjectTabs'));
  const tabIds = new Set<string>();
  const imageIds = new Set<string>();
  const tabs: TabRecord[] = [];
  for (const entry of raw.tabs) {
    if (!plain(entry) || typeof entry.tabId !== 'string' || entry.tabId === '') continue;
    const tabId = entry.tabId;
    const imageId = typeof entry.imageId === 'string' && entry.imageId !== '' ? entry.imageId : tabId;
    if (!isSafeId(tabId) || !isSafeId(imageId) || tabIds.has(tabId) || imageIds.has(imageId)) throw new ProjectError(t('project.badProjectTabs'));
    tabIds.add(tabId);
    imageIds.add(imageId);
    const filePath = typeof entry.filePath === 'string' && entry.filePath !== '' ? entry.filePath : null;
    tabs.push({
      tabId,
      imageId,
      filePath,
      name: cutName(typeof entry.name === 'string' ? entry.name : null),
      kind: TAB_KINDS.includes(entry.kind as TabKind) ? (entry.kind as TabKind) : 'std',
      dirty: false,
      revision: 0,
      createdAt: typeof entry.createdAt === 'number' && Number.isFinite(entry.createdAt) ? entry.createdAt : Date.now(),
      fabricSnapshot: plain(entry.fabricSnapshot) ? entry.fabricSnapshot : null,
    });
  }
  const activeTabId = typeof raw.activeTabId === 'string' && tabIds.has(raw.activeTabId) ? raw.activeTabId : (tabs[0]?.tabId ?? null);

  // The parameter store keeps only records of the listed tabs.
  let paramStore: Record<string, unknown> | null = null;
  if (plain(raw.paramStore)) {
    const byTab: Record<string, unknown> = Object.create(null);
    if (plain(raw.paramStore.byTab)) {
      for (const [id, rec] of Object.entries(raw.paramStore.byTab)) if (tabIds.has(id)) byTab[id] = rec;
    }
    paramStore = { ...raw.paramStore, byTab: { ...byTab } };
  }

  const panes = new Map<string, unknown>();
  if (plain(raw.panes)) {
    for (const [id, pane] of Object.entries(raw.panes)) if (isSafeId(id) && plain(pane) && plain(pane.canvas)) panes.set(id, pane.canvas);
  }

  let maskImages: Record<string, string> | null = null;
  if (plain(raw.maskImages)) {
    const m: Record<string, string> = Object.create(null);
    for (const [k, v] of Object.entries(raw.maskImages)) if (isSafeId(k) && typeof v === 'string') m[k] = v;
    maskImages = { ...m };
  }

  const currentImagePath = typeof raw.currentImagePath === 'string' ? raw.currentImagePath : null;
  return { tabs, activeTabId, currentImagePath, paramStore, panes, maskImages };
}

// Tabs whose image does not come back from the project itself.
export function tabsNeedingReload(tabs: TabRecord[]): string[] {
  return tabs.filter((x) => x.kind === 'pyramid' || (x.filePath !== null && !x.fabricSnapshot)).map((x) => x.tabId);
}

export function checkDestination(path: string, extension: string, openPaths: (string | null)[]): string | null {
  if (!path.toLowerCase().endsWith(extension)) return t('project.invalidSaveType', { extension });
  const key = pathKey(path);
  if (openPaths.some((p) => pathKey(p) === key)) return t('project.cannotOverwriteSource');
  return null;
}

export function toBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}
