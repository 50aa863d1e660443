// Tabs whose image has to be loaded again ("qs:autosave:needsImageReload"): restored tabs and
// reopened tabs. The document opener loads into such a tab instead of only activating it.
import { readJson, writeJson } from '../stores/storage';

export const RELOAD_KEY = 'qs:autosave:needsImageReload';

export function readReloadList(): string[] {
  const v = readJson(RELOAD_KEY);
  return Array.isArray(v) ? v.filter((id): id is string => typeof id === 'string' && id !== '') : [];
}

export function writeReloadList(ids: string[]): void {
  writeJson(RELOAD_KEY, [...new Set(ids)]);
}

export function addToReloadList(...ids: string[]): void {
  writeReloadList([...readReloadList(), ...ids]);
}

export function removeFromReloadList(id: string): void {
  const list = readReloadList();
  if (list.includes(id)) writeReloadList(list.filter((x) => x !== id));
}

export const needsReload = (id: string): boolean => readReloadList().includes(id);
