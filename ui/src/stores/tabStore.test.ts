import { beforeEach, describe, expect, it } from 'vitest';
import * as tabs from './tabStore';
import { useTabStore } from './tabStore';

const ids = () => useTabStore.getState().tabs.map((t) => t.tabId);
const active = () => useTabStore.getState().activeTabId;

beforeEach(() => useTabStore.setState({ tabs: [], activeTabId: null, closedRecently: [] }));

describe('path keys', () => {
  it.each([
    ['file:///home/u/a.jpg', '/home/u/a.jpg', true],
    ['C:\\Photos\\a.jpg', 'C:/Photos/a.jpg', true],
    // names differing only in case are different files here
    ['/home/u/A.JPG', '/home/u/a.jpg', false],
    ['', '', false],
    [null, null, false],
  ])('%s vs %s -> %s', (a, b, same) => {
    expect(tabs.samePath(a, b)).toBe(same);
  });
});

describe('adding tabs', () => {
  it('makes ids, names from paths and cuts names to 60 characters', () => {
    const a = tabs.addTab({ filePath: '/p/' + 'x'.repeat(70) + '.png' });
    const b = tabs.addTab({ filePath: null });
    expect(a.kind).toBe('new');
    expect(a.tabId).toMatch(/^tab_\d+_\d+$/);
    const [ta, tb] = useTabStore.getState().tabs;
    expect(Array.from(ta.name)).toHaveLength(60);
    expect(ta.imageId).toBe(ta.tabId);
    expect(tb.name).toBe('Untitled');
    expect(active()).toBe(b.tabId);
  });

  it('an open path activates its tab instead of adding one', () => {
    const a = tabs.addTab({ filePath: '/p/a.jpg' });
    tabs.addTab({ filePath: '/p/b.jpg' });
    expect(tabs.addTab({ filePath: 'file:///p/a.jpg' })).toEqual({ kind: 'existing', tabId: a.tabId });
    expect(active()).toBe(a.tabId);
    expect(ids()).toHaveLength(2);
  });
});

describe('closing', () => {
  it.each([
    // closing index -> the active tab afterwards, starting with the middle one active
    [1, 'c'],
    [2, 'b'],
    [0, 'b'],
  ])('closing index %i of three with the middle active', (index, expected) => {
    for (const n of ['a', 'b', 'c']) tabs.addTab({ tabId: n, filePath: `/p/${n}` });
    tabs.activateTab('b');
    tabs.forceCloseTab(['a', 'b', 'c'][index]);
    expect(active()).toBe(expected);
  });

  it('closing the last tab leaves none active; a dirty tab refuses an unforced close', () => {
    tabs.addTab({ tabId: 'a', filePath: '/p/a' });
    tabs.markDirty('a');
    expect(tabs.closeTab('a')).toBe(false);
    expect(tabs.closeTab('a', { force: true })).toBe(true);
    expect(active()).toBeNull();
  });

  it('keeps ten closed tabs, newest first, without snapshots', () => {
    for (let i = 0; i < 11; i++) {
      tabs.addTab({ tabId: `t${i}`, filePath: `/p/${i}` });
      tabs.setTabSnapshot(`t${i}`, { objects: [] });
      tabs.forceCloseTab(`t${i}`);
    }
    const closed = useTabStore.getState().closedRecently;
    expect(closed).toHaveLength(10);
    expect(closed[0].tab.tabId).toBe('t10');
    expect(closed[9].tab.tabId).toBe('t1');
    expect(closed.every((e) => e.tab.fabricSnapshot === null)).toBe(true);
  });

  it('a close without pushClosed leaves the recently closed list alone', () => {
    tabs.addTab({ tabId: 'a', filePath: '/p/a' });
    tabs.forceCloseTab('a', { pushClosed: false });
    expect(useTabStore.getState().closedRecently).toEqual([]);
  });
});

describe('reopening', () => {
  it('reopens the newest closed tab, clean; a blank document on top opens nothing and stays listed', () => {
    tabs.addTab({ tabId: 'photo', filePath: '/p/a.jpg' });
    tabs.markDirty('photo');
    tabs.addTab({ tabId: 'blank', filePath: null });
    tabs.forceCloseTab('blank');
    tabs.forceCloseTab('photo');
    expect(tabs.canReopen()).toBe(true);
    const back = tabs.reopenTab();
    expect(back).toMatchObject({ tabId: 'photo', dirty: false, fabricSnapshot: null });
    expect(useTabStore.getState().closedRecently.map((e) => e.tab.tabId)).toEqual(['blank']);
    expect(tabs.reopenTab()).toBeNull();
    expect(ids()).toEqual(['photo']);
    expect(useTabStore.getState().closedRecently.map((e) => e.tab.tabId)).toEqual(['blank']);
  });

  it('an entry whose file is open again activates that tab', () => {
    tabs.addTab({ tabId: 'a', filePath: '/p/a.jpg' });
    tabs.forceCloseTab('a');
    tabs.addTab({ tabId: 'again', filePath: '/p/a.jpg' });
    tabs.addTab({ tabId: 'other', filePath: '/p/b.jpg' });
    expect(tabs.reopenTab()?.tabId).toBe('again');
    expect(ids()).toEqual(['again', 'other']);
  });
});

describe('dirty state and revisions', () => {
  it('mark saved clears only for the matching revision', () => {
    tabs.addTab({ tabId: 'a', filePath: '/p/a' });
    tabs.markDirty('a');
    tabs.markDirty('a');
    tabs.markDirty('a');
    tabs.markDirty('a');
    expect(tabs.getTab('a')).toMatchObject({ dirty: true, revision: 4 });
    expect(tabs.markSaved('a', 3)).toBe(false);
    expect(tabs.getTab('a')?.dirty).toBe(true);
    expect(tabs.markSaved('a', 4)).toBe(true);
    expect(tabs.getTab('a')?.dirty).toBe(false);
  });
});

describe('reordering and the store versions of the bulk closes', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [0, 5, ['a', 'b', 'c']],
    [-1, 0, ['a', 'b', 'c']],
  ])('reorder %i -> %i', (from, to, order) => {
    for (const n of ['a', 'b', 'c']) tabs.addTab({ tabId: n, filePath: `/p/${n}` });
    tabs.reorderTab(from, to);
    expect(ids()).toEqual(order);
  });

  it('close others, to the right, all', () => {
    for (const n of ['a', 'b', 'c', 'd']) tabs.addTab({ tabId: n, filePath: `/p/${n}` });
    tabs.closeToRight('b');
    expect(ids()).toEqual(['a', 'b']);
    expect(active()).toBe('b');
    tabs.closeOthers('a');
    expect(ids()).toEqual(['a']);
    tabs.closeAll();
    expect([ids(), active()]).toEqual([[], null]);
  });
});
