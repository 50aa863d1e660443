// The batch export panel's state: rows, the LUT choice, the options, and one run at a time over
// the native export queue (plus the full-resolution chain for rows of the current large image).
import { create } from 'zustand';
import { invoke, listen, dialog, type UnlistenFn } from '../platform';
import { withPathGrant } from '../gates/pathGrant';
import { errorText } from '../stores/alert';
import { hasPyramid } from './fullResChain';
import { buildRenderRecipe, defaultExportOptions, type ExportOptions, type RenderRecipe } from './recipe';
import { folderOf, inFolder, pathKey, uniqueOutputs, withJpgExtension } from './outputNames';
import type { ExportPyramidResult } from './fullResChain';

export type LutChoice = string; // "off", "preset:<id>" or "custom"

export interface LutPreset {
  id: string;
  filename?: string;
  title: string;
  size: number;
  rgba8: number[];
}

export interface CustomLut {
  size: number;
  title: string;
  rgba8: number[];
}

export interface BatchRow {
  input: string;
  output: string;
  params: Readonly<Record<string, unknown>>;
  imageId?: string;
  exportFullRes?: boolean;
  useItemLut?: boolean;
  itemLut?: LutChoice;
  // The panel chose the output (Add Files), so it may choose another when that one is taken.
  proposedOutput?: boolean;
}

export interface RowProgress {
  status?: 'running' | 'ok' | 'failed';
  elapsedMs?: number;
  error?: string;
  outputPath?: string;
}

export interface Summary {
  total: number;
  succeeded: number;
  failed: number;
  elapsedMs: number;
  cancelled: boolean;
  processed: number;
  // Rows whose output the native job check refused; the job was not queued.
  refused?: number;
}

interface RunItem extends BatchRow {
  fullRes: boolean;
  recipe: RenderRecipe;
  options: ExportOptions;
}

interface Run {
  jobId: string;
  items: RunItem[];
  workerRows: number[];
  startedAt: number;
  fullOk: number;
  fullFailed: number;
  fullElapsed: number;
  cancelRequested: boolean;
  workerSubmitted: boolean;
  workerAccepted: boolean;
  cancelSent: boolean;
}

export interface ProgressEvent {
  type: string;
  job_id: string;
  index?: number;
  elapsed_ms?: number;
  error?: string;
  output_path?: string;
  succeeded?: number;
  failed?: number;
  total_elapsed_ms?: number;
  processed?: number;
}

export interface BatchState {
  rows: BatchRow[];
  progress: Record<number, RowProgress>;
  summary: Summary | null;
  error: string | null;
  running: boolean;
  listenerReady: boolean;
  options: ExportOptions;
  lutChoice: LutChoice;
  customLut: CustomLut | null;
  strength: number;
  presets: LutPreset[];
  lastItems: RunItem[];
}

const initial = (): BatchState => ({
  rows: [],
  progress: {},
  summary: null,
  error: null,
  running: false,
  listenerReady: false,
  options: defaultExportOptions(),
  lutChoice: 'off',
  customLut: null,
  strength: 1,
  presets: [],
  lastItems: [],
});

export const useBatchStore = create<BatchState>()(() => initial());

const set = (p: Partial<BatchState> | ((s: BatchState) => Partial<BatchState>)) => useBatchStore.setState(p);
const get = () => useBatchStore.getState();

let run: Run | null = null;
let unlisten: UnlistenFn | null = null;
let listening: Promise<void> | null = null;
let panelOpen = false;
let preparing = false;
// Keys of outputs the native job check refused: taken, even when no listing shows them.
const refusedOutputs = new Set<string>();

export function resetBatchStore(): void {
  run = null;
  unlisten = null;
  listening = null;
  panelOpen = false;
  preparing = false;
  refusedOutputs.clear();
  useBatchStore.setState(initial(), true);
}

function deepFreeze<T>(o: T): T {
  if (o && typeof o === 'object') {
    for (const v of Object.values(o)) deepFreeze(v);
    Object.freeze(o);
  }
  return o;
}
const frozenCopy = <T>(v: T): T => deepFreeze(JSON.parse(JSON.stringify(v ?? {})) as T);

const newJobId = () => `job-${crypto.randomUUID()}`;

// ---- LUT choices ----

export function lutFields(choice: LutChoice | undefined, s: BatchState = get()): { lut_size: number; lut_rgba8: number[]; lut_strength: number } {
  const none = { lut_size: 0, lut_rgba8: [], lut_strength: 0 };
  if (!choice || choice === 'off') return none;
  if (choice === 'custom') return s.customLut ? { lut_size: s.customLut.size, lut_rgba8: s.customLut.rgba8, lut_strength: s.strength } : none;
  if (choice.startsWith('preset:')) {
    const p = s.presets.find((x) => x.id === choice.slice('preset:'.length));
    return p ? { lut_size: p.size, lut_rgba8: p.rgba8, lut_strength: s.strength } : none;
  }
  return none;
}

export const PRESET_ICONS: Record<string, string> = {
  kodak_portra_400: '🌅',
  fuji_velvia_50: '🌄',
  ilford_hp5_bw: '⚫',
  cinematic_teal_orange: '🎬',
  vintage_70s_fade: '📷',
  identity: '🔘',
};
export const presetIcon = (id: string) => PRESET_ICONS[id] ?? '🎞️';

// ---- the listener ----

function onProgress(p: ProgressEvent): void {
  const r = run;
  if (!r || !r.workerSubmitted || !p || p.job_id !== r.jobId) return;
  const row = typeof p.index === 'number' ? r.workerRows[p.index] : undefined;
  const mark = (status: RowProgress) => {
    if (row === undefined) return;
    set((s) => ({ progress: { ...s.progress, [row]: status } }));
  };
  switch (p.type) {
    case 'item_started': {
      if (row === undefined) return;
      const cur = get().progress[row]?.status;
      if (cur !== 'ok' && cur !== 'failed') mark({ status: 'running' });
      return;
    }
    case 'item_done':
      mark({ status: 'ok', elapsedMs: p.elapsed_ms, outputPath: p.output_path });
      return;
    case 'item_failed':
      mark({ status: 'failed', error: p.error });
      return;
    case 'job_done':
      finish(r, { succeeded: r.fullOk + (p.succeeded ?? 0), failed: r.fullFailed + (p.failed ?? 0), elapsedMs: r.fullElapsed + (p.total_elapsed_ms ?? 0), cancelled: false });
      return;
    case 'job_cancelled':
      finish(r, { cancelled: true, processed: r.fullOk + r.fullFailed + (p.processed ?? 0) });
      return;
    default:
  }
}

export function ensureListener(): Promise<void> {
  if (listening) return listening;
  listening = (async () => {
    try {
      const u = await listen<ProgressEvent>('export-progress', (e) => onProgress(e.payload));
      if (typeof u !== 'function') throw new Error('Progress listener did not return an unlisten function');
      unlisten = u;
      set({ listenerReady: true });
    } catch (e) {
      console.warn('[BatchExportPanel] listen failed', e);
      listening = null;
      set({ listenerReady: false, error: errorText(e) });
    }
  })();
  return listening;
}

function releaseListener(): void {
  if (run || panelOpen) return;
  const u = unlisten;
  unlisten = null;
  listening = null;
  set({ listenerReady: false });
  try {
    u?.();
  } catch (e) {
    console.warn('[BatchExportPanel] unlisten failed', e);
  }
}

export async function openPanel(): Promise<void> {
  panelOpen = true;
  const listener = ensureListener();
  const presets = (async () => {
    try {
      const list = await invoke<LutPreset[]>('list_lut_presets');
      set({ presets: Array.isArray(list) ? list : [] });
    } catch (e) {
      console.warn('[BatchExportPanel] list_lut_presets failed', e);
    }
  })();
  const looks = (async () => {
    try {
      await invoke('list_look_presets');
    } catch (e) {
      console.warn('[BatchExportPanel] loadBuiltIn failed', e);
    }
  })();
  await Promise.all([listener, presets, looks]);
}

export function closePanel(): void {
  panelOpen = false;
  releaseListener();
}

// ---- rows ----

export async function addCurrentImage(path: string | null, params: Record<string, unknown>, full: { on: boolean; imageId: string }): Promise<void> {
  if (!path || run) return;
  const out = await dialog.save({ defaultPath: withJpgExtension(path), filters: [{ name: 'JPEG', extensions: ['jpg'] }] });
  if (!out || run) return;
  const row: BatchRow = { input: path, output: out, params: frozenCopy(params) };
  if (full.on) {
    row.imageId = full.imageId;
    row.exportFullRes = hasPyramid(full.imageId);
  }
  set((s) => ({ rows: [...s.rows, row] }));
}

// Keys of the photos that exist in `folders`, from the scope-checked folder listing. A folder
// that cannot be listed adds nothing: the native job check still refuses an existing output.
async function photosOnDisk(folders: string[]): Promise<Set<string>> {
  const keys = new Set<string>(refusedOutputs);
  const distinct = [...new Map(folders.filter(Boolean).map((f) => [pathKey(f), f])).values()];
  await Promise.all(
    distinct.map(async (folder) => {
      try {
        const entries = await invoke<{ fileName: string }[]>('list_folder_command', { folder, recursive: false });
        if (Array.isArray(entries)) for (const e of entries) keys.add(pathKey(inFolder(folder, e.fileName)));
      } catch (e) {
        console.warn('[BatchExportPanel] list_folder_command failed', folder, e);
      }
    }),
  );
  return keys;
}

export async function addFilePaths(paths: string[], params: Record<string, unknown>): Promise<void> {
  if (run || paths.length === 0) return;
  const fresh = paths.filter((p, i) => paths.findIndex((q) => pathKey(q) === pathKey(p)) === i);
  const onDisk = await photosOnDisk(fresh.map(folderOf));
  if (run) return;
  const rows = get().rows;
  const outputs = uniqueOutputs(fresh, [...rows.flatMap((r) => [r.input, r.output]), ...onDisk]);
  const frozen = frozenCopy(params);
  set({ rows: [...rows, ...fresh.map((input, i) => ({ input, output: outputs[i], params: frozen, proposedOutput: true }))] });
}

// The rows with a new proposed output for each one whose output now exists on disk or was
// refused; other rows are returned as they are.
async function withFreeOutputs<T extends BatchRow>(rows: T[]): Promise<T[]> {
  const proposed = rows.filter((r) => r.proposedOutput);
  if (proposed.length === 0) return rows;
  const onDisk = await photosOnDisk(proposed.map((r) => folderOf(r.output)));
  const taken = (r: T) => !!r.proposedOutput && onDisk.has(pathKey(r.output));
  if (!rows.some(taken)) return rows;
  const used = [...onDisk, ...rows.flatMap((r) => (taken(r) ? [r.input] : [r.input, r.output]))];
  return rows.map((r) => {
    if (!taken(r)) return r;
    const [output] = uniqueOutputs([r.input], used);
    used.push(output);
    return { ...r, output };
  });
}

export async function addFiles(params: Record<string, unknown>, labels: { raw: string; all: string }): Promise<void> {
  if (run) return;
  const chosen = await dialog.open({
    multiple: true,
    filters: [
      { name: labels.raw, extensions: ['cr2', 'cr3', 'nef', 'arw', 'dng', 'raf', 'orf', 'rw2'] },
      { name: labels.all, extensions: ['jpg', 'jpeg', 'png', 'tif', 'tiff', 'cr2', 'cr3', 'nef', 'arw', 'dng', 'raf'] },
    ],
  });
  if (!chosen) return;
  await addFilePaths(Array.isArray(chosen) ? chosen : [chosen], params);
}

export function removeRow(index: number): void {
  if (run) return;
  set((s) => {
    const progress: Record<number, RowProgress> = {};
    for (const [k, v] of Object.entries(s.progress)) {
      const i = Number(k);
      if (i < index) progress[i] = v;
      else if (i > index) progress[i - 1] = v;
    }
    return { rows: s.rows.filter((_, i) => i !== index), progress };
  });
}

export function clearRows(): void {
  if (run) return;
  set({ rows: [], progress: {} });
}

export function setRowLut(index: number, patch: { useItemLut?: boolean; itemLut?: LutChoice }): void {
  if (run) return;
  set((s) => ({ rows: s.rows.map((r, i) => (i === index ? { ...r, ...patch } : r)) }));
}

export function setOptions(options: ExportOptions): void {
  set({ options: JSON.parse(JSON.stringify(options)) });
}

export function setLutChoice(choice: LutChoice): void {
  set({ lutChoice: choice });
}

export function setStrength(v: number): void {
  set({ strength: Math.min(1, Math.max(0, v)) });
}

export async function loadCustomLut(filterName: string): Promise<void> {
  const path = await dialog.open({ filters: [{ name: filterName, extensions: ['cube', 'CUBE'] }] });
  if (!path || Array.isArray(path)) return;
  try {
    const lut = await withPathGrant(path, (p) => invoke<{ size: number; title?: string; rgba8: number[] }>('load_lut_file', { path: p }));
    if (!lut) return;
    const name = path.split(/[\\/]/).pop() ?? path;
    set({ customLut: { size: lut.size, title: lut.title || name, rgba8: lut.rgba8 }, lutChoice: 'custom', error: null });
  } catch (e) {
    set({ error: errorText(e) });
  }
}

export function removeCustomLut(): void {
  set((s) => ({ customLut: null, lutChoice: s.lutChoice === 'custom' ? 'off' : s.lutChoice }));
}

// ---- runs ----

function finish(r: Run, counts: { succeeded?: number; failed?: number; elapsedMs?: number; cancelled: boolean; processed?: number; refused?: number }): void {
  if (run !== r) return;
  run = null;
  set((s) => {
    const progress: Record<number, RowProgress> = {};
    for (const [k, v] of Object.entries(s.progress)) progress[Number(k)] = v.status === 'running' ? { ...v, status: undefined } : v;
    return {
      running: false,
      progress,
      summary: {
        total: r.items.length,
        elapsedMs: counts.elapsedMs ?? Date.now() - r.startedAt,
        succeeded: counts.succeeded ?? 0,
        failed: counts.failed ?? 0,
        cancelled: counts.cancelled,
        processed: counts.processed ?? (counts.succeeded ?? 0) + (counts.failed ?? 0),
        ...(counts.refused ? { refused: counts.refused } : {}),
      },
    };
  });
  releaseListener();
}

function buildItems(s: BatchState): RunItem[] {
  return s.rows.map((row) => {
    const choice = row.useItemLut ? row.itemLut : s.lutChoice;
    return deepFreeze({
      ...row,
      fullRes: !!row.exportFullRes && !!row.imageId && hasPyramid(row.imageId),
      recipe: buildRenderRecipe(row.params, lutFields(choice, s)),
      options: JSON.parse(JSON.stringify(s.options)) as ExportOptions,
    });
  });
}

// Files can appear between Add Files and Start, so the proposed outputs are checked again first.
export async function start(): Promise<void> {
  const s = get();
  if (run || preparing || s.rows.length === 0 || !s.listenerReady) return;
  // Rows already written by an earlier run are not written again: only the others run, and the
  // list keeps only them, as a retry does.
  const pending = pendingRows(s);
  if (pending.length === 0) return;
  preparing = true;
  try {
    const rows = await withFreeOutputs(pending);
    if (run || get().rows !== s.rows) return;
    if (rows !== s.rows) set({ rows });
  } finally {
    preparing = false;
  }
  await startItems(buildItems(get()));
}

// The rows that no earlier run has exported yet.
export function pendingRows(s: Pick<BatchState, 'rows' | 'progress'>): BatchRow[] {
  return s.rows.filter((_, i) => s.progress[i]?.status !== 'ok');
}

export async function retryFailed(): Promise<void> {
  const s = get();
  if (run || preparing || !s.summary || s.summary.cancelled || !s.listenerReady) return;
  const failed = s.lastItems.filter((_, i) => s.progress[i]?.status === 'failed');
  if (failed.length === 0) return;
  preparing = true;
  let items: RunItem[];
  try {
    items = (await withFreeOutputs(failed)).map((it) => (Object.isFrozen(it) ? it : deepFreeze(it)));
    if (run || get().summary !== s.summary) return;
  } finally {
    preparing = false;
  }
  set({ rows: items.map(({ fullRes: _f, recipe: _r, options: _o, ...row }) => row) });
  await startItems(items);
}

// The queue rows whose output the native refusal names (it ends with the output path), or none.
function refusedRows(text: string, items: RunItem[], rows: number[]): number[] {
  const key = pathKey(text);
  const exact = rows.filter((i) => key.endsWith(`: ${pathKey(items[i].output)}`));
  if (exact.length > 0) return exact;
  // The check names the resolved path; its file name still tells the row when no other row shares it.
  const named = rows.filter((i) => {
    const name = pathKey(items[i].output.split(/[\\/]/).pop() ?? '');
    return key.endsWith(`/${name}`) || key.endsWith(`\\${name}`);
  });
  return named.length === 1 ? named : [];
}

async function startItems(items: RunItem[]): Promise<void> {
  const r: Run = {
    jobId: newJobId(),
    items,
    workerRows: items.map((it, i) => (it.fullRes ? -1 : i)).filter((i) => i >= 0),
    startedAt: Date.now(),
    fullOk: 0,
    fullFailed: 0,
    fullElapsed: 0,
    cancelRequested: false,
    workerSubmitted: false,
    workerAccepted: false,
    cancelSent: false,
  };
  run = r;
  set({ running: true, progress: {}, summary: null, error: null, lastItems: items });
  const mark = (i: number, p: RowProgress) => set((st) => ({ progress: { ...st.progress, [i]: p } }));

  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (!it.fullRes) continue;
    if (run !== r || r.cancelRequested) break;
    mark(i, { status: 'running' });
    const t0 = Date.now();
    try {
      const res = await invoke<ExportPyramidResult>('export_pyramid_full_resolution_with_id_command', {
        imageId: it.imageId,
        outputPath: it.output,
        recipe: it.recipe,
        options: it.options,
        sourcePath: it.input,
      });
      const ms = typeof res?.elapsed_ms === 'number' ? res.elapsed_ms : Date.now() - t0;
      r.fullOk++;
      r.fullElapsed += ms;
      if (run === r) mark(i, { status: 'ok', elapsedMs: ms, outputPath: res?.output_path ?? it.output });
    } catch (e) {
      r.fullFailed++;
      r.fullElapsed += Date.now() - t0;
      if (run === r) mark(i, { status: 'failed', error: errorText(e) });
    }
  }
  if (run !== r) return;
  if (r.cancelRequested) {
    finish(r, { cancelled: true, processed: r.fullOk + r.fullFailed });
    return;
  }
  if (r.workerRows.length === 0) {
    finish(r, { succeeded: r.fullOk, failed: r.fullFailed, elapsedMs: r.fullElapsed, cancelled: false });
    return;
  }
  r.workerSubmitted = true;
  try {
    await invoke('submit_export_job', {
      job: {
        job_id: r.jobId,
        items: r.workerRows.map((i) => ({ input: items[i].input, output: items[i].output, params: items[i].recipe, options: items[i].options })),
      },
    });
    if (run !== r) return;
    r.workerAccepted = true;
    if (r.cancelRequested && !r.cancelSent) await sendCancel(r);
  } catch (e) {
    if (run !== r) return;
    const text = errorText(e);
    const progress = { ...get().progress };
    const refused = refusedRows(text, items, r.workerRows);
    if (refused.length > 0) {
      // One output refused: nothing was queued, the other rows keep their state for the next Start.
      for (const i of refused) {
        progress[i] = { status: 'failed', error: text };
        refusedOutputs.add(pathKey(items[i].output));
      }
      set({ progress });
      finish(r, { succeeded: r.fullOk, failed: r.fullFailed + refused.length, cancelled: false, refused: refused.length });
      return;
    }
    for (const i of r.workerRows) {
      const st = progress[i]?.status;
      if (st !== 'ok' && st !== 'failed') progress[i] = { status: 'failed', error: text };
    }
    const values = Object.values(progress);
    set({ error: text, progress });
    finish(r, { succeeded: values.filter((p) => p.status === 'ok').length, failed: values.filter((p) => p.status === 'failed').length, cancelled: false });
  }
}

async function sendCancel(r: Run): Promise<void> {
  r.cancelSent = true;
  try {
    await invoke('cancel_export_job', { jobId: r.jobId });
  } catch (e) {
    r.cancelSent = false;
    r.cancelRequested = false;
    set({ error: errorText(e) });
  }
}

export async function cancel(): Promise<void> {
  const r = run;
  if (!r) return;
  if (!r.cancelRequested) {
    r.cancelRequested = true;
    set({ error: null });
  }
  if (r.workerAccepted && !r.cancelSent) await sendCancel(r);
}

export const currentJobId = () => run?.jobId ?? null;
