// The recently opened files ("qs:recentFiles", newest first, at most eight).
import { create } from 'zustand';
import { readJson } from './storage';

export const RECENT_LIMIT = 8;

export function readRecentFiles(): string[] {
  const v = readJson('qs:recentFiles');
  return Array.isArray(v) ? v.slice(0, RECENT_LIMIT).filter((p): p is string => typeof p === 'string') : [];
}

export const useRecentFilesStore = create<{ files: string[] }>()(() => ({ files: readRecentFiles() }));
