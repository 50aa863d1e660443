import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  closedTabCache,
  createParamStore,
  isValidLayerStateHandle,
  setAutosaveRebinder,
  type HistoryEntry,
  type LayerStateHandle,
  type ParamStore,
} from './paramStore';
import { DEFAULT_LEVELS } from './toneDefaults';
import { useLanguageStore } from '../i18n';

let store: ParamStore;
const s = () => store.getState();

function commitExposure(v: number) {
  s().setGlobalParam('exposure', v);
  s().pushSnapshot(`Exposure ${v.toFixed(1)} EV`);
}

beforeEach(() => {
  store = createParamStore();
});
afterEach(() => {
  useLanguageStore.getState().setLanguage('en');
  setAutosaveRebinder(null);
  closedTabCache.clear();
});

describe('history', () => {
  it('keeps the newest 50 entries; undo stops at the oldest kept one', () => {
    s().setActiveTab('tab_a');
    for (let i = 1; i <= 60; i++) commitExposure(i / 10);
    expect(s().history).toHaveLength(50);
    expect(s().index).toBe(49);
    expect(s().history[0].label).toBe('Exposure 1.1 EV');
    expect(s().history[49].label).toBe('Exposure 6.0 EV');
    for (let i = 0; i < 49; i++) s().undo();
    expect(s().index).toBe(0);
    expect(s().global.exposure).toBeCloseTo(1.1);
    s().undo();
    expect(s().index).toBe(0);
    expect(s().canUndo()).toBe(false);
    expect(s().byTab.tab_a.index).toBe(0);
    expect(s().byTab.tab_a.global.exposure).toBeCloseTo(1.1);
  });

  it('writes one entry for the same value committed twice', () => {
    commitExposure(0.5);
    commitExposure(0.5);
    expect(s().history.map((e) => e.label)).toEqual(['Initial', 'Exposure 0.5 EV']);
  });

  it('drops the undone entries when a new commit follows two undos', () => {
    [1, 2, 3].forEach(commitExposure);
    s().undo();
    s().undo();
    expect(s().canRedo()).toBe(true);
    commitExposure(9);
    expect(s().history.map((e) => e.global.exposure)).toEqual([0, 1, 9]);
    expect(s().canRedo()).toBe(false);
  });

  it('redo and jumpTo move the parameters, not the entries', () => {
    [1, 2, 3].forEach(commitExposure);
    s().jumpTo(1);
    expect(s().global.exposure).toBe(1);
    s().redo();
    expect(s().global.exposure).toBe(2);
    s().jumpTo(7);
    s().jumpTo(-1);
    expect(s().index).toBe(2);
    expect(s().history).toHaveLength(4);
  });

  it('canvasSave adds an entry even without a change, carries the handle and leaves compare alone', () => {
    s().setActiveTab('t');
    s().attachLayerState({ index: 3, stackId: 'cs_1' });
    s().setCompareState({ enabled: true, index: 0 });
    s().canvasSave();
    s().canvasSave('Magic cut');
    expect(s().history.map((e) => e.label)).toEqual(['Initial', 'Canvas edit', 'Magic cut']);
    expect(s().history[2].layerState).toEqual({ index: 3, stackId: 'cs_1' });
    expect(s().compareEnabled).toBe(true);
    expect(s().byTab.t.history).toHaveLength(3);
  });

  it('the default canvas label follows the language', () => {
    useLanguageStore.getState().setLanguage('zh');
    s().canvasSave();
    expect(s().history[1].label).toBe('画布编辑');
  });

  it('pushSnapshot switches compare off and carries the current handle', () => {
    s().attachLayerState({ index: 2 });
    s().setCompareState({ enabled: true, index: 0 });
    commitExposure(1);
    expect(s().history[1].layerState).toEqual({ index: 2 });
    expect([s().compareEnabled, s().compareTargetIndex]).toEqual([false, null]);
  });
});

describe('key steps', () => {
  const keyStep = (control: string, v: number) => s().asKeyStep(control, () => commitExposure(v));

  it('consecutive key steps on one control make one entry; 60 steps keep "Initial"', () => {
    s().setActiveTab('t');
    for (let i = 1; i <= 60; i++) keyStep('exposure', i / 20);
    expect(s().history.map((e) => e.label)).toEqual(['Initial', 'Exposure 3.0 EV']);
    expect(s().byTab.t.history).toHaveLength(2);
    s().undo();
    expect(s().global.exposure).toBe(0);
  });

  it('another control, a pointer commit, an undo, a canvas edit or leaving the control ends the run', () => {
    keyStep('exposure', 0.05);
    s().endKeySteps();
    keyStep('exposure', 0.1);
    keyStep('exposure', 0.2);
    keyStep('other', 0.3);
    keyStep('exposure', 0.4);
    commitExposure(0.5);
    keyStep('exposure', 0.6);
    s().canvasSave('Edit');
    keyStep('exposure', 0.7);
    s().undo();
    keyStep('exposure', 0.8);
    expect(s().history.map((e) => e.global.exposure)).toEqual([0, 0.05, 0.2, 0.3, 0.4, 0.5, 0.6, 0.6, 0.8]);
  });

  it('steps back to the start leave no entry; a plain commit after a key step is its own', () => {
    keyStep('exposure', 0.1);
    keyStep('exposure', 0);
    expect(s().history.map((e) => e.label)).toEqual(['Initial']);
    keyStep('exposure', 0.3);
    s().asKeyStep('exposure', () => undefined);
    commitExposure(0.4);
    expect(s().history.map((e) => e.global.exposure)).toEqual([0, 0.3, 0.4]);
  });
});

describe('parameters', () => {
  it('setAdjustScope("below") twice changes the state once', () => {
    let changes = 0;
    const off = store.subscribe(() => changes++);
    s().setAdjustScope('below');
    s().setAdjustScope('below');
    off();
    expect(changes).toBe(1);
    expect(s().global.adjustScope).toBe('below');
    s().setAdjustScope('sideways');
    expect(s().global.adjustScope).toBe('layer');
  });

  it('layer records start from the defaults; reset drops curves', () => {
    s().setActiveTab('t');
    s().setLayerParam('L1', 'brightness', 0.25);
    s().setLayerParam('L1', 'curves', { RGB: [{ x: 0, y: 0 }] });
    expect(s().perLayer.L1).toMatchObject({ brightness: 0.25, contrast: 0, grayscale: false, masks: [] });
    expect(s().byTab.t.perLayer.L1.brightness).toBe(0.25);
    s().resetLayerParams('L1');
    expect(s().perLayer.L1.curves).toBeUndefined();
    expect(s().perLayer.L1.brightness).toBe(0);
  });

  it('resetGlobalParams restores the groups and keeps the scope', () => {
    s().setGlobalParam('exposure', 2);
    s().setGlobalParam('levels', { ...DEFAULT_LEVELS, inBlack: 20 });
    s().setAdjustScope('below');
    s().resetGlobalParams();
    expect(s().global.exposure).toBe(0);
    expect(s().global.levels.inBlack).toBe(0);
    expect(s().global.adjustScope).toBe('below');
  });

  it('stores copies: later changes to the caller object do not leak in', () => {
    const levels = { ...DEFAULT_LEVELS };
    s().setGlobalParam('levels', levels);
    levels.inBlack = 99;
    expect(s().global.levels.inBlack).toBe(0);
  });

  it('keeps typed arrays out instead of turning them into objects keyed by index', () => {
    s().setLayerParam('L1', 'masks', [{ id: 'm', type: 'ai', runtimeAlpha: { data: new Uint8Array([1, 2, 3]), width: 3, height: 1 } }]);
    s().pushSnapshot();
    const mask = (s().perLayer.L1.masks as unknown as Record<string, unknown>[])[0];
    expect(mask.runtimeAlpha).toEqual({ width: 3, height: 1 });
    expect(JSON.stringify(s().serializeClean())).not.toContain('"0":1');
  });

  it('keeps each tab its own record', () => {
    s().setActiveTab('a');
    commitExposure(1);
    s().setActiveTab('b');
    expect(s().global.exposure).toBe(0);
    expect(s().history).toHaveLength(1);
    commitExposure(2);
    s().setActiveTab('a');
    expect(s().global.exposure).toBe(1);
    expect(s().history.map((e) => e.label)).toEqual(['Initial', 'Exposure 1.0 EV']);
    s().cleanupTab('a');
    expect(s().currentTabId).toBeNull();
    expect(s().byTab.a).toBeUndefined();
    expect(s().global.exposure).toBe(0);
  });
});

describe('loading and serialising', () => {
  const entry = (exposure: number, label: string) => ({ global: { exposure }, perLayer: {}, layerState: null, timestamp: '', label });

  it.each([
    ['an index beyond the history is clamped', { history: [entry(0, 'a'), entry(1, 'b'), entry(2, 'c')], index: 99 }, 2, 3],
    ['a missing index is the last entry', { history: [entry(0, 'a'), entry(1, 'b')] }, 1, 2],
    ['a fractional index is the last entry', { history: [entry(0, 'a'), entry(1, 'b')], index: 0.5 }, 1, 2],
    ['a missing history is one Initial entry', { global: { exposure: 1 } }, 0, 1],
    ['a malformed history is one Initial entry', { history: ['x', 3], index: 1 }, 0, 1],
    ['an empty history is one Initial entry', { history: [], index: 0 }, 0, 1],
  ])('replaceAll: %s', (_name, record, index, length) => {
    s().replaceAll({ byTab: { t1: record } }, 't1');
    expect(s().currentTabId).toBe('t1');
    expect(s().index).toBe(index);
    expect(s().history).toHaveLength(length);
    if (length === 1) expect(s().history[0].label).toBe('Initial');
    expect(s().global.levels).toEqual(DEFAULT_LEVELS);
  });

  it('replaceAll without byTab takes the data as the active tab, else the first tab', () => {
    s().replaceAll({ global: { exposure: 1.5 } }, 'solo');
    expect(Object.keys(s().byTab)).toEqual(['solo']);
    expect(s().global.exposure).toBe(1.5);
    s().replaceAll({ byTab: { x: { global: { exposure: 3 } }, y: {} } }, 'missing');
    expect(s().currentTabId).toBe('x');
    expect(s().global.exposure).toBe(3);
    s().replaceAll({ global: { exposure: 2 } }, null);
    expect(s().currentTabId).toBeNull();
    expect(s().global.exposure).toBe(2);
  });

  it('serializeClean removes every handle; serialize keeps them', () => {
    s().setActiveTab('a');
    s().attachLayerState({ index: 0, stackId: 'cs_a' });
    commitExposure(1);
    s().setActiveTab('b');
    s().attachLayerState({ index: 4 });
    const full = s().serialize();
    expect(full.version).toBe(2);
    expect(full.byTab.a.history[1].layerState).toEqual({ index: 0, stackId: 'cs_a' });
    const clean = s().serializeClean();
    const all: HistoryEntry[] = [...clean.history, ...Object.values(clean.byTab).flatMap((r) => r.history)];
    expect(all.length).toBe(4);
    for (const e of all) expect('layerState' in e).toBe(false);
    expect(clean.currentTabId).toBe('b');
    // the store itself keeps its handles
    expect(s().history[0].layerState).toEqual({ index: 4 });
  });

  it('the autosave form keeps compare only when it is well formed', () => {
    s().replaceAll(
      {
        byTab: {
          on: { compareEnabled: true, compareTargetIndex: 0 },
          off: { compareEnabled: 'yes', compareTargetIndex: 1.5 },
        },
      },
      'on',
    );
    const form = s().serializeForAutosave();
    expect(typeof form.savedAt).toBe('number');
    expect(form.currentTabId).toBe('on');
    expect([form.byTab.on.compareEnabled, form.byTab.on.compareTargetIndex]).toEqual([true, 0]);
    expect([form.byTab.off.compareEnabled, form.byTab.off.compareTargetIndex]).toEqual([false, null]);
  });

  it('restoreFromAutosave replaces the named tabs and reloads the current one', () => {
    s().setActiveTab('a');
    s().restoreFromAutosave({
      byTab: {
        a: { global: { exposure: 0.7 }, history: [entry(0, 'Initial'), entry(0.7, 'Exposure 0.7 EV')], index: 1, compareEnabled: true, compareTargetIndex: 0 },
        '': { global: { exposure: 9 } },
        b: { compareEnabled: 1, compareTargetIndex: 'x' },
      },
    });
    expect(Object.keys(s().byTab).sort()).toEqual(['a', 'b']);
    expect(s().global.exposure).toBe(0.7);
    expect(s().index).toBe(1);
    expect([s().compareEnabled, s().compareTargetIndex]).toEqual([true, 0]);
    expect([s().byTab.b.compareEnabled, s().byTab.b.compareTargetIndex]).toEqual([false, null]);
  });

  it('setCompareState keeps a target only while enabled', () => {
    s().setActiveTab('t');
    s().setCompareState({ enabled: true, index: 2 });
    expect([s().compareEnabled, s().compareTargetIndex, s().byTab.t.compareTargetIndex]).toEqual([true, 2, 2]);
    s().setCompareState({ enabled: true, index: -1 });
    expect(s().compareTargetIndex).toBeNull();
    s().setCompareState({ enabled: false, index: 2 });
    expect([s().compareEnabled, s().compareTargetIndex]).toEqual([false, null]);
  });
});

describe('canvas-history handles', () => {
  function historyWith(handles: (LayerStateHandle | null)[]) {
    s().setActiveTab('t');
    handles.forEach((h, i) => {
      if (i > 0) s().canvasSave(`e${i}`);
      s().attachLayerState(h);
    });
  }
  const handles = () => s().history.map((e) => e.layerState);

  it.each([
    ['entry ids are rebased and take the registered stack', [{ index: 5, entryId: 5, stackId: 'cs_1' }], 3, [{ index: 2, entryId: 2, stackId: 'cs_1' }]],
    ['an entry id that falls below zero becomes null', [{ index: 1, entryId: 1, stackId: 'cs_1' }], 3, [null]],
    ['another stack is left alone', [{ index: 5, entryId: 5, stackId: 'cs_old' }], 3, [{ index: 5, entryId: 5, stackId: 'cs_old' }]],
    ['a bare index drops by the overflow', [{ index: 4 }], 3, [{ index: 1 }]],
    ['a bare index below the overflow becomes null', [{ index: 2 }], 3, [null]],
  ])('after a prune: %s', (_name, before, overflow, after) => {
    store.getState().registerCanvasStack('t', 'cs_1', []);
    historyWith(before as LayerStateHandle[]);
    s().rebaseLayerStateHandlesAfterPrune({ tabId: 't', overflow });
    expect(handles()).toEqual(after);
    expect(s().byTab.t.history.map((e) => e.layerState)).toEqual(after);
    s().unregisterCanvasStack('t');
  });

  it('invalidation keeps only the excepted stack', () => {
    historyWith([{ index: 0, stackId: 'keep' }, { index: 1, stackId: 'old' }, { index: 2 }]);
    s().invalidateLayerStateHandles({ tabId: 't', exceptStackId: 'keep' });
    expect(handles()).toEqual([{ index: 0, stackId: 'keep' }, null, null]);
  });

  it('a stack id change moves the handles of the old stack', () => {
    historyWith([{ index: 0, stackId: 'old' }, { index: 1, stackId: 'other' }]);
    s().rebaseLayerStateStackIds({ tabId: 't', fromStackId: 'old', toStackId: 'new' });
    expect(handles()).toEqual([{ index: 0, stackId: 'new' }, { index: 1, stackId: 'other' }]);
  });

  it.each([
    ['no registered stack: any whole index', null, { index: 3 }, true],
    ['no registered stack: a fractional index', null, { index: 1.5 }, false],
    ['registered stack: the same id', 'cs_1', { index: 3, stackId: 'cs_1' }, true],
    ['registered stack: another id', 'cs_1', { index: 3, stackId: 'cs_2' }, false],
    ['registered stack: no id', 'cs_1', { index: 3 }, false],
    ['no handle', null, null, false],
  ])('validity: %s', (_name, stackId, handle, valid) => {
    const st = createParamStore().getState();
    if (stackId) st.registerCanvasStack('v', stackId, []);
    expect(isValidLayerStateHandle('v', handle)).toBe(valid);
    st.unregisterCanvasStack('v');
  });

  it('re-binding through the autosave moves records and reloads the current tab', () => {
    s().setActiveTab('t');
    s().setLayerParam('old', 'brightness', 0.4);
    setAutosaveRebinder(({ byTab, tabId }) => {
      const map = byTab[tabId].perLayer;
      map.fresh = map.old;
      delete map.old;
      return 1;
    });
    expect(s().rebindAutosaveLayerParams({ tabId: 't', objects: [{}] })).toBe(1);
    expect(Object.keys(s().perLayer)).toEqual(['fresh']);
    expect(s().perLayer.fresh.brightness).toBe(0.4);
  });
});

describe('closed-tab cache', () => {
  it('keeps the ten most recent records and hands each out once', () => {
    for (let i = 0; i < 12; i++) closedTabCache.put(`t${i}`, { ...s().serialize(), index: i });
    expect(closedTabCache.size()).toBe(10);
    expect(closedTabCache.take('t0')).toBeNull();
    expect(closedTabCache.take('t1')).toBeNull();
    expect(closedTabCache.take('t5')?.index).toBe(5);
    expect(closedTabCache.take('t5')).toBeNull();
  });
});
