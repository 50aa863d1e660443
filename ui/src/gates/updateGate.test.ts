import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTabStore } from '../stores/tabStore';
import { integrations, type SaveResult } from '../stores/integrations';
import type { DownloadEvent, Update } from '../platform/updater';
import { ensureDocumentsSaved, GATE_TEXT, verifyDocumentsClean } from './documentSave';
import { checkForUpdate, dismissUpdateError, gateDeps, INITIAL_GATE, installUpdate, progressPercent, UPDATE_CHECK_TIMEOUT_MS, UPDATE_TEXT, useUpdateGate } from './updateGate';
import { tab } from './testTabs';

const saved = (tabIds: string[], clean = true): SaveResult => ({ status: 'saved', path: '/tmp/a.qsproj', tabIds, clean });
const original = { ...gateDeps };

function fakeUpdate(events: DownloadEvent[] = [], onDone?: () => void): Update & { installs: number } {
  const u = {
    version: '1.0.19',
    notes: 'Faster',
    installs: 0,
    async downloadAndInstall(cb?: (e: DownloadEvent) => void) {
      u.installs++;
      for (const e of events) cb?.(e);
      onDone?.();
    },
  };
  return u as unknown as Update & { installs: number };
}

beforeEach(() => {
  useUpdateGate.setState({ ...INITIAL_GATE });
  useTabStore.setState({ tabs: [], activeTabId: null });
  integrations.documents = {};
  gateDeps.relaunch = vi.fn(async () => {});
});
afterEach(() => Object.assign(gateDeps, original));

describe('ensure documents saved', () => {
  it('with nothing dirty answers saved and clean without asking for a save', async () => {
    const saveProject = vi.fn(async () => saved(['a']));
    integrations.documents = { saveProject };
    useTabStore.setState({ tabs: [tab('a')] });
    expect(await ensureDocumentsSaved()).toEqual({ status: 'saved', path: null, tabIds: [], clean: true });
    expect(saveProject).not.toHaveBeenCalled();
  });

  // tabs after the save, the save's answer (or a throw) -> result
  it.each([
    ['every tab saved', [tab('a'), tab('b')], saved(['a', 'b']), saved(['a', 'b'])],
    ['cancelled', [tab('a', true)], { status: 'cancelled' }, { status: 'cancelled' }],
    ['its own error', [tab('a', true)], { status: 'error', error: 'disk full' }, { status: 'error', error: 'disk full' }],
    ['no usable result, still dirty', [tab('a', true)], undefined, { status: 'error', error: GATE_TEXT.noUsableResult }],
    ['no usable result, clean by now', [tab('a')], {}, { status: 'saved', path: null, tabIds: [], clean: true }],
    ['saved but not clean', [tab('a')], saved(['a'], false), { status: 'error', error: GATE_TEXT.changedDuringSave }],
    ['a tab left out of the save', [tab('a'), tab('b')], saved(['a']), { status: 'error', error: GATE_TEXT.changedDuringSave }],
    ['a tab dirty again', [tab('a', true)], saved(['a']), { status: 'error', error: GATE_TEXT.changedDuringSave }],
    ['a thrown error', [tab('a')], new Error('dialog broke'), { status: 'error', error: 'dialog broke' }],
  ] as const)('%s', async (_name, after, answer, expected) => {
    useTabStore.setState({ tabs: [tab('a', true)] });
    integrations.documents = {
      saveProject: async () => {
        useTabStore.setState({ tabs: [...after] });
        if (answer instanceof Error) throw answer;
        return answer as SaveResult;
      },
    };
    expect(await ensureDocumentsSaved()).toEqual(expected);
  });

  it('with a dirty tab and no save operation refuses; a second call while one runs is busy', async () => {
    useTabStore.setState({ tabs: [tab('a', true)] });
    expect(await ensureDocumentsSaved()).toEqual({ status: 'error', error: GATE_TEXT.noSaveHandler });
    let finish!: (r: SaveResult) => void;
    integrations.documents = { saveProject: () => new Promise<SaveResult>((r) => (finish = r)) };
    const first = ensureDocumentsSaved();
    expect(await ensureDocumentsSaved()).toEqual({ status: 'busy' });
    useTabStore.setState({ tabs: [tab('a')] });
    finish(saved(['a']));
    expect((await first).status).toBe('saved');
  });

  it('verify answers dirty while any tab is dirty', () => {
    useTabStore.setState({ tabs: [tab('a'), tab('b', true)] });
    expect(verifyDocumentsClean()).toEqual({ status: 'dirty' });
    useTabStore.setState({ tabs: [tab('a')] });
    expect(verifyDocumentsClean()).toEqual({ status: 'clean' });
  });
});

describe('the update check', () => {
  it('asks with the 15 s time-out and moves to available, idle or error', async () => {
    const u = fakeUpdate();
    const check = vi.fn(async () => u as Update | null);
    gateDeps.check = check;
    await checkForUpdate();
    expect(check).toHaveBeenCalledWith({ timeout: UPDATE_CHECK_TIMEOUT_MS });
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'available', update: u, downloaded: 0, total: 0 });
    gateDeps.check = async () => null;
    await checkForUpdate();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'idle', update: null });
    gateDeps.check = async () => {
      throw 'update check timed out';
    };
    await checkForUpdate();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'error', error: 'update check timed out' });
  });

  it('ignores the answer of an older check and skips checks while installing', async () => {
    let slow!: (u: Update | null) => void;
    gateDeps.check = () => new Promise((r) => (slow = r));
    const first = checkForUpdate();
    gateDeps.check = async () => null;
    await checkForUpdate();
    slow(fakeUpdate());
    await first;
    expect(useUpdateGate.getState().mode).toBe('idle');
    useUpdateGate.setState({ inFlight: true, mode: 'downloading' });
    await checkForUpdate();
    expect(useUpdateGate.getState().mode).toBe('downloading');
  });

  it('a closed failure notice stays closed until the next check fails again', async () => {
    gateDeps.check = async () => {
      throw 'no update public key is configured';
    };
    await checkForUpdate();
    dismissUpdateError();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'error', dismissed: true });
    await checkForUpdate();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'error', dismissed: false });
  });
});

describe('installing', () => {
  it('with no tabs installs, counts the progress and restarts', async () => {
    const u = fakeUpdate([{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }]);
    useUpdateGate.setState({ mode: 'available', update: u });
    const seen: number[] = [];
    const off = useUpdateGate.subscribe((s) => seen.push(progressPercent(s.downloaded, s.total)));
    await installUpdate();
    off();
    expect(u.installs).toBe(1);
    expect(seen).toContain(25);
    expect(gateDeps.relaunch).toHaveBeenCalledOnce();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'idle', update: null, inFlight: false });
  });

  it('"Finished" completes the count, also without a total', async () => {
    const u = fakeUpdate([{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 70 } }, { event: 'Finished' }]);
    useUpdateGate.setState({ mode: 'available', update: u });
    gateDeps.relaunch = vi.fn(async () => {
      expect(useUpdateGate.getState()).toMatchObject({ downloaded: 70, total: 0 });
    });
    await installUpdate();
    expect(gateDeps.relaunch).toHaveBeenCalledOnce();
  });

  // the save's answer -> the gate's message; nothing is installed
  it.each([
    [{ status: 'busy' }, UPDATE_TEXT.saveBusy],
    [{ status: 'cancelled' }, UPDATE_TEXT.saveCancelled],
    [{ status: 'error', error: 'disk full' }, 'disk full'],
    [{ status: 'error', error: '' }, UPDATE_TEXT.notSaved],
  ] as const)('a dirty tab and the save answering %o: "%s"', async (answer, message) => {
    useTabStore.setState({ tabs: [tab('a', true)] });
    const u = fakeUpdate();
    useUpdateGate.setState({ mode: 'available', update: u });
    integrations.documents = { saveProject: async () => answer as SaveResult };
    await installUpdate();
    expect(u.installs).toBe(0);
    expect(gateDeps.relaunch).not.toHaveBeenCalled();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'available', error: message, inFlight: false, update: u });
  });

  it('a dirty tab saved cleanly installs', async () => {
    useTabStore.setState({ tabs: [tab('a', true)] });
    const u = fakeUpdate();
    useUpdateGate.setState({ mode: 'available', update: u });
    integrations.documents = {
      saveProject: async () => {
        useTabStore.setState({ tabs: [tab('a')] });
        return saved(['a']);
      },
    };
    await installUpdate();
    expect(u.installs).toBe(1);
    expect(gateDeps.relaunch).toHaveBeenCalledOnce();
  });

  it('an edit during the download stops the restart', async () => {
    const u = fakeUpdate([], () => useTabStore.setState({ tabs: [tab('a', true)] }));
    useTabStore.setState({ tabs: [tab('a')] });
    useUpdateGate.setState({ mode: 'available', update: u });
    await installUpdate();
    expect(gateDeps.relaunch).not.toHaveBeenCalled();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'available', error: UPDATE_TEXT.relaunchAborted, inFlight: false });
  });

  it('a failing download or restart returns to the gate with its message, ready to retry', async () => {
    const u = fakeUpdate();
    u.downloadAndInstall = async () => {
      throw 'signature mismatch';
    };
    useUpdateGate.setState({ mode: 'available', update: u });
    await installUpdate();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'available', error: 'signature mismatch', inFlight: false });
    const v = fakeUpdate();
    useUpdateGate.setState({ update: v });
    gateDeps.relaunch = async () => {
      throw new Error('exec failed');
    };
    await installUpdate();
    expect(useUpdateGate.getState()).toMatchObject({ mode: 'available', error: 'exec failed', update: v, inFlight: false });
  });

  it('is ignored while one runs or without an update', async () => {
    const u = fakeUpdate();
    useUpdateGate.setState({ mode: 'downloading', update: u, inFlight: true });
    await installUpdate();
    useUpdateGate.setState({ mode: 'idle', update: null, inFlight: false });
    await installUpdate();
    expect(u.installs).toBe(0);
  });
});

describe('progress percent', () => {
  it.each([
    [0, 0, 0],
    [50, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [500, 200, 100],
  ])('%i of %i is %i %%', (d, t, p) => expect(progressPercent(d, t)).toBe(p));
});
