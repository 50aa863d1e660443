// The mandatory update gate: checks for an update at start and every 30 minutes; while one is
// pending the editor is locked until it is installed, and it never installs over unsaved work.
import { create } from 'zustand';
import { relaunch, transportKind, updater } from '../platform';
import type { DownloadEvent, Update } from '../platform/updater';
import { errorText } from '../stores/alert';
import { ensureDocumentsSaved, verifyDocumentsClean } from './documentSave';

export const UPDATE_CHECK_TIMEOUT_MS = 15_000;
export const UPDATE_RECHECK_MS = 1_800_000;

export type GateMode = 'checking' | 'idle' | 'available' | 'error' | 'downloading' | 'installed';

export const UPDATE_TEXT = {
  saveBusy: 'A save is already in progress — try again.',
  saveCancelled: 'Save cancelled — update not installed.',
  notSaved: 'Documents are not saved — update not installed.',
  relaunchAborted: 'Relaunch aborted — new unsaved edits were made during the download. Save or discard them, then retry the update.',
} as const;

export interface GateState {
  mode: GateMode;
  update: Update | null;
  downloaded: number;
  total: number;
  error: string | null;
  inFlight: boolean;
  // the user closed the notice of the last failed check
  dismissed: boolean;
}

export const INITIAL_GATE: GateState = { mode: 'checking', update: null, downloaded: 0, total: 0, error: null, inFlight: false, dismissed: false };

export const useUpdateGate = create<GateState>()(() => ({ ...INITIAL_GATE }));

// The overlay covers the editor in these modes.
export function gateLocks(mode: GateMode): boolean {
  return mode === 'available' || mode === 'downloading' || mode === 'installed';
}

export function progressPercent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.round((downloaded / total) * 100)));
}

// Seams for tests: the updater, the restart and whether there is a native side at all.
export const gateDeps = {
  check: (options: { timeout: number }) => updater.check(options),
  relaunch: () => relaunch(),
  hasBridge: () => transportKind() !== 'none',
};

let checkSeq = 0;

export async function checkForUpdate(): Promise<void> {
  if (useUpdateGate.getState().inFlight) return;
  const seq = ++checkSeq;
  useUpdateGate.setState({ mode: 'checking', dismissed: false });
  try {
    const update = await gateDeps.check({ timeout: UPDATE_CHECK_TIMEOUT_MS });
    if (seq !== checkSeq || useUpdateGate.getState().inFlight) return;
    if (update) useUpdateGate.setState({ mode: 'available', update, downloaded: 0, total: 0, error: null });
    else useUpdateGate.setState({ mode: 'idle', update: null, error: null });
  } catch (e) {
    if (seq !== checkSeq || useUpdateGate.getState().inFlight) return;
    useUpdateGate.setState({ mode: 'error', error: errorText(e) });
  }
}

// Hides the failed-check notice until the next check.
export function dismissUpdateError(): void {
  useUpdateGate.setState({ dismissed: true });
}

// Answers of checks started before this are ignored from now on.
export function dropPendingChecks(): void {
  checkSeq++;
}

function abort(message: string): void {
  useUpdateGate.setState({ mode: 'available', error: message, inFlight: false });
}

function onDownloadEvent(e: DownloadEvent): void {
  const s = useUpdateGate.getState();
  if (e.event === 'Started') useUpdateGate.setState({ total: e.data?.contentLength ?? 0, downloaded: 0 });
  else if (e.event === 'Progress') useUpdateGate.setState({ downloaded: s.downloaded + (e.data?.chunkLength ?? 0) });
  else if (e.event === 'Finished') useUpdateGate.setState({ mode: 'installed', downloaded: s.total > 0 ? s.total : s.downloaded });
}

export async function installUpdate(): Promise<void> {
  const { inFlight, update } = useUpdateGate.getState();
  if (inFlight || !update) return;
  useUpdateGate.setState({ mode: 'downloading', downloaded: 0, total: 0, error: null, inFlight: true });
  try {
    const saved = await ensureDocumentsSaved();
    if (saved.status === 'busy') return abort(UPDATE_TEXT.saveBusy);
    if (saved.status === 'cancelled') return abort(UPDATE_TEXT.saveCancelled);
    if (saved.status !== 'saved') return abort(saved.error || UPDATE_TEXT.notSaved);
    await update.downloadAndInstall(onDownloadEvent);
    if (verifyDocumentsClean().status === 'dirty') return abort(UPDATE_TEXT.relaunchAborted);
    useUpdateGate.setState({ mode: 'idle', update: null, inFlight: false });
    await gateDeps.relaunch();
  } catch (e) {
    // a failed restart leaves the update to retry
    useUpdateGate.setState({ update });
    abort(errorText(e));
  }
}
