// The recently opened files ("qs:recentFiles", newest first, at most eight).
import { create } from 'zustand';
import { readJson, writeJson } from './storage';

export const RECENT_LIMIT = 8;
export const RECENT_KEY = 'qs:recentFiles';

export function readRecentFiles(): string[] {
  const v = readJson(RECENT_KEY);
  return Array.isArray(v) ? v.slice(0, RECENT_LIMIT).filter((p): p is string => typeof p === 'string') : [];
}

export const useRecentFilesStore = create<{ files: string[] }>()(() => ({ files: readRecentFiles() }));

function setFiles(files: string[]): void {
  const next = files.slice(0, RECENT_LIMIT);
  useRecentFilesStore.setState({ files: next });
  writeJson(RECENT_KEY, next);
}

export function addRecentFile(path: string): void {
  if (typeof path !== 'string' || path === '') return;
  setFiles([path, ...useRecentFilesStore.getState().files.filter((p) => p !== path)]);
}

export function clearRecentFiles(): void {
  setFiles([]);
}
