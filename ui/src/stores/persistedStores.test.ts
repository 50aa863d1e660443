import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from './testStorage';
import { createSkinStore, migrateSkinState, weekdayPick } from './skinStore';
import { createWorkspaceStore } from './workspaceStore';
import { createRulerStore, PIXELS_PER_UNIT } from './rulerStore';

// 2024-05-05 is a Sunday; the following days run Monday to Saturday.
const day = (n: number) => new Date(2024, 4, 5 + n, 12, 0, 0);

function withStorage(initial: Record<string, string>) {
  const storage = memoryStorage(initial);
  vi.stubGlobal('localStorage', storage);
  return storage;
}
afterEach(() => vi.unstubAllGlobals());

describe('skins', () => {
  it('picks by weekday from Sunday', () => {
    expect([0, 1, 2, 3, 4, 5, 6].map((n) => weekdayPick(day(n)))).toEqual(['riso', 'carbon', 'riso', 'sumi', 'carbon', 'riso', 'sumi']);
  });

  it('a manual pick holds on later days until auto mode is chosen again', () => {
    withStorage({});
    let today = day(3);
    const store = createSkinStore(() => today);
    expect(store.getState()).toMatchObject({ skin: 'sumi', mode: 'auto' });
    store.getState().setSkin('carbon');
    for (const n of [4, 5, 6, 7]) {
      today = day(n);
      store.getState().syncAutoSkin();
      expect(store.getState().skin).toBe('carbon');
    }
    store.getState().setAutoMode();
    expect(store.getState()).toMatchObject({ skin: 'riso', mode: 'auto' });
    today = day(8);
    store.getState().syncAutoSkin();
    expect(store.getState().skin).toBe('carbon');
  });

  it.each([
    ['version 1 without a skin', { skin: undefined }, 1, { skin: 'riso', mode: 'auto' }],
    ['version 0 without a skin', {}, 0, { skin: 'riso', mode: 'auto' }],
    ['version 1 with a skin', { skin: 'sumi' }, 1, { skin: 'sumi', mode: 'manual' }],
    ['version 2 without a mode', { skin: 'riso' }, 2, { skin: 'riso', mode: 'manual' }],
    ['version 2 in auto mode', { skin: 'riso', mode: 'auto' }, 2, { skin: 'carbon', mode: 'auto' }],
    ['version 2 in manual mode', { skin: 'riso', mode: 'manual' }, 2, { skin: 'riso', mode: 'manual' }],
  ])('migrates %s', (_name, stored, version, expected) => {
    expect(migrateSkinState(stored, version, 'carbon')).toEqual(expected);
  });

  it('reads a version 1 state from storage and writes version 3 back', () => {
    const storage = withStorage({ 'qs:skin': JSON.stringify({ state: {}, version: 1 }) });
    const store = createSkinStore(() => day(1));
    expect(store.getState()).toMatchObject({ skin: 'riso', mode: 'auto' });
    store.getState().syncAutoSkin();
    expect(store.getState().skin).toBe('carbon');
    expect(JSON.parse(storage.getItem('qs:skin') as string)).toEqual({ state: { skin: 'carbon', mode: 'auto' }, version: 3 });
  });
});

describe('workspace store', () => {
  const seven = ['file.open', 'edit.undo', 'edit.redo', 'view.zoomIn', 'tool.crop', 'tool.brush', 'tool.text'];

  it.each([
    ['an unknown workspace reads as studio', { workspace: 'darkroom' }, { workspace: 'studio', pinned: [], recent: [] }],
    ['seven pinned ids keep the first six', { workspace: 'develop', pinned: seven }, { workspace: 'develop', pinned: seven.slice(0, 6) }],
    ['ids with spaces, duplicates and non-strings are dropped', { recent: ['tool crop', 'tool.crop', 'tool.crop', 7, 'x'.repeat(81)] }, { recent: ['tool.crop'] }],
  ])('%s', (_name, state, expected) => {
    withStorage({ 'qs:workspace:v1': JSON.stringify({ state, version: 0 }) });
    expect(createWorkspaceStore().getState()).toMatchObject(expected);
  });

  it('persists only workspace, pinned and recent; switching ends focus', () => {
    const storage = withStorage({});
    const store = createWorkspaceStore();
    store.getState().toggleFocus();
    store.getState().setWorkspace('nowhere');
    expect(store.getState()).toMatchObject({ workspace: 'studio', focus: true });
    store.getState().setWorkspace('retouch');
    expect(store.getState()).toMatchObject({ workspace: 'retouch', focus: false });
    expect(JSON.parse(storage.getItem('qs:workspace:v1') as string).state).toEqual({ workspace: 'retouch', pinned: [], recent: [] });
  });

  it('pins toggle and stop at six; recent commands move to the front', () => {
    withStorage({});
    const s = createWorkspaceStore();
    for (const id of seven) s.getState().togglePin(id);
    expect(s.getState().pinned).toEqual(seven.slice(0, 6));
    s.getState().togglePin('edit.undo');
    expect(s.getState().pinned).toEqual(['file.open', 'edit.redo', 'view.zoomIn', 'tool.crop', 'tool.brush']);
    for (const id of ['a', 'b', 'c', 'b']) s.getState().recordCommand(id);
    expect(s.getState().recent).toEqual(['b', 'c', 'a']);
  });

  it('storage failures are swallowed', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    });
    const s = createWorkspaceStore();
    s.getState().setWorkspace('design');
    expect(s.getState().workspace).toBe('design');
  });
});

describe('ruler store', () => {
  it('cycles px, cm, in; ignores unknown units; persists version 1', () => {
    const storage = withStorage({});
    const s = createRulerStore();
    expect([s.getState().visible, s.getState().unit]).toEqual([true, 'px']);
    s.getState().cycleUnit();
    s.getState().cycleUnit();
    expect(s.getState().unit).toBe('in');
    s.getState().cycleUnit();
    expect(s.getState().unit).toBe('px');
    s.getState().setUnit('mm');
    s.getState().toggleVisible();
    expect(JSON.parse(storage.getItem('qs:ruler') as string)).toEqual({ state: { visible: false, unit: 'px' }, version: 1 });
    expect(PIXELS_PER_UNIT.cm).toBeCloseTo(37.795, 3);
  });
});
