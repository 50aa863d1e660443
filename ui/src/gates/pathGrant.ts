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

// A file opening through `open`: a refusal by the scope check offers to allow the path's root
// and, once granted, tries once more. Declined: the alert, and null. When nothing was granted
// the refusal goes on to the caller as before.
export async function openWithPathGrant<T>(path: string, open: (path: string) => Promise<T>): Promise<T | null> {
  try {
    return await open(path);
  } catch (e) {
    if (!isScopeError(e)) throw e;
    const outcome = await runPathGrantFlow(path);
    if (outcome === 'granted') return open(path);
    if (outcome === 'declined') {
      showAlert(t('pathGrant.declined'));
      return null;
    }
    throw e;
  }
}
