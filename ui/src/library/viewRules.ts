// The browser's rules that need no screen: filtering, the tag chips, the EXIF form, toggles.
import type { ExifHit, ExifSearchOptions, FolderEntry } from './libraryApi';

export interface EntryFilters {
  tag: string | null;
  label: string | null;
  flag: string | null;
  exifHits: string[] | null;
}

export const NO_FILTERS: EntryFilters = { tag: null, label: null, flag: null, exifHits: null };

// EXIF hits, then tag, label and flag; the native order is kept.
export function filterEntries(entries: FolderEntry[], f: EntryFilters): FolderEntry[] {
  const hits = f.exifHits ? new Set(f.exifHits) : null;
  return entries.filter(
    (e) =>
      (!hits || hits.has(e.path)) &&
      (f.tag === null || e.sidecar.tags.includes(f.tag)) &&
      (f.label === null || e.sidecar.colorLabel === f.label) &&
      (f.flag === null || e.sidecar.flag === f.flag),
  );
}

const byBytes = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function distinctTags(entries: FolderEntry[]): string[] {
  const tags = new Set<string>();
  for (const e of entries) for (const tag of e.sidecar.tags) tags.add(tag);
  return [...tags].sort(byBytes);
}

// The batch tag field: split at commas, trimmed, blanks dropped.
export function parseTagText(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// Clicking the current value clears it.
export const nextRating = (current: number, clicked: number) => (current === clicked ? 0 : clicked);
export const nextChoice = (current: string | null, clicked: string) => (current === clicked ? '' : clicked);

export interface ExifForm {
  camera: string;
  lens: string;
  isoMin: string;
  isoMax: string;
  takenAfter: string;
  takenBefore: string;
}

export const EMPTY_EXIF_FORM: ExifForm = { camera: '', lens: '', isoMin: '', isoMax: '', takenAfter: '', takenBefore: '' };

// ISO fields accept digits only.
export const digitsOnly = (text: string) => text.replace(/\D+/g, '');

// Only the fields that hold something; text trimmed, ISO values as whole numbers.
export function exifSearchOptions(form: ExifForm): ExifSearchOptions {
  const out: ExifSearchOptions = {};
  for (const key of ['camera', 'lens', 'takenAfter', 'takenBefore'] as const) {
    const v = form[key].trim();
    if (v) out[key] = v;
  }
  for (const key of ['isoMin', 'isoMax'] as const) {
    const v = digitsOnly(form[key]);
    if (v) out[key] = parseInt(v, 10);
  }
  return out;
}

// Camera, lens, ISO and capture time of a hit, those present joined by " · ".
export function hitLine(hit: ExifHit): string {
  const parts = [hit.camera, hit.lens, hit.iso !== null && hit.iso !== undefined ? `ISO ${hit.iso}` : null, hit.takenAt].filter(
    (p): p is string => typeof p === 'string' && p !== '',
  );
  return parts.length ? parts.join(' · ') : '—';
}

// The CSV covers what is shown, narrowed to the selection when there is one.
export function csvPaths(filtered: FolderEntry[], selected: ReadonlySet<string>): string[] {
  const paths = filtered.map((e) => e.path);
  return selected.size ? paths.filter((p) => selected.has(p)) : paths;
}
