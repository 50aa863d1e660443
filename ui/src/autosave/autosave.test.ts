import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../stores/testStorage';
import { useTabStore } from '../stores/tabStore';
import { useParamStore } from '../develop/paramStore';
import { AUTOSAVE_KEY, AUTOSAVE_LIMIT, readAutosave, rebindLayerParams, resetAutosaveMemory, restoreAutosave, writeAutosave, type AutosaveRecord } from './autosave';
import { RELOAD_KEY } from './reloadList';

const record = (over: Partial<AutosaveRecord> = {}): AutosaveRecord => ({
  v: 1,
  savedAt: Date.now(),
  currentTabId: 't1',
  tabs: [{ tabId: 't1', filePath: '/p/a.png', name: 'a.png', kind: 'std', createdAt: 5 }],
  byTab: {},
  ...over,
});

let storage: Storage;
beforeEach(() => {
  storage = memoryStorage();
  vi.stubGlobal('localStorage', storage);
  resetAutosaveMemory();
  useTabStore.setState({ tabs: [], activeTabId: null, closedRecently: [] });
  useParamStore.getState().replaceAll({ byTab: {} }, null);
});
afterEach(() => vi.unstubAllGlobals());

describe('writing the autosave', () => {
  it('writes, then skips a record that differs only in its time', () => {
    expect(writeAutosave(record({ savedAt: 1 }), storage)).toBe('written');
    expect(writeAutosave(record({ savedAt: 2 }), storage)).toBe('unchanged');
    expect(JSON.parse(storage.getItem(AUTOSAVE_KEY)!).savedAt).toBe(1);
  });

  it('a record too large with its masks is written without them', () => {
    const big = { 'mask:l:m': 'x'.repeat(AUTOSAVE_LIMIT + 10) };
    expect(writeAutosave(record({ maskImages: big }), storage)).toBe('withoutMasks');
    const stored = JSON.parse(storage.getItem(AUTOSAVE_KEY)!);
    expect(stored.maskImages).toBeUndefined();
    expect(stored.tabs).toHaveLength(1);
  });

  it('a quota refusal retries without masks', () => {
    const refusing: Storage = { ...storage, setItem: (k: string, v: string) => {
      if (v.includes('maskImages')) throw new DOMException('full', 'QuotaExceededError');
      storage.setItem(k, v);
    } } as Storage;
    expect(writeAutosave(record({ maskImages: { 'mask:l:m': 'data:image/png;base64,AA' } }), refusing)).toBe('withoutMasks');
  });

  const huge = [{ tabId: 't1', filePath: 'x'.repeat(AUTOSAVE_LIMIT), name: null, kind: 'std' as const, createdAt: 0 }];
  const refusing = (st: Storage) =>
    ({
      getItem: (k: string) => st.getItem(k),
      removeItem: (k: string) => st.removeItem(k),
      setItem: () => {
        throw new DOMException('full', 'QuotaExceededError');
      },
    }) as unknown as Storage;
  it.each([
    ['too large even without its masks', huge, (st: Storage) => st],
    ['refused by the storage', record().tabs, refusing],
  ])('a record that cannot be stored (%s) leaves the previous one in place', (_name, tabs, wrap) => {
    const previous = JSON.stringify(record({ savedAt: 1, byTab: { t1: { global: { exposure: 1 } } as never } }));
    storage.setItem(AUTOSAVE_KEY, previous);
    expect(writeAutosave(record({ tabs, maskImages: { 'mask:l:m': 'data:image/png;base64,AA' } }), wrap(storage))).toBe('kept');
    expect(storage.getItem(AUTOSAVE_KEY)).toBe(previous);
  });
});

describe('restoring the autosave', () => {
  it('a record with v 2 is ignored and left in place', () => {
    storage.setItem(AUTOSAVE_KEY, JSON.stringify({ ...record(), v: 2 }));
    expect(readAutosave(storage)).toBeNull();
    expect(restoreAutosave(Date.now(), storage)).toEqual([]);
    expect(storage.getItem(AUTOSAVE_KEY)).not.toBeNull();
  });

  it('a record saved eight days ago is deleted and brings no tab', () => {
    const now = Date.now();
    storage.setItem(AUTOSAVE_KEY, JSON.stringify(record({ savedAt: now - 8 * 86400000 })));
    expect(restoreAutosave(now, storage)).toEqual([]);
    expect(storage.getItem(AUTOSAVE_KEY)).toBeNull();
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it('appends the missing tabs empty and clean, restores their parameters and lists them for reloading', () => {
    useTabStore.setState({ tabs: [{ tabId: 't0', imageId: 't0', filePath: null, name: 'x', kind: 'std', dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null }], activeTabId: 't0' });
    const perLayer = { l1: { brightness: 0.2, masks: [] } };
    storage.setItem(
      AUTOSAVE_KEY,
      JSON.stringify(
        record({
          tabs: [
            { tabId: 't0', filePath: null, name: 'x', kind: 'std', createdAt: 0 },
            { tabId: 't1', filePath: '/p/a.png', name: null, kind: 'raw', createdAt: 5 },
          ],
          byTab: { t1: { global: { exposure: 1.5 }, perLayer, history: [], index: 0 } } as never,
        }),
      ),
    );
    expect(restoreAutosave(Date.now(), storage)).toEqual(['t1']);
    const s = useTabStore.getState();
    expect(s.activeTabId).toBe('t0');
    expect(s.tabs[1]).toMatchObject({ tabId: 't1', imageId: 't1', name: 'Untitled', kind: 'raw', dirty: false, createdAt: 5, fabricSnapshot: null });
    expect(useParamStore.getState().byTab.t1.global.exposure).toBe(1.5);
    expect(JSON.parse(storage.getItem(RELOAD_KEY)!)).toEqual(['t1']);
  });
});

describe('re-binding layer parameters to reloaded layers', () => {
  const identity = (layerId: string, kind: string, index: number | null, rank: number | null = null) => ({ layerId, sourcePath: '/p/a', index, rank, kind, name: null });
  const objs = (...spec: [string, string][]) => spec.map(([id, type]) => ({ id, type }));

  it.each([
    ['index 3 with two images binds to the second', { old: { b: 0.3, __qsIdentity: identity('old', 'image', 3) } }, objs(['n1', 'image'], ['n2', 'image']), { n2: 0.3 }],
    [
      'ranks among images keep two layers apart even with a text layer between',
      { a: { b: 0.1, __qsIdentity: identity('a', 'image', 2, 1) }, c: { b: 0.2, __qsIdentity: identity('c', 'image', 0, 0) } },
      objs(['i0', 'image'], ['t', 'i-text'], ['i1', 'image']),
      { i1: 0.1, i0: 0.2 },
    ],
    ['an entry of another kind stays', { a: { b: 0.1, __qsIdentity: identity('a', 'rect', 0) } }, objs(['i0', 'image']), { a: 0.1 }],
    ['an entry without an index stays', { a: { b: 0.1, __qsIdentity: identity('a', 'image', null) } }, objs(['i0', 'image']), { a: 0.1 }],
  ])('%s', (_name, perLayer, objects, expected) => {
    const byTab = { t: { perLayer: structuredClone(perLayer) } } as never;
    rebindLayerParams({ byTab, tabId: 't', objects });
    const out = (byTab as { t: { perLayer: Record<string, { b: number }> } }).t.perLayer;
    expect(Object.fromEntries(Object.entries(out).map(([k, v]) => [k, v.b]))).toEqual(expected);
  });

  it('moves paint-mask references with the entry', () => {
    const byTab = {
      t: { perLayer: { old: { masks: [{ id: 'm', type: 'paint', paintedAlphaRef: 'mask:old:m' }], __qsIdentity: identity('old', 'image', 0) } } },
    } as never;
    expect(rebindLayerParams({ byTab, tabId: 't', objects: objs(['new', 'image']) })).toBe(1);
    const entry = (byTab as { t: { perLayer: Record<string, { masks: { paintedAlphaRef: string }[]; __qsIdentity: { layerId: string } }> } }).t.perLayer.new;
    expect(entry.masks[0].paintedAlphaRef).toBe('mask:new:m');
    expect(entry.__qsIdentity.layerId).toBe('new');
  });
});
