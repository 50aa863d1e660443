// The exit guard: once the page has declared it ready, every close request of the window comes
// here as show-exit-confirm; with unsaved work the exit dialog asks first.
import { create } from 'zustand';
import { getCurrentWindow, invoke, listen } from '../platform';
import { t } from '../i18n';
import { errorText } from '../stores/alert';
import { anyTabDirty } from '../stores/tabStore';
import { useShellStore } from '../stores/shellStore';
import { integrations, type SaveResult } from '../stores/integrations';
import { coversAllTabs } from './documentSave';

export interface ExitGuardState {
  busy: boolean;
  error: string | null;
}

export const useExitGuard = create<ExitGuardState>()(() => ({ busy: false, error: null }));

export const exitDeps = {
  destroyWindow: (): Promise<void> => getCurrentWindow().destroy(),
};

const dialogOpen = () => useShellStore.getState().dialogs.exitConfirm;

function destroy(): Promise<void> {
  return exitDeps.destroyWindow().catch((e) => {
    console.warn('close failed:', e);
    useExitGuard.setState({ busy: false, error: errorText(e) });
  });
}

export async function requestExit(): Promise<void> {
  if (useExitGuard.getState().busy) return;
  try {
    await integrations.documents.refreshActiveTabDirty?.();
  } catch (e) {
    console.warn('[exitGuard] refreshing the active tab failed:', e);
  }
  useExitGuard.setState({ error: null });
  if (anyTabDirty()) useShellStore.getState().openDialog('exitConfirm');
  else await destroy();
}

export async function saveAndQuit(): Promise<void> {
  if (useExitGuard.getState().busy) return;
  useExitGuard.setState({ busy: true, error: null });
  try {
    const save = integrations.documents.saveProject;
    const answer = (save ? await save() : undefined) as SaveResult | undefined;
    if (answer?.status === 'cancelled') return useExitGuard.setState({ busy: false });
    if (answer?.status !== 'saved') {
      const error = answer?.status === 'error' && answer.error ? answer.error : t('app.exitSaveIncomplete');
      return useExitGuard.setState({ busy: false, error });
    }
    if (!coversAllTabs(answer)) return useExitGuard.setState({ busy: false, error: t('app.exitNewEdits') });
    await destroy();
  } catch (e) {
    useExitGuard.setState({ busy: false, error: errorText(e) });
  }
}

export async function quitWithoutSaving(): Promise<void> {
  await destroy();
}

export function cancelExit(): void {
  if (useExitGuard.getState().busy) return;
  useShellStore.getState().closeDialog('exitConfirm');
  useExitGuard.setState({ error: null });
}

export const isExitDialogOpen = dialogOpen;

// Listens for show-exit-confirm and then declares the guard ready; answers the undo.
export function installExitGuard(): () => void {
  let alive = true;
  let unlisten: (() => void) | null = null;
  let readySent = false;
  listen('show-exit-confirm', () => void requestExit())
    .then((off) => {
      if (typeof off !== 'function') throw new Error('listen gave no unlisten function');
      if (!alive) return off();
      unlisten = off;
      readySent = true;
      return invoke('set_exit_guard_ready', { ready: true }).catch((e) => console.warn('Close guard readiness failed:', e));
    })
    .catch((e) => console.warn('Close listener failed:', e));
  return () => {
    alive = false;
    if (readySent) invoke('set_exit_guard_ready', { ready: false }).catch((e) => console.warn('Close guard readiness failed:', e));
    try {
      unlisten?.();
    } catch (e) {
      console.warn('Close unlisten failed:', e);
    }
  };
}
