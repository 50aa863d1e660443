// The session autosave ("qs:autosave:v1"): which tabs were open and every tab's develop and
// layer parameters with painted masks. No pixels: restored tabs come back empty and take their
// image again when the same file is opened.
import { useParamStore, setAutosaveRebinder, type TabParamRecord } from '../develop/paramStore';
import { jsonCopy } from '../develop/jsonCopy';
import { useLayersStore } from '../develop/layersStore';
import { remapPaintMaskKeys, putPendingMasks } from '../canvas/paintMaskStore';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import { cutName, TAB_KINDS, useTabStore, type TabKind, type TabRecord } from '../stores/tabStore';
import { writeReloadList } from './reloadList';

export const AUTOSAVE_KEY = 'qs:autosave:v1';
export const AUTOSAVE_LIMIT = 2 * 1024 * 1024;
export const AUTOSAVE_DELAY_MS = 5000;
export const AUTOSAVE_MAX_AGE_MS = 10080 * 60 * 1000;

export interface LayerIdentity {
  layerId: string;
  sourcePath: string | null;
  index: number | null;
  // Position among the layers of the same kind; re-binding picks by it.
  rank: number | null;
  kind: string;
  name: string | null;
}

export interface AutosaveRecord {
  v: 1;
  savedAt: number;
  currentTabId: string | null;
  tabs: { tabId: string; filePath: string | null; name: string | null; kind: TabKind; createdAt: number }[];
  byTab: Record<string, TabParamRecord>;
  maskImages?: Record<string, string>;
}

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function storage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const withoutSavedAt = (r: AutosaveRecord) => JSON.stringify({ ...r, savedAt: 0 });
let lastWritten: string | null = null;

export function resetAutosaveMemory(): void {
  lastWritten = null;
}

function tryWrite(store: Store, text: string): boolean {
  if (text.length > AUTOSAVE_LIMIT) return false;
  try {
    store.setItem(AUTOSAVE_KEY, text);
    return true;
  } catch {
    return false;
  }
}

export type WriteOutcome = 'written' | 'unchanged' | 'withoutMasks' | 'kept' | 'skipped';

// Too large or refused by the storage: once more without the masks; failing that, nothing is
// written and the previous record stays, so a later start restores that older session.
export function writeAutosave(record: AutosaveRecord, store: Store | null = storage()): WriteOutcome {
  if (!store) return 'skipped';
  const same = withoutSavedAt(record);
  if (same === lastWritten) return 'unchanged';
  if (tryWrite(store, JSON.stringify(record))) {
    lastWritten = same;
    return 'written';
  }
  if (record.maskImages) {
    const { maskImages: _dropped, ...rest } = record;
    void _dropped;
    if (tryWrite(store, JSON.stringify(rest))) {
      lastWritten = same;
      return 'withoutMasks';
    }
  }
  return 'kept';
}

export function readAutosave(store: Store | null = storage()): AutosaveRecord | null {
  try {
    const text = store?.getItem(AUTOSAVE_KEY);
    if (!text) return null;
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object' || v.v !== 1) return null;
    return v as AutosaveRecord;
  } catch {
    return null;
  }
}

export function autosaveAge(now = Date.now(), store: Store | null = storage()): number | null {
  const r = readAutosave(store);
  return r && typeof r.savedAt === 'number' ? now - r.savedAt : null;
}

export function clearAutosave(store: Store | null = storage()): void {
  try {
    store?.removeItem(AUTOSAVE_KEY);
  } catch {
    // skipped
  }
  lastWritten = null;
}

function isPlain(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// The record of the session as it is now. Layer information exists for the active tab only.
export function buildAutosaveRecord(objects: CanvasObject[], maskImages: Record<string, string>): AutosaveRecord {
  const { tabs, activeTabId } = useTabStore.getState();
  const form = useParamStore.getState().serializeForAutosave();
  const open = new Map(tabs.map((x) => [x.tabId, x] as const));
  const byTab: Record<string, TabParamRecord> = {};
  const users = objects.filter((o) => !o._qsIsCanvasBackground);
  for (const [tabId, rec] of Object.entries(form.byTab)) {
    const tab = open.get(tabId);
    if (!tab) continue;
    const copy = jsonCopy(rec) as TabParamRecord;
    for (const [layerId, entry] of Object.entries(copy.perLayer ?? {})) {
      const active = tabId === activeTabId;
      const at = active ? users.findIndex((o) => o.id === layerId) : -1;
      const o = at >= 0 ? users[at] : undefined;
      const kind = o?.type ?? 'unknown';
      (entry as Record<string, unknown>).__qsIdentity = {
        layerId,
        sourcePath: tab.filePath,
        index: at >= 0 ? at : null,
        rank: o ? users.filter((x) => x.type === o.type).indexOf(o) : null,
        kind,
        name: (typeof o?.name === 'string' && o.name) || o?.customName || null,
      } satisfies LayerIdentity;
    }
    byTab[tabId] = copy;
  }
  const masks = Object.fromEntries(Object.entries(maskImages ?? {}).filter(([k, v]) => k !== '' && typeof v === 'string'));
  return {
    v: 1,
    savedAt: Date.now(),
    currentTabId: activeTabId,
    tabs: tabs.map((x) => ({ tabId: x.tabId, filePath: x.filePath, name: x.name ?? null, kind: x.kind ?? 'std', createdAt: x.createdAt ?? 0 })),
    byTab,
    ...(Object.keys(masks).length > 0 ? { maskImages: masks } : {}),
  };
}

// Moves saved per-layer entries onto the ids of the reloaded objects; answers how many moved.
export function rebindLayerParams({ byTab, tabId, objects }: { byTab: Record<string, TabParamRecord>; tabId: string; objects: unknown[] }): number {
  const perLayer = byTab?.[tabId]?.perLayer as Record<string, Record<string, unknown>> | undefined;
  if (!perLayer || !Array.isArray(objects) || objects.length === 0) return 0;
  const entries = Object.entries(perLayer).filter(([, e]) => isPlain(e?.__qsIdentity) && typeof (e.__qsIdentity as unknown as LayerIdentity).index === 'number');
  if (entries.length === 0) return 0;
  const objs = (objects as CanvasObject[]).filter((o) => o && typeof o.id === 'string' && !o._qsIsCanvasBackground);
  const taken = new Set<string>();
  let moved = 0;
  for (const [oldKey, entry] of entries) {
    const id = entry.__qsIdentity as LayerIdentity;
    const sameKind = objs.filter((o) => (o.type ?? 'unknown') === id.kind);
    if (sameKind.length === 0) continue;
    const pos = Math.min(typeof id.rank === 'number' && id.rank >= 0 ? id.rank : (id.index as number), sameKind.length - 1);
    let chosen: CanvasObject | undefined = sameKind[pos];
    if (!chosen || taken.has(chosen.id!)) chosen = sameKind.find((o) => !taken.has(o.id!));
    if (!chosen) continue;
    const newKey = chosen.id!;
    taken.add(newKey);
    if (newKey === oldKey) continue;
    delete perLayer[oldKey];
    const merged: Record<string, unknown> = { ...(perLayer[newKey] ?? {}), ...entry };
    merged.__qsIdentity = { ...id, layerId: newKey };
    const prefix = `mask:${oldKey}:`;
    if (Array.isArray(merged.masks)) {
      merged.masks = (merged.masks as Record<string, unknown>[]).map((m) =>
        typeof m?.paintedAlphaRef === 'string' && m.paintedAlphaRef.startsWith(prefix) ? { ...m, paintedAlphaRef: `mask:${newKey}:${m.paintedAlphaRef.slice(prefix.length)}` } : m,
      );
    }
    perLayer[newKey] = merged;
    remapPaintMaskKeys(oldKey, newKey);
    moved++;
  }
  return moved;
}

setAutosaveRebinder(rebindLayerParams);

// Once, when the shell mounts: tabs of a recent record come back empty and clean.
export function restoreAutosave(now = Date.now(), store: Store | null = storage()): string[] {
  try {
    const record = readAutosave(store);
    if (!record || !Array.isArray(record.tabs) || record.tabs.length === 0) return [];
    if (typeof record.savedAt !== 'number' || now - record.savedAt > AUTOSAVE_MAX_AGE_MS) {
      clearAutosave(store);
      return [];
    }
    const state = useTabStore.getState();
    const open = new Set(state.tabs.map((x) => x.tabId));
    const added: TabRecord[] = [];
    for (const t of record.tabs) {
      if (!t || typeof t.tabId !== 'string' || t.tabId === '' || open.has(t.tabId) || t.tabId === '__proto__') continue;
      open.add(t.tabId);
      added.push({
        tabId: t.tabId,
        imageId: t.tabId,
        filePath: typeof t.filePath === 'string' && t.filePath !== '' ? t.filePath : null,
        name: cutName(t.name),
        kind: TAB_KINDS.includes(t.kind) ? t.kind : 'std',
        dirty: false,
        revision: 0,
        createdAt: typeof t.createdAt === 'number' && t.createdAt ? t.createdAt : now,
        fabricSnapshot: null,
      });
    }
    if (added.length === 0) return [];
    useTabStore.setState({ tabs: [...state.tabs, ...added] });
    const ids = new Set(added.map((x) => x.tabId));
    const byTab: Record<string, unknown> = {};
    if (isPlain(record.byTab)) for (const [id, rec] of Object.entries(record.byTab)) if (ids.has(id)) byTab[id] = rec;
    useParamStore.getState().restoreFromAutosave({ byTab });
    try {
      if (isPlain(record.maskImages)) putPendingMasks(Object.entries(record.maskImages).filter(([k, v]) => k !== '' && typeof v === 'string') as [string, string][]);
    } catch (e) {
      console.warn('[T-147] autosave mask rehydrate failed:', e);
    }
    writeReloadList([...ids]);
    return [...ids];
  } catch (e) {
    console.warn('[T-121] autosave restore failed:', e);
    return [];
  }
}

// Writes the record 5 s after the last change of the tab list, the parameter history or its
// index, or the layer list.
export function scheduleAutosave(getApi: () => CanvasApi | null, masks: () => Record<string, string>): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const write = () => {
    timer = null;
    try {
      const api = getApi();
      writeAutosave(buildAutosaveRecord(api?.getObjects() ?? [], masks()));
    } catch (e) {
      console.warn('[T-121] autosave failed:', e);
    }
  };
  const poke = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(write, AUTOSAVE_DELAY_MS);
  };
  const offs = [
    useTabStore.subscribe((s, p) => {
      if (s.tabs !== p.tabs || s.activeTabId !== p.activeTabId) poke();
    }),
    useParamStore.subscribe((s, p) => {
      if (s.history !== p.history || s.index !== p.index) poke();
    }),
    useLayersStore.subscribe((s, p) => {
      if (s.layers !== p.layers) poke();
    }),
  ];
  return () => {
    if (timer) clearTimeout(timer);
    for (const off of offs) off();
  };
}
