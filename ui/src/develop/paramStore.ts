// Develop parameters per tab (global and per-layer) with a linear history of both, limited to 50
// entries, whose entries may carry a handle into the canvas' own history.
import { create } from 'zustand';
import { Immer } from 'immer';
import { t } from '../i18n';
import { isPlainObject, isWholeNumber, jsonCopy } from './jsonCopy';
import { DEFAULT_DEVELOP, DEFAULT_HSL, DEFAULT_LEVELS, DEFAULT_SHADOW_HIGHLIGHT } from './toneDefaults';
import { freshLayerParams, type LayerParams } from './layerParams';

export const HISTORY_LIMIT = 50;
export const INITIAL_LABEL = 'Initial';
export const DEFAULT_SNAPSHOT_LABEL = 'Adjust';

export type AdjustScope = 'layer' | 'below';

export interface GlobalParams {
  exposure: number;
  levels: typeof DEFAULT_LEVELS;
  hsl: typeof DEFAULT_HSL;
  shadowHighlight: typeof DEFAULT_SHADOW_HIGHLIGHT;
  develop: typeof DEFAULT_DEVELOP;
  adjustScope: AdjustScope;
  [key: string]: unknown;
}

export function defaultGlobalParams(): GlobalParams {
  return jsonCopy({
    exposure: 0,
    levels: DEFAULT_LEVELS,
    hsl: DEFAULT_HSL,
    shadowHighlight: DEFAULT_SHADOW_HIGHLIGHT,
    develop: DEFAULT_DEVELOP,
    adjustScope: 'layer' as AdjustScope,
  });
}

export const DEFAULT_GLOBAL_PARAMS: Readonly<GlobalParams> = Object.freeze(defaultGlobalParams());

export type PerLayerParams = Record<string, LayerParams>;

// A position in the canvas' own history stack.
export interface LayerStateHandle {
  index: number;
  entryId?: number;
  stackId?: string;
  stack?: unknown;
  bitmaps?: unknown;
  [key: string]: unknown;
}

export interface HistoryEntry {
  global: GlobalParams;
  perLayer: PerLayerParams;
  layerState: LayerStateHandle | null;
  timestamp: string;
  label: string;
}

export interface TabParamRecord {
  global: GlobalParams;
  perLayer: PerLayerParams;
  history: HistoryEntry[];
  index: number;
  compareEnabled: boolean;
  compareTargetIndex: number | null;
}

export interface ParamState extends TabParamRecord {
  currentTabId: string | null;
  byTab: Record<string, TabParamRecord>;

  setActiveTab(tabId: string | null | undefined): void;
  cleanupTab(tabId: string): void;
  setGlobalParam(key: string, value: unknown): void;
  setAdjustScope(scope: string): void;
  setLayerParam(layerId: string, key: string, value: unknown): void;
  resetLayerParams(layerId: string): void;
  resetGlobalParams(): void;
  pushSnapshot(label?: string): void;
  // Runs a commit as a key step of the control `key`: consecutive key steps on one control make
  // one entry (each replaces the one the previous step made while that is still the newest).
  asKeyStep(key: string, commit: () => void): void;
  // The control lost focus: its next key step starts a new entry.
  endKeySteps(): void;
  canvasSave(label?: string): void;
  // One "Initial" entry of the current parameters and the current entry's canvas handle (a
  // document just opened).
  restartHistory(): void;
  undo(): void;
  redo(): void;
  jumpTo(index: number): void;
  canUndo(): boolean;
  canRedo(): boolean;
  attachLayerState(handle: LayerStateHandle | null): void;
  getLayerStateAt(index: number): LayerStateHandle | null;
  registerCanvasStack(tabId: string, stackId: string, stack: unknown): void;
  unregisterCanvasStack(tabId: string): void;
  rebaseLayerStateHandlesAfterPrune(args: { tabId?: string | null; overflow: number }): void;
  invalidateLayerStateHandles(args: { tabId?: string | null; exceptStackId?: string | null }): void;
  rebaseLayerStateStackIds(args: { tabId?: string | null; fromStackId: string; toStackId: string }): void;
  rebindAutosaveLayerParams(args: { tabId: string; objects: unknown[] }): number;
  setCompareState(args: { enabled: boolean; index?: number | null }): void;
  replaceAll(data: unknown, activeTabId?: string | null): void;
  serialize(): SerializedParamStore;
  serializeClean(): SerializedParamStore;
  serializeForAutosave(): AutosaveParamForm;
  restoreFromAutosave(args: { byTab: unknown }): void;
}

export interface SerializedParamStore extends TabParamRecord {
  version: 2;
  currentTabId: string | null;
  byTab: Record<string, TabParamRecord>;
}

export interface AutosaveParamForm {
  savedAt: number;
  currentTabId: string | null;
  byTab: Record<string, TabParamRecord>;
}

// ---- pure helpers ----

export function timeOfDay(): string {
  return new Date().toLocaleTimeString();
}

function makeEntry(global: GlobalParams, perLayer: PerLayerParams, label: string, layerState: LayerStateHandle | null): HistoryEntry {
  return { global: jsonCopy(global), perLayer: jsonCopy(perLayer), layerState, timestamp: timeOfDay(), label };
}

export function freshRecord(): TabParamRecord {
  const global = defaultGlobalParams();
  return { global, perLayer: {}, history: [makeEntry(global, {}, INITIAL_LABEL, null)], index: 0, compareEnabled: false, compareTargetIndex: null };
}

function valuesEqual(a: unknown, b: unknown): boolean {
  if (typeof a === 'number' && typeof b === 'number') return a === b;
  return JSON.stringify(a) === JSON.stringify(b);
}

// Two parameter states are equal when their maps have as many keys and the same values.
export function sameParams(
  a: { global: Record<string, unknown>; perLayer: Record<string, unknown> },
  b: { global: Record<string, unknown>; perLayer: Record<string, unknown> },
): boolean {
  const ag = a.global ?? {};
  const bg = b.global ?? {};
  if (Object.keys(a.perLayer ?? {}).length !== Object.keys(b.perLayer ?? {}).length) return false;
  if (Object.keys(ag).length !== Object.keys(bg).length) return false;
  for (const k of Object.keys(ag)) if (!valuesEqual(ag[k], bg[k])) return false;
  return JSON.stringify(a.perLayer ?? {}) === JSON.stringify(b.perLayer ?? {});
}

// Drops the entries after `index`, appends, keeps the newest HISTORY_LIMIT.
export function appendEntry(history: HistoryEntry[], index: number, entry: HistoryEntry): { history: HistoryEntry[]; index: number } {
  const next = history.slice(0, index + 1);
  next.push(entry);
  while (next.length > HISTORY_LIMIT) next.shift();
  return { history: next, index: next.length - 1 };
}

function copyEntry(e: unknown, fallbackGlobal: GlobalParams, fallbackPerLayer: PerLayerParams): HistoryEntry {
  const src = e as Partial<HistoryEntry>;
  return {
    global: isPlainObject(src.global) ? ({ ...defaultGlobalParams(), ...jsonCopy(src.global) } as GlobalParams) : jsonCopy(fallbackGlobal),
    perLayer: isPlainObject(src.perLayer) ? jsonCopy(src.perLayer as PerLayerParams) : jsonCopy(fallbackPerLayer),
    layerState: isPlainObject(src.layerState) ? (src.layerState as LayerStateHandle) : null,
    timestamp: typeof src.timestamp === 'string' ? src.timestamp : '',
    label: typeof src.label === 'string' ? src.label : '',
  };
}

// A stored or loaded tab record made whole: defaults under the stored globals, a history of at
// least the "Initial" entry, an index inside the history.
export function normalizeRecord(raw: unknown): TabParamRecord {
  const r = (isPlainObject(raw) ? raw : {}) as Record<string, unknown>;
  const global = { ...defaultGlobalParams(), ...(isPlainObject(r.global) ? jsonCopy(r.global) : {}) } as GlobalParams;
  const perLayer = isPlainObject(r.perLayer) ? (jsonCopy(r.perLayer) as PerLayerParams) : {};
  const stored = r.history;
  const history =
    Array.isArray(stored) && stored.length > 0 && stored.every(isPlainObject)
      ? stored.map((e) => copyEntry(e, global, perLayer))
      : [makeEntry(global, perLayer, INITIAL_LABEL, null)];
  const index = isWholeNumber(r.index) ? Math.min(Math.max(r.index, 0), history.length - 1) : history.length - 1;
  return {
    global,
    perLayer,
    history,
    index,
    compareEnabled: r.compareEnabled === true,
    compareTargetIndex: isWholeNumber(r.compareTargetIndex) && r.compareTargetIndex >= 0 ? r.compareTargetIndex : null,
  };
}

function stripHandles(history: HistoryEntry[]): HistoryEntry[] {
  return history.map((e) => {
    const { layerState: _drop, ...rest } = e;
    return jsonCopy(rest) as HistoryEntry;
  });
}

function cleanRecord(r: TabParamRecord): TabParamRecord {
  return { ...jsonCopy({ ...r, history: [] }), history: stripHandles(r.history) };
}

function pickRecord(s: TabParamRecord): TabParamRecord {
  return {
    global: s.global,
    perLayer: s.perLayer,
    history: s.history,
    index: s.index,
    compareEnabled: s.compareEnabled,
    compareTargetIndex: s.compareTargetIndex,
  };
}

// ---- canvas stacks and the autosave's re-binding, kept outside the store ----

const canvasStacks = new Map<string, { stackId: string; stack: unknown }>();

export function registeredCanvasStack(tabId: string): { stackId: string; stack: unknown } | undefined {
  return canvasStacks.get(tabId);
}

// A handle fits a tab when it has a whole-number index and, once the tab has a registered stack,
// carries that stack's id.
export function isValidLayerStateHandle(tabId: string | null | undefined, handle: unknown): handle is LayerStateHandle {
  if (!isPlainObject(handle) || !isWholeNumber(handle.index)) return false;
  const reg = tabId ? canvasStacks.get(tabId) : undefined;
  return !reg || handle.stackId === reg.stackId;
}

export type AutosaveRebinder = (args: { byTab: Record<string, TabParamRecord>; tabId: string; objects: unknown[] }) => number;
let autosaveRebinder: AutosaveRebinder | null = null;

export function setAutosaveRebinder(fn: AutosaveRebinder | null): void {
  autosaveRebinder = fn;
}

// ---- the closed-tab cache: the records of the ten most recently closed tabs ----

const CLOSED_TAB_LIMIT = 10;
const closedTabs = new Map<string, TabParamRecord>();

export const closedTabCache = {
  put(tabId: string, record: TabParamRecord): void {
    closedTabs.delete(tabId);
    closedTabs.set(tabId, record);
    while (closedTabs.size > CLOSED_TAB_LIMIT) closedTabs.delete(closedTabs.keys().next().value as string);
  },
  take(tabId: string): TabParamRecord | null {
    const r = closedTabs.get(tabId) ?? null;
    closedTabs.delete(tabId);
    return r;
  },
  size: () => closedTabs.size,
  clear: () => closedTabs.clear(),
};

// ---- the store ----

// Drafts without freezing: history handles point at the canvas' live stacks.
const immer = new Immer({ autoFreeze: false });

type Draft = ParamState;

// The histories a handle operation covers: the named tab's, and the top level when that tab is
// current or none is named (the current tab's record follows the top level).
function histories(d: Draft, tabId: string | null | undefined): HistoryEntry[][] {
  const named = tabId || d.currentTabId;
  const lists: HistoryEntry[][] = [];
  if (named && d.byTab[named]) lists.push(d.byTab[named].history);
  if (!tabId || tabId === d.currentTabId) lists.push(d.history);
  return lists;
}

function loadTop(d: Draft, r: TabParamRecord): void {
  d.global = jsonCopy(r.global);
  d.perLayer = jsonCopy(r.perLayer);
  d.history = r.history.slice();
  d.index = r.index;
  d.compareEnabled = r.compareEnabled;
  d.compareTargetIndex = r.compareTargetIndex;
}

export function createParamStore() {
  return create<ParamState>()((set, get) => {
    const update = (fn: (d: Draft) => void) => set((s) => immer.produce(s, fn));
    const current = (d: Draft): TabParamRecord | undefined => (d.currentTabId ? d.byTab[d.currentTabId] : undefined);

    const moveTo = (i: number) =>
      update((d) => {
        const e = d.history[i];
        if (!e) return;
        d.index = i;
        d.global = jsonCopy(e.global);
        d.perLayer = jsonCopy(e.perLayer);
        const rec = current(d);
        if (rec) {
          rec.index = i;
          rec.global = jsonCopy(e.global);
          rec.perLayer = jsonCopy(e.perLayer);
        }
      });

    const appendToHistory = (d: Draft, entry: HistoryEntry) => {
      const next = appendEntry(d.history, d.index, entry);
      d.history = next.history;
      d.index = next.index;
      const rec = current(d);
      if (rec) {
        rec.history = next.history.slice();
        rec.index = next.index;
      }
    };

    // Compare goes off, and the tab's record takes the draft's parameters.
    const compareOffInRecord = (d: Draft): TabParamRecord | undefined => {
      d.compareEnabled = false;
      d.compareTargetIndex = null;
      const rec = current(d);
      if (rec) {
        rec.global = jsonCopy(d.global);
        rec.perLayer = jsonCopy(d.perLayer);
        rec.compareEnabled = false;
        rec.compareTargetIndex = null;
      }
      return rec;
    };

    // The control of the next push's key step, and the entry the last key step made.
    let pendingKeyStep: string | null = null;
    let lastKeyStep: { key: string; entry: HistoryEntry } | null = null;

    return {
      ...freshRecord(),
      currentTabId: null,
      byTab: {},

      setActiveTab: (tabId) =>
        update((d) => {
          if (!tabId) {
            d.currentTabId = null;
            loadTop(d, freshRecord());
            return;
          }
          const rec = normalizeRecord(d.byTab[tabId] ?? freshRecord());
          d.byTab[tabId] = rec;
          d.currentTabId = tabId;
          loadTop(d, rec);
        }),

      cleanupTab: (tabId) =>
        update((d) => {
          delete d.byTab[tabId];
          if (d.currentTabId === tabId) {
            d.currentTabId = null;
            loadTop(d, freshRecord());
          }
        }),

      setGlobalParam: (key, value) =>
        update((d) => {
          d.global[key] = jsonCopy(value);
          const rec = current(d);
          if (rec) rec.global[key] = jsonCopy(value);
        }),

      setAdjustScope: (scope) => {
        const next: AdjustScope = scope === 'below' ? 'below' : 'layer';
        if (get().global.adjustScope === next) return;
        get().setGlobalParam('adjustScope', next);
      },

      setLayerParam: (layerId, key, value) =>
        update((d) => {
          for (const target of [d.perLayer, current(d)?.perLayer]) {
            if (!target) continue;
            if (!target[layerId]) target[layerId] = freshLayerParams();
            target[layerId][key] = jsonCopy(value);
          }
        }),

      resetLayerParams: (layerId) =>
        update((d) => {
          d.perLayer[layerId] = freshLayerParams();
          const rec = current(d);
          if (rec) rec.perLayer[layerId] = freshLayerParams();
        }),

      resetGlobalParams: () =>
        update((d) => {
          for (const g of [d.global, current(d)?.global]) {
            if (!g) continue;
            const scope = g.adjustScope;
            Object.assign(g, defaultGlobalParams(), { adjustScope: scope });
          }
        }),

      endKeySteps: () => {
        lastKeyStep = null;
      },

      asKeyStep: (key, commit) => {
        pendingKeyStep = key || null;
        try {
          commit();
        } finally {
          pendingKeyStep = null;
        }
      },

      pushSnapshot: (label = DEFAULT_SNAPSHOT_LABEL) => {
        const key = pendingKeyStep;
        pendingKeyStep = null;
        const s = get();
        const merge = !!key && lastKeyStep?.key === key && s.index > 0 && s.index === s.history.length - 1 && s.history[s.index] === lastKeyStep.entry;
        let made = false;
        update((d) => {
          const cur = d.history[d.index];
          const entry = makeEntry(d.global, d.perLayer, label, cur?.layerState ?? null);
          if (merge) {
            // Stepped back to where the steps began: the steps leave no entry.
            if (sameParams(entry, d.history[d.index - 1])) {
              d.history = d.history.slice(0, d.index);
              d.index--;
            } else {
              d.history = d.history.slice(0, d.index).concat([entry]);
              made = true;
            }
            const rec = current(d);
            if (rec) {
              rec.history = d.history.slice();
              rec.index = d.index;
            }
            compareOffInRecord(d);
            return;
          }
          if (cur && sameParams(entry, cur)) return;
          appendToHistory(d, entry);
          compareOffInRecord(d);
          made = true;
        });
        const after = get();
        const top = after.history[after.index];
        if (!key) lastKeyStep = null;
        else if (made) lastKeyStep = { key, entry: top };
        else if (!(lastKeyStep?.key === key && lastKeyStep.entry === top)) lastKeyStep = null;
      },

      canvasSave: (label) =>
        update((d) => {
          const text = label || t('app.history.canvasEdit');
          const cur = d.history[d.index];
          appendToHistory(d, makeEntry(d.global, d.perLayer, text, cur?.layerState ?? null));
        }),

      restartHistory: () =>
        update((d) => {
          const handle = d.history[d.index]?.layerState ?? null;
          d.history = [makeEntry(d.global, d.perLayer, INITIAL_LABEL, handle)];
          d.index = 0;
          const rec = compareOffInRecord(d);
          if (rec) {
            rec.history = [makeEntry(d.global, d.perLayer, INITIAL_LABEL, handle)];
            rec.index = 0;
          }
        }),

      undo: () => {
        if (get().index > 0) moveTo(get().index - 1);
      },
      redo: () => {
        if (get().index < get().history.length - 1) moveTo(get().index + 1);
      },
      jumpTo: (index) => {
        if (isWholeNumber(index) && index >= 0 && index < get().history.length) moveTo(index);
      },
      canUndo: () => get().index > 0,
      canRedo: () => get().index < get().history.length - 1,

      attachLayerState: (handle) =>
        update((d) => {
          if (d.history[d.index]) d.history[d.index] = { ...d.history[d.index], layerState: handle };
          const rec = current(d);
          if (rec?.history[rec.index]) rec.history[rec.index] = { ...rec.history[rec.index], layerState: handle };
        }),

      getLayerStateAt: (index) => get().history[index]?.layerState ?? null,

      registerCanvasStack: (tabId, stackId, stack) => {
        if (tabId && stackId) canvasStacks.set(tabId, { stackId, stack });
      },
      unregisterCanvasStack: (tabId) => {
        canvasStacks.delete(tabId);
      },

      rebaseLayerStateHandlesAfterPrune: ({ tabId, overflow }) => {
        if (!(overflow > 0)) return;
        const reg = tabId ? canvasStacks.get(tabId) : undefined;
        update((d) => {
          for (const list of histories(d, tabId)) {
            for (let i = 0; i < list.length; i++) {
              const h = list[i].layerState;
              if (!h) continue;
              let next: LayerStateHandle | null;
              if (isWholeNumber(h.entryId)) {
                if (h.stackId && reg?.stackId && h.stackId !== reg.stackId) continue;
                const n = h.entryId - overflow;
                next = n < 0 ? null : { ...h, index: n, entryId: n, ...(reg ? { stackId: reg.stackId } : {}) };
              } else {
                next = !isWholeNumber(h.index) || h.index < overflow ? null : { ...h, index: h.index - overflow };
              }
              list[i] = { ...list[i], layerState: next };
            }
          }
        });
      },

      invalidateLayerStateHandles: ({ tabId, exceptStackId }) =>
        update((d) => {
          for (const list of histories(d, tabId)) {
            for (let i = 0; i < list.length; i++) {
              const h = list[i].layerState;
              if (h && !(exceptStackId && h.stackId === exceptStackId)) list[i] = { ...list[i], layerState: null };
            }
          }
        }),

      rebaseLayerStateStackIds: ({ tabId, fromStackId, toStackId }) =>
        update((d) => {
          for (const list of histories(d, tabId)) {
            for (let i = 0; i < list.length; i++) {
              const h = list[i].layerState;
              if (h && h.stackId === fromStackId) list[i] = { ...list[i], layerState: { ...h, stackId: toStackId } };
            }
          }
        }),

      rebindAutosaveLayerParams: ({ tabId, objects }) => {
        const rec = get().byTab[tabId];
        if (!autosaveRebinder || !rec) return 0;
        const byTab = { [tabId]: { ...rec, perLayer: jsonCopy(rec.perLayer) } };
        const moved = autosaveRebinder({ byTab, tabId, objects });
        if (moved > 0) {
          update((d) => {
            const target = d.byTab[tabId];
            if (!target) return;
            target.perLayer = byTab[tabId].perLayer;
            if (d.currentTabId === tabId) d.perLayer = jsonCopy(target.perLayer);
          });
        }
        return moved;
      },

      setCompareState: ({ enabled, index }) =>
        update((d) => {
          const on = !!enabled;
          const target = on && isWholeNumber(index) && index >= 0 ? index : null;
          d.compareEnabled = on;
          d.compareTargetIndex = target;
          const rec = current(d);
          if (rec) {
            rec.compareEnabled = on;
            rec.compareTargetIndex = target;
          }
        }),

      replaceAll: (data, activeTabId) =>
        update((d) => {
          const src = (isPlainObject(data) ? data : {}) as Record<string, unknown>;
          const byTab: Record<string, TabParamRecord> = {};
          if (isPlainObject(src.byTab)) {
            for (const [id, rec] of Object.entries(src.byTab)) byTab[id] = normalizeRecord(rec);
          } else if (activeTabId) {
            byTab[activeTabId] = normalizeRecord(src);
          }
          const ids = Object.keys(byTab);
          const cur = activeTabId && byTab[activeTabId] ? activeTabId : (ids[0] ?? null);
          d.byTab = byTab;
          d.currentTabId = cur;
          loadTop(d, cur ? byTab[cur] : normalizeRecord(src));
        }),

      serialize: () => {
        const s = get();
        return { version: 2, currentTabId: s.currentTabId, byTab: s.byTab, ...pickRecord(s) };
      },

      serializeClean: () => {
        const s = get();
        const byTab = Object.fromEntries(Object.entries(s.byTab).map(([id, r]) => [id, cleanRecord(r)]));
        return { version: 2, currentTabId: s.currentTabId, byTab, ...cleanRecord(pickRecord(s)) };
      },

      serializeForAutosave: () => {
        const s = get();
        const byTab = Object.fromEntries(
          Object.entries(s.byTab).map(([id, r]) => {
            const c = cleanRecord(r);
            c.compareEnabled = r.compareEnabled === true;
            c.compareTargetIndex = isWholeNumber(r.compareTargetIndex) ? r.compareTargetIndex : null;
            return [id, c];
          }),
        );
        return { savedAt: Date.now(), currentTabId: s.currentTabId, byTab };
      },

      restoreFromAutosave: ({ byTab }) =>
        update((d) => {
          if (!isPlainObject(byTab)) return;
          for (const [id, raw] of Object.entries(byTab)) {
            if (!id) continue;
            const rec = normalizeRecord(raw);
            const r = raw as Record<string, unknown>;
            rec.compareEnabled = r.compareEnabled === true;
            rec.compareTargetIndex = isWholeNumber(r.compareTargetIndex) ? r.compareTargetIndex : null;
            d.byTab[id] = rec;
          }
          const cur = current(d);
          if (cur) loadTop(d, cur);
        }),
    };
  });
}

export const useParamStore = createParamStore();
export type ParamStore = ReturnType<typeof createParamStore>;
