// The per-tab archive of canvas histories (one map for the page): a tab's document history is
// put here when the tab leaves its pane and taken back when it returns. The archive holds its
// bitmap lists' references; dropping an archive lets them go.
import type { CanvasHistoryArchive } from './canvasApi';
import { releaseList } from './bitmapRefs';

export const MAX_ARCHIVES_PER_TAB = 3;

const archives = new Map<string, CanvasHistoryArchive[]>();

function release(a: CanvasHistoryArchive): void {
  for (const list of a.bitmaps) releaseList(list as ImageBitmap[]);
}

export function appendArchive(tabId: string, archive: CanvasHistoryArchive): void {
  const list = archives.get(tabId) ?? [];
  list.push(archive);
  while (list.length > MAX_ARCHIVES_PER_TAB) release(list.shift()!);
  archives.set(tabId, list);
}

export function peekArchive(tabId: string): CanvasHistoryArchive | null {
  const list = archives.get(tabId);
  return list && list.length > 0 ? list[list.length - 1] : null;
}

// The caller takes over the archive's references.
export function takeArchive(tabId: string): CanvasHistoryArchive | null {
  const list = archives.get(tabId);
  const a = list?.pop() ?? null;
  if (list && list.length === 0) archives.delete(tabId);
  return a;
}

export function dropArchives(tabId: string): void {
  const list = archives.get(tabId);
  if (!list) return;
  archives.delete(tabId);
  for (const a of list) release(a);
}

export function hasArchive(tabId: string): boolean {
  return (archives.get(tabId)?.length ?? 0) > 0;
}
