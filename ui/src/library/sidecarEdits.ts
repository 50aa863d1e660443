// Quick edits of one photo run one after another, in click order, so the sidecar ends with the
// last click. The view shows each click at once; only the answer to the newest edit of a path
// replaces what it shows (a failure then brings back the last value the disk confirmed).
import { updateSidecar, type SidecarMeta, type SidecarPatch } from './libraryApi';

export type EditOutcome =
  | { ok: true; meta: SidecarMeta; show: SidecarMeta | null }
  | { ok: false; error: unknown; show: SidecarMeta | null };

export function createSidecarEditor(update: (path: string, patch: SidecarPatch) => Promise<SidecarMeta> = updateSidecar) {
  const tails = new Map<string, Promise<unknown>>();
  const newest = new Map<string, number>();
  const confirmed = new Map<string, SidecarMeta>();
  let counter = 0;

  function edit(path: string, patch: SidecarPatch, shownBefore: SidecarMeta): Promise<EditOutcome> {
    const n = ++counter;
    newest.set(path, n);
    if (!tails.has(path)) confirmed.set(path, shownBefore);
    const run = (tails.get(path) ?? Promise.resolve()).then(() => update(path, patch));
    const tail = run.catch(() => undefined);
    tails.set(path, tail);
    void tail.then(() => {
      if (tails.get(path) === tail) tails.delete(path);
    });
    const isNewest = () => newest.get(path) === n;
    return run.then(
      (meta): EditOutcome => {
        confirmed.set(path, meta);
        return { ok: true, meta, show: isNewest() ? meta : null };
      },
      (error): EditOutcome => ({ ok: false, error, show: isNewest() ? (confirmed.get(path) ?? shownBefore) : null }),
    );
  }

  return { edit, busy: (path: string) => tails.has(path) };
}

export type SidecarEditor = ReturnType<typeof createSidecarEditor>;

// The value shown right after a click, before the native answer.
export function applyPatch(meta: SidecarMeta, patch: SidecarPatch): SidecarMeta {
  const next = { ...meta };
  if (patch.rating !== undefined) next.rating = patch.rating;
  if (patch.tags !== undefined) next.tags = [...patch.tags];
  if (patch.colorLabel !== undefined) next.colorLabel = patch.colorLabel === '' ? null : patch.colorLabel;
  if (patch.flag !== undefined) next.flag = patch.flag === '' ? null : patch.flag;
  return next;
}
