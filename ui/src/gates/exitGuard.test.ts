import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../platform/core';
import { FakeTransport } from '../platform/fakeTransport';
import { t } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { integrations, type SaveResult } from '../stores/integrations';
import { cancelExit, exitDeps, installExitGuard, quitWithoutSaving, requestExit, saveAndQuit, useExitGuard } from './exitGuard';
import { followDirtyFlag } from './dirtyFlag';
import { tab } from './testTabs';

const destroyOriginal = exitDeps.destroyWindow;
let destroyed: number;
const dialogOpen = () => useShellStore.getState().dialogs.exitConfirm;
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  destroyed = 0;
  exitDeps.destroyWindow = async () => {
    destroyed++;
  };
  useExitGuard.setState({ busy: false, error: null });
  useShellStore.getState().closeDialog('exitConfirm');
  useTabStore.setState({ tabs: [], activeTabId: null });
  integrations.documents = {};
});
afterEach(() => {
  exitDeps.destroyWindow = destroyOriginal;
  useTransport(null);
});

describe('request exit', () => {
  it('with nothing dirty destroys the window at once', async () => {
    useTabStore.setState({ tabs: [tab('a')] });
    await requestExit();
    expect(destroyed).toBe(1);
    expect(dialogOpen()).toBe(false);
  });

  it('refreshes the active tab first, then opens the dialog for a dirty tab', async () => {
    useTabStore.setState({ tabs: [tab('a')] });
    integrations.documents = { refreshActiveTabDirty: () => useTabStore.setState({ tabs: [tab('a', true)] }) };
    useExitGuard.setState({ error: 'old' });
    await requestExit();
    expect(destroyed).toBe(0);
    expect(dialogOpen()).toBe(true);
    expect(useExitGuard.getState().error).toBeNull();
  });

  it('is ignored while a save runs', async () => {
    useExitGuard.setState({ busy: true });
    await requestExit();
    expect(destroyed).toBe(0);
  });
});

describe('the exit dialog', () => {
  beforeEach(() => {
    useTabStore.setState({ tabs: [tab('a', true)] });
    useShellStore.getState().openDialog('exitConfirm');
  });

  // the save's answer (tabs after it) -> window destroyed, the dialog's error
  it.each([
    ['saved and clean', saved(['a']), [tab('a')], true, null],
    ['cancelled', { status: 'cancelled' }, [tab('a', true)], false, null],
    ['its own error', { status: 'error', error: 'disk full' }, [tab('a', true)], false, 'disk full'],
    ['busy', { status: 'busy' }, [tab('a', true)], false, t('app.exitSaveIncomplete')],
    ['no answer', undefined, [tab('a', true)], false, t('app.exitSaveIncomplete')],
    ['saved, not clean', saved(['a'], false), [tab('a')], false, t('app.exitNewEdits')],
    ['a new tab not saved', saved(['a']), [tab('a'), tab('b')], false, t('app.exitNewEdits')],
  ] as const)('save and quit: %s', async (_name, answer, after, gone, error) => {
    integrations.documents = {
      saveProject: async () => {
        useTabStore.setState({ tabs: [...after] });
        return answer as SaveResult;
      },
    };
    await saveAndQuit();
    expect(destroyed).toBe(gone ? 1 : 0);
    // once the window is going, the buttons stay disabled
    expect(useExitGuard.getState()).toEqual({ busy: gone, error });
    if (!gone) expect(dialogOpen()).toBe(true);
  });

  it('a thrown save keeps the dialog with its message; one save at a time', async () => {
    let fail!: (e: Error) => void;
    const saveProject = vi.fn(() => new Promise<SaveResult>((_r, j) => (fail = j)));
    integrations.documents = { saveProject };
    const first = saveAndQuit();
    expect(useExitGuard.getState().busy).toBe(true);
    await saveAndQuit();
    cancelExit();
    expect(dialogOpen()).toBe(true);
    expect(saveProject).toHaveBeenCalledOnce();
    fail(new Error('dialog broke'));
    await first;
    expect(useExitGuard.getState()).toEqual({ busy: false, error: 'dialog broke' });
  });

  it('quit without saving destroys; cancel closes and clears the error', async () => {
    useExitGuard.setState({ error: 'x' });
    cancelExit();
    expect(dialogOpen()).toBe(false);
    expect(useExitGuard.getState().error).toBeNull();
    await quitWithoutSaving();
    expect(destroyed).toBe(1);
  });
});

function saved(tabIds: string[], clean = true): SaveResult {
  return { status: 'saved', path: '/tmp/p.qsproj', tabIds, clean };
}

describe('the native side of the guard', () => {
  it('declares ready once the listener is in place, turns the event into a request, and withdraws on unmount', async () => {
    const fake = new FakeTransport();
    useTransport(fake);
    const off = installExitGuard();
    await tick();
    await tick();
    expect(fake.callsOf('plugin:event|listen')).toEqual([{ event: 'show-exit-confirm' }]);
    expect(fake.callsOf('set_exit_guard_ready')).toEqual([{ ready: true }]);
    useTabStore.setState({ tabs: [tab('a', true)] });
    fake.deliver('show-exit-confirm', null);
    await tick();
    expect(dialogOpen()).toBe(true);
    off();
    await tick();
    expect(fake.callsOf('set_exit_guard_ready')).toEqual([{ ready: true }, { ready: false }]);
    expect(fake.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('a failed listen declares nothing', async () => {
    const fake = new FakeTransport();
    fake.invoke = async (cmd: string) => {
      fake.calls.push({ cmd, args: {} });
      if (cmd === 'plugin:event|listen') throw 'no events';
      return null;
    };
    useTransport(fake);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const off = installExitGuard();
    await tick();
    off();
    expect(fake.callsOf('set_exit_guard_ready')).toEqual([]);
    expect(warn).toHaveBeenCalledWith('Close listener failed:', 'no events');
    warn.mockRestore();
  });

  it('the dirty flag is sent once at start, then on each change only', async () => {
    const fake = new FakeTransport();
    useTransport(fake);
    const off = followDirtyFlag();
    useTabStore.setState({ tabs: [tab('a')] });
    useTabStore.setState({ tabs: [tab('a', true)] });
    useTabStore.setState({ tabs: [tab('a', true), tab('b')] });
    useTabStore.setState({ tabs: [] });
    off();
    useTabStore.setState({ tabs: [tab('c', true)] });
    await tick();
    expect(fake.callsOf('set_dirty')).toEqual([{ dirty: false }, { dirty: true }, { dirty: false }]);
  });
});
