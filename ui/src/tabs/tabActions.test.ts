import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../platform/core';
import { FakeTransport } from '../platform/fakeTransport';
import { memoryStorage } from '../stores/testStorage';
import { setAlertImpl } from '../stores/alert';
import * as tabs from '../stores/tabStore';
import { useTabStore } from '../stores/tabStore';
import { closedTabCache, useParamStore } from '../develop/paramStore';
import { beginSettling, closeTabInShell, endSettling, fingerprint, reopenTabInShell, trackDirty, verifySaved, withoutDirtyTracking } from './tabActions';
import { readReloadList } from '../autosave/reloadList';

let fake: FakeTransport;
let alerts: string[];
let stop: () => void;
beforeEach(() => {
  vi.stubGlobal('localStorage', memoryStorage());
  fake = new FakeTransport();
  useTransport(fake);
  alerts = [];
  setAlertImpl((t) => alerts.push(t));
  useTabStore.setState({ tabs: [], activeTabId: null, closedRecently: [] });
  useParamStore.getState().replaceAll({ byTab: {} }, null);
  closedTabCache.clear();
  stop = trackDirty();
});
afterEach(() => {
  stop();
  useTransport(null);
  vi.unstubAllGlobals();
});

const params = () => useParamStore.getState();
const dirty = (id: string) => tabs.getTab(id)?.dirty;

function openTwo() {
  tabs.addTab({ tabId: 'a', filePath: '/p/a.png' });
  params().setActiveTab('a');
  tabs.addTab({ tabId: 'b', filePath: '/p/b.png' });
  params().setActiveTab('b');
}

describe('dirty tracking', () => {
  it('switching between tabs does not make them dirty; an edit and a new history entry do', () => {
    openTwo();
    params().setActiveTab('a');
    params().setActiveTab('b');
    expect([dirty('a'), dirty('b')]).toEqual([false, false]);
    params().canvasSave('Canvas edit');
    expect(dirty('b')).toBe(true);
    params().setActiveTab('a');
    params().setGlobalParam('exposure', 0.5);
    expect(dirty('a')).toBe(true);
  });

  it('a tab opened again keeps settling until its own opening ends, whatever an earlier opening of it ends late', () => {
    openTwo();
    const first = beginSettling('b');
    const again = beginSettling('b');
    endSettling('b', first);
    params().canvasSave('Add image');
    expect(dirty('b')).toBe(false);
    endSettling('b', again);
    params().canvasSave('Canvas edit');
    expect(dirty('b')).toBe(true);
  });

  it('restoring parameters without tracking leaves tabs clean', () => {
    openTwo();
    withoutDirtyTracking(() => params().restoreFromAutosave({ byTab: { a: { global: { exposure: 2 } } } }));
    expect(dirty('a')).toBe(false);
  });

  it('save verification: unchanged tabs are saved, changed or newer ones stay dirty, gone ones make it unclean', () => {
    openTwo();
    params().setGlobalParam('exposure', 1);
    params().setActiveTab('a');
    params().setGlobalParam('exposure', 1);
    const before = [fingerprint('a'), fingerprint('b')];
    expect(verifySaved(before)).toBe(true);
    expect([dirty('a'), dirty('b')]).toEqual([false, false]);

    params().setGlobalParam('exposure', 2);
    const again = [fingerprint('a'), fingerprint('b')];
    params().setGlobalParam('exposure', 3);
    expect(verifySaved(again)).toBe(false);
    expect(dirty('a')).toBe(true);
    tabs.forceCloseTab('b');
    expect(verifySaved([fingerprint('a'), again[1]])).toBe(false);
  });
});

describe('the guarded close', () => {
  it.each([
    ['No keeps the tab', false, false, true],
    ['Yes closes it', true, false, false],
    ['Yes after an edit during the question keeps it', true, true, true],
  ])('%s', async (_name, yes, editMeanwhile, kept) => {
    openTwo();
    params().setGlobalParam('exposure', 1);
    fake.answers['plugin:dialog|message'] = () => {
      if (editMeanwhile) params().setGlobalParam('exposure', 2);
      return yes;
    };
    const closed = await closeTabInShell('b');
    expect(closed).toBe(!kept);
    expect(!!tabs.getTab('b')).toBe(kept);
    const asked = fake.callsOf('plugin:dialog|message')[0];
    expect(asked).toMatchObject({ title: 'Close', kind: 'warning', buttons: 'YesNo' });
    expect(asked.message).toContain('"b.png" has unsaved changes');
    expect(alerts).toEqual(editMeanwhile ? ['This document changed while confirming. Review it before closing again.'] : []);
  });

  it('a clean tab closes without a question; its parameters wait in the cache without history handles', async () => {
    openTwo();
    params().attachLayerState({ index: 0, stackId: 'cs_1' });
    expect(await closeTabInShell('b')).toBe(true);
    expect(fake.callsOf('plugin:dialog|message')).toEqual([]);
    const cached = closedTabCache.take('b');
    expect(cached?.history.every((e) => e.layerState === null)).toBe(true);
  });
});

describe('reopening', () => {
  it('a blank document closed last opens nothing and stays listed, even with an older closed photo', async () => {
    openTwo();
    tabs.addTab({ tabId: 'blank', filePath: null });
    await closeTabInShell('b');
    await closeTabInShell('blank');
    const opened: string[] = [];
    expect(await reopenTabInShell(async (p) => (opened.push(p), 'opened'))).toBe(false);
    expect(opened).toEqual([]);
    expect(useTabStore.getState().closedRecently.map((e) => e.tab.tabId)).toEqual(['blank', 'b']);
  });

  it('the newest photo comes back through the opener, waiting for its image', async () => {
    openTwo();
    await closeTabInShell('b');
    const opened: string[] = [];
    expect(await reopenTabInShell(async (p) => (opened.push(p), 'opened'))).toBe(true);
    expect(opened).toEqual(['/p/b.png']);
    expect(readReloadList()).toEqual(['b']);
    expect(useTabStore.getState().closedRecently).toEqual([]);
  });

  it('a failed opening removes the reopened tab and puts its entry back on top with its parameters', async () => {
    openTwo();
    params().setGlobalParam('exposure', 0.7);
    tabs.markSaved('b', tabs.getTab('b')!.revision);
    await closeTabInShell('b');
    expect(await reopenTabInShell(async () => 'failed')).toBe(false);
    expect(useTabStore.getState().tabs.map((x) => x.tabId)).toEqual(['a']);
    expect(useTabStore.getState().activeTabId).toBe('a');
    expect(useTabStore.getState().closedRecently.map((e) => e.tab.tabId)).toEqual(['b']);
    expect(readReloadList()).toEqual([]);
    expect(closedTabCache.take('b')?.global.exposure).toBe(0.7);
  });

  it('an entry whose file is open again only shows that tab, without reloading it', async () => {
    openTwo();
    await closeTabInShell('b');
    tabs.addTab({ tabId: 'b2', filePath: '/p/b.png' });
    tabs.activateTab('a');
    const opened: string[] = [];
    expect(await reopenTabInShell(async (p) => (opened.push(p), 'opened'))).toBe(true);
    expect(opened).toEqual([]);
    expect(useTabStore.getState().activeTabId).toBe('b2');
    expect(readReloadList()).toEqual([]);
  });
});

describe('new history entries', () => {
  it('appending after an undo, and at the 50-entry limit, make the tab dirty; undo of a clean tab does too, a handle update does not', () => {
    openTwo();
    for (let i = 0; i < 3; i++) params().canvasSave('Canvas edit');
    tabs.markSaved('b', tabs.getTab('b')!.revision);
    params().attachLayerState({ index: 3 });
    expect(dirty('b')).toBe(false);
    params().undo();
    params().undo();
    tabs.markSaved('b', tabs.getTab('b')!.revision);
    params().canvasSave('After undo');
    expect(dirty('b')).toBe(true);
    for (let i = 0; i < 55; i++) params().canvasSave('Canvas edit');
    tabs.markSaved('b', tabs.getTab('b')!.revision);
    params().canvasSave('At the limit');
    expect(params().history).toHaveLength(50);
    expect(dirty('b')).toBe(true);
  });
});
