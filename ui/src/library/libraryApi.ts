// The native library commands as the browser calls them, and the records they answer.
import { invoke } from '../platform';

export const DAM_LABELS = ['red', 'yellow', 'green', 'blue', 'purple'] as const;
export type DamLabel = (typeof DAM_LABELS)[number];

export const LABEL_COLORS: Record<DamLabel, string> = {
  red: '#ef4444',
  yellow: '#eab308',
  green: '#22c55e',
  blue: '#3b82f6',
  purple: '#a855f7',
};

export const DAM_FLAGS = ['pick', 'reject'] as const;
export type DamFlag = (typeof DAM_FLAGS)[number];

export interface SidecarMeta {
  rating: number;
  tags: string[];
  colorLabel: string | null;
  flag: string | null;
  updatedAt: number;
}

export interface FolderEntry {
  path: string;
  fileName: string;
  sizeBytes: number;
  modifiedMs: number;
  isRaw: boolean;
  sidecar: SidecarMeta;
  thumbBase64: string | null;
  thumbMime: string | null;
}

export interface ExifHit {
  path: string;
  fileName: string;
  camera: string | null;
  lens: string | null;
  iso: number | null;
  aperture: number | null;
  shutter: string | null;
  focalLength: number | null;
  takenAt: string | null;
  width: number | null;
  height: number | null;
  sidecar: SidecarMeta;
}

export interface SubdirEntry {
  name: string;
  path: string;
}

export interface BatchSidecarResult {
  path: string;
  ok: boolean;
  error: string | null;
  meta: SidecarMeta | null;
}

export interface SidecarCsvReport {
  rowCount: number;
  csv: string;
  savedTo: string | null;
}

// One change of a sidecar; an absent field leaves the stored value as it is.
export interface SidecarPatch {
  rating?: number;
  tags?: string[];
  colorLabel?: string;
  flag?: string;
}

export interface ExifSearchOptions {
  recursive?: boolean;
  camera?: string;
  lens?: string;
  isoMin?: number;
  isoMax?: number;
  focalMin?: number;
  focalMax?: number;
  takenAfter?: string;
  takenBefore?: string;
}

const orNull = <T,>(v: T | undefined): T | null => (v === undefined ? null : v);

function patchArgs(patch: SidecarPatch) {
  return { rating: orNull(patch.rating), tags: orNull(patch.tags), colorLabel: orNull(patch.colorLabel), flag: orNull(patch.flag) };
}

export function listFolder(folder: string, recursive = false): Promise<FolderEntry[]> {
  return invoke<FolderEntry[]>('list_folder_command', { folder, recursive });
}

export async function readThumbnail(path: string): Promise<{ b64: string; mime: string } | null> {
  const reply = await invoke<unknown>('read_thumbnail_command', { path });
  if (!Array.isArray(reply) || reply.length !== 2) return null;
  const [b64, mime] = reply as unknown[];
  return typeof b64 === 'string' && typeof mime === 'string' ? { b64, mime } : null;
}

export function updateSidecar(path: string, patch: SidecarPatch): Promise<SidecarMeta> {
  return invoke<SidecarMeta>('update_sidecar_command', { path, ...patchArgs(patch) });
}

export function batchUpdateSidecar(updates: ({ path: string } & SidecarPatch)[]): Promise<BatchSidecarResult[]> {
  return invoke<BatchSidecarResult[]>('batch_update_sidecar_command', {
    updates: updates.map((u) => ({ path: u.path, ...patchArgs(u) })),
  });
}

export function listFolderTags(folder: string, recursive = false): Promise<string[]> {
  return invoke<string[]>('list_folder_tags_command', { folder, recursive });
}

export function listSubdirectories(folder: string): Promise<SubdirEntry[]> {
  return invoke<SubdirEntry[]>('list_subdirectories_command', { folder });
}

export function searchExif(folder: string, options: ExifSearchOptions = {}): Promise<ExifHit[]> {
  return invoke<ExifHit[]>('search_exif_command', {
    folder,
    recursive: options.recursive ?? true,
    camera: orNull(options.camera),
    lens: orNull(options.lens),
    isoMin: orNull(options.isoMin),
    isoMax: orNull(options.isoMax),
    focalMin: orNull(options.focalMin),
    focalMax: orNull(options.focalMax),
    takenAfter: orNull(options.takenAfter),
    takenBefore: orNull(options.takenBefore),
  });
}

export function exportSidecarCsv(folder: string, recursive = false, saveTo: string | null = null, paths: string[] | null = null): Promise<SidecarCsvReport> {
  return invoke<SidecarCsvReport>('export_sidecar_csv_command', { folder, recursive, saveTo, paths });
}
