// The path-grant flow: when the native side refuses a path, offer to allow its root.
import { dialog, invoke } from '../platform';
import { t } from '../i18n';
import { showAlert } from '../stores/alert';

export type PathGrantOutcome = 'granted' | 'declined' | 'allowed';

const SCOPE_ERROR = /outside allowed scope|not allowed|forbidden|access denied/i;

// A refusal by the read or write scope check, by its message (or its text form without one).
export function isScopeError(e: unknown): boolean {
  const message = typeof e === 'object' && e !== null ? (e as { message?: unknown }).message : undefined;
  return SCOPE_ERROR.test(message ? String(message) : String(e));
}

export async function runPathGrantFlow(path: string): Promise<PathGrantOutcome> {
  let proposal: unknown;
  try {
    proposal = await invoke('prepare_path_grant_command', { rejectedPath: path });
  } catch {
    return 'allowed';
  }
  if (!Array.isArray(proposal) || proposal.length !== 2) return 'allowed';
  const [root, displayRoot] = proposal as [unknown, unknown];
  let yes: boolean;
  try {
    yes = await dialog.ask(t('pathGrant.message', { root: String(displayRoot) }), { title: t('pathGrant.title'), kind: 'info' });
  } catch (e) {
    console.warn('[pathGrant] dialog failed:', e);
    return 'allowed';
  }
  if (!yes) return 'declined';
  try {
    await invoke('grant_path_root_command', { root });
    return 'granted';
  } catch (e) {
    console.warn('[pathGrant] persist grant failed:', e);
    return 'allowed';
  }
}

// The folder a file is written into (a file that may not exist yet cannot be proposed itself).
export function folderOfPath(path: string): string {
  const cut = path.replace(/[\\/]+$/, '').search(/[\\/][^\\/]*$/);
  if (cut < 0) return path;
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

// A file operation on `path` from a file pick: a refusal by the scope check offers to allow the
// path's root (for a write, the root of its folder) and, once granted, runs once more. Declined:
// the alert, and null. When nothing was granted the refusal goes on to the caller as before.
export async function withPathGrant<T>(path: string, run: (path: string) => Promise<T>, { write = false } = {}): Promise<T | null> {
  try {
    return await run(path);
  } catch (e) {
    if (!isScopeError(e)) throw e;
    const outcome = await runPathGrantFlow(write ? folderOfPath(path) : path);
    if (outcome === 'granted') return run(path);
    if (outcome === 'declined') {
      showAlert(t(write ? 'pathGrant.declinedSave' : 'pathGrant.declined'));
      return null;
    }
    throw e;
  }
}
