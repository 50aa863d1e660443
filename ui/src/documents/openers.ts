// Opening files into tabs and layers: standard images, RAW previews, PSD layers and large
// images as tile pyramids; blank documents; layers from files.
import { dialog, invoke, readFile } from '../platform';
import { t } from '../i18n';
import { errorText, showAlert } from '../stores/alert';
import * as tabs from '../stores/tabStore';
import { getActiveTab, getTab, useTabStore } from '../stores/tabStore';
import { addRecentFile } from '../stores/recentFiles';
import { useShellStore } from '../stores/shellStore';
import type { CanvasApi } from '../canvas/canvasApi';
import { getActiveCanvasApi, getPaneCanvasApi } from '../shell/activeCanvas';
import { PANE_0 } from '../stores/tools';
import { isScopeError, runPathGrantFlow, withPathGrant } from '../gates/pathGrant';
import { pyramidStore } from '../pyramid/pyramidStore';
import { needsReload, removeFromReloadList, addToReloadList } from '../autosave/reloadList';
import {
  ACTIVATE_TAB_EVENT,
  beginSettling,
  bumpSequence,
  clearCanvas,
  discardTab,
  endSettling,
  enterCanvas,
  inCanvasQueue,
  switchAskedAway,
  switchMark,
  leaveCanvas,
  replayParams,
  serializeDocument,
  settlingFor,
  withoutDirtyTracking,
  type OpenOutcome,
} from '../tabs/tabActions';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { recordOpenedDocument } from '../shell/historyActions';
import { ADD_LAYER_FILTERS, isRawPath, kindOfPath, OPEN_FILTERS, PYRAMID_THRESHOLD, PYRAMID_TILE_SIZE } from './fileKinds';
import { session } from './session';

export const CANVAS_WAIT_MS = 5000;
const CANVAS_POLL_MS = 50;
const NEW_TAB_SNAPSHOT_MS = 300;
const BLANK_SNAPSHOT_MS = 200;

const hasAddImage = (api: CanvasApi | null | undefined): api is CanvasApi => !!api && typeof api.addImage === 'function';

function findCanvas(paneId?: string): CanvasApi | null {
  if (paneId) return getPaneCanvasApi(paneId);
  const active = getActiveCanvasApi();
  if (hasAddImage(active)) return active;
  const pane0 = getPaneCanvasApi(PANE_0);
  if (hasAddImage(pane0)) return pane0;
  if (typeof window !== 'undefined' && hasAddImage(window.__QS_CANVAS_API__)) {
    console.warn('[waitForCanvas] refs stale, using window.__QS_CANVAS_API__ (read-only)');
    return window.__QS_CANVAS_API__;
  }
  return null;
}

export async function waitForCanvas(paneId?: string, ms = CANVAS_WAIT_MS): Promise<CanvasApi | null> {
  const end = Date.now() + ms;
  for (;;) {
    const api = findCanvas(paneId);
    if (hasAddImage(api)) return api;
    if (Date.now() >= end) {
      console.warn(`[waitForCanvas] timed out after ${ms}ms`);
      return null;
    }
    await new Promise((r) => setTimeout(r, CANVAS_POLL_MS));
  }
}

export const paneIndex = (paneId?: string): number => {
  const n = Number((paneId ?? '').replace('__pane_', ''));
  return paneId && Number.isInteger(n) && n >= 0 ? n : 0;
};

export function toBytes(v: unknown): Uint8Array {
  if (v instanceof Uint8Array) return v;
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return new Uint8Array(0);
}

function rgbaCanvas(rgba: Uint8Array, width: number, height: number): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  const ctx = c.getContext('2d')!;
  const img = ctx.createImageData(width, height);
  img.data.set(rgba.subarray(0, width * height * 4));
  ctx.putImageData(img, 0, 0);
  return c;
}

// The RAW file's preview as a PNG data URL (RGB expanded to opaque RGBA).
export async function rawPreviewDataUrl(path: string): Promise<string> {
  const answer = await invoke<[unknown, number, number]>('decode_raw_preview', { path });
  const rgb = toBytes(answer[0]);
  const width = Number(answer[1]);
  const height = Number(answer[2]);
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0, j = 0; i < width * height; i++, j += 3) {
    rgba[4 * i] = rgb[j];
    rgba[4 * i + 1] = rgb[j + 1];
    rgba[4 * i + 2] = rgb[j + 2];
    rgba[4 * i + 3] = 255;
  }
  return rgbaCanvas(rgba, width, height).toDataURL('image/png');
}

// A file's bytes decoded by the page as an image.
export async function decodeImageFile(path: string): Promise<HTMLImageElement> {
  const bytes = await readFile(path);
  const url = URL.createObjectURL(new Blob([bytes as BlobPart]));
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } catch {
    URL.revokeObjectURL(url);
    throw new Error('HTMLImageElement failed to decode');
  }
  return img;
}

export async function objectUrlOf(path: string): Promise<string> {
  const bytes = await readFile(path);
  return URL.createObjectURL(new Blob([bytes as BlobPart]));
}

class StaleOpening extends Error {}

function delay(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

function announceIcc(path: string): void {
  if (!/\.jpe?g$/i.test(path)) return;
  invoke<{ icc_bytes?: unknown; description?: unknown; source?: unknown }>('extract_icc_from_jpeg_bytes_command', { path })
    .then((a) => {
      const bytes = toBytes(a?.icc_bytes);
      if (bytes.length === 0) return;
      window.dispatchEvent(new CustomEvent('qs:auto-icc-detected', { detail: { bytes, description: a?.description, source: a?.source } }));
    })
    .catch((e) => console.warn('[ICC auto-detect] failed:', e));
}

async function loadPsd(api: CanvasApi, path: string, imageId: string, check: () => void): Promise<void> {
  const meta = await invoke<{ width: number; height: number; layerCount: number; layers: { layerKey: string; name: string; left: number; top: number; opacity: number; hidden: boolean; isGroup: boolean }[] }>(
    'psd_meta_command',
    { imageId, path },
  );
  check();
  let imported = 0;
  for (const layer of meta.layers ?? []) {
    if (layer.isGroup || layer.hidden) continue;
    let answer: [unknown, number, number];
    try {
      answer = await invoke<[unknown, number, number]>('psd_layer_pixels_command', { imageId, layerKey: layer.layerKey });
    } catch (e) {
      console.warn("[PSD] layer '" + layer.name + "' skipped:", e);
      check();
      continue;
    }
    check();
    const bytes = toBytes(answer[0]);
    const width = Number(answer[1]);
    const height = Number(answer[2]);
    if (bytes.length === 0 || !(width > 0) || !(height > 0)) continue;
    const added = await api.addImage(rgbaCanvas(bytes, width, height), { preserveSize: true });
    check();
    if (!added) throw new Error("PSD layer '" + layer.name + "' could not be added");
    added.set({ left: layer.left, top: layer.top });
    if (layer.opacity < 1) added.set('opacity', layer.opacity);
    added.setCoords?.();
    if (layer.name) added.set('customName', layer.name);
    imported++;
  }
  api.getCanvas()?.requestRenderAll();
  // The names came after the layers were listed.
  useLayersStore.getState().handleObjectsChange(api.getObjects());
  if (imported === 0) throw new Error('PSD parsed but contained no importable raster layer');
}

async function loadPyramid(api: CanvasApi, path: string, tabId: string, check: () => void): Promise<void> {
  // The image id comes from the tab record, not from the caller.
  const imageId = getTab(tabId)?.imageId ?? tabId;
  const meta = await pyramidStore.loadFromPath(path, imageId, PYRAMID_TILE_SIZE);
  check();
  const levels: unknown[] = [];
  try {
    for (let level = 0; level < meta.num_levels; level++) {
      levels.push(await invoke('get_level_meta_with_id_command', { imageId, level }));
      check();
    }
  } catch (e) {
    if (!(e instanceof StaleOpening)) await pyramidStore.drop(imageId);
    throw e;
  }
  api.clearPyramidImage(imageId);
  api.loadPyramidImageFor(imageId, { ...meta, levels });
  api.setActiveImage(imageId);
  tabs.setTabKind(tabId, 'pyramid');
}

async function loadKind(path: string, tabId: string, paneId: string | undefined, check: () => void): Promise<void> {
  const kind = kindOfPath(path);
  const imageId = getTab(tabId)?.imageId ?? tabId;
  if (kind === 'psd') {
    const api = await waitForCanvas(paneId);
    check();
    if (!api) throw new Error('Canvas ref not ready for PSD after 5s');
    await loadPsd(api, path, imageId, check);
    return;
  }
  if (kind === 'raw') {
    const url = await rawPreviewDataUrl(path);
    check();
    const api = await waitForCanvas(paneId);
    check();
    if (!api) throw new Error('Canvas ref not ready after 5s');
    const added = await api.addImage(url);
    check();
    if (!added) throw new Error('RAW preview decoded but Canvas.addImage returned null');
    return;
  }
  const img = await decodeImageFile(path);
  check();
  const api = await waitForCanvas(paneId);
  check();
  if (!api) throw new Error('Canvas ref not ready after 5s');
  if (img.naturalWidth > PYRAMID_THRESHOLD || img.naturalHeight > PYRAMID_THRESHOLD) {
    URL.revokeObjectURL(img.src);
    await loadPyramid(api, path, tabId, check);
    return;
  }
  const added = await api.addImage(img);
  check();
  if (!added) throw new Error('Image decoded but Canvas.addImage returned null');
}

// Drops what a failed or abandoned opening made; a tab that was new goes away without entering
// the recently-closed list, a reloaded one waits for its image again.
async function discardOpening(tabId: string, reload: boolean, kind: string): Promise<void> {
  if (reload) {
    const imageId = getTab(tabId)?.imageId ?? tabId;
    try {
      getPaneCanvasApi(PANE_0)?.clearPyramidImage(imageId);
    } catch {
      // ignored
    }
    await pyramidStore.drop(imageId);
    if (kind === 'psd') await invoke('psd_drop_command', { imageId }).catch(() => {});
    addToReloadList(tabId);
    return;
  }
  await discardTab(tabId, kind);
}

export function openImageAsNewTab(path: string, paneId?: string): Promise<boolean> {
  return inCanvasQueue(() => openImage(path, paneId)).then((o) => o === 'opened' || o === 'activated');
}

// The opening itself (callers outside the queue go through openImageAsNewTab).
export async function openImage(path: string, paneId?: string, retried = false): Promise<OpenOutcome> {
  if (typeof path !== 'string' || path === '') return 'failed';
  const since = switchMark();
  const existing = tabs.findTabByPath(path);
  let reload = false;
  if (existing) {
    if (needsReload(existing.tabId)) {
      removeFromReloadList(existing.tabId);
      reload = true;
    } else {
      window.dispatchEvent(new CustomEvent(ACTIVATE_TAB_EVENT, { detail: { tabId: existing.tabId } }));
      if (paneId) {
        useShellStore.getState().setActivePaneId(paneId);
        useShellStore.getState().setPaneImageId(paneId, existing.imageId);
      }
      return 'activated';
    }
  }

  const api = findCanvas(paneId);
  if (api && api.getDocumentOwner() !== existing?.tabId) {
    try {
      leaveCanvas(api, '[openImageAsNewTab]');
    } catch (e) {
      console.warn('[openImageAsNewTab] save previous snapshot failed:', e);
    }
  }
  bumpSequence();
  clearCanvas(api);

  let tabId: string;
  if (reload && existing) {
    tabId = existing.tabId;
    tabs.activateTab(tabId);
  } else {
    const answer = tabs.addTab({ filePath: path, kind: kindOfPath(path) });
    if (answer.kind === 'existing') {
      console.warn('[openImageAsNewTab] duplicate, activated existing');
      return 'activated';
    }
    tabId = answer.tabId;
  }
  const tab = getTab(tabId)!;
  const kind = tab.kind === 'pyramid' ? 'std' : tab.kind;
  enterCanvas(api, tab);
  const token = beginSettling(tabId);
  const check = () => {
    if (useTabStore.getState().activeTabId !== tabId || !getTab(tabId) || switchAskedAway(tabId, since)) throw new StaleOpening();
  };

  // Loading is not an edit: the canvas history takes no step for it, and the loaded document
  // becomes its first entry below.
  api?.setHistorySuspended(true);
  try {
    await loadKind(path, tabId, paneId, check);
  } catch (e) {
    api?.setHistorySuspended(false);
    endSettling(tabId, token);
    if (e instanceof StaleOpening) {
      await discardOpening(tabId, reload, kind);
      return 'stale';
    }
    console.warn('Open file failed:', e);
    await discardOpening(tabId, reload, kind);
    if (isScopeError(e) && !retried) {
      const outcome = await runPathGrantFlow(path);
      if (outcome === 'granted') return openImage(path, paneId, true);
      if (outcome === 'declined') {
        showAlert(t('pathGrant.declined'));
        return 'failed';
      }
    }
    if (retried) console.warn('Open file failed after grant:', e);
    showAlert(`${t('app.openFailed')}:\n${errorText(e)}`);
    return 'failed';
  }

  api?.setHistorySuspended(false);
  const paneApi = findCanvas(paneId) ?? api;
  if (reload && paneApi) {
    // The tab keeps its restored parameter history; only the canvas starts from its image.
    await paneApi.restartHistoryFromDocument?.();
    rebindReloaded(tabId, paneApi);
  } else if (useTabStore.getState().activeTabId === tabId) await recordOpenedDocument(paneApi);
  useShellStore.getState().setPaneImageId(paneId ?? PANE_0, getTab(tabId)?.imageId ?? tabId);
  setTimeout(() => {
    if (!settlingFor(tabId, token)) return;
    try {
      if (useTabStore.getState().activeTabId === tabId) {
        const doc = serializeDocument(paneApi);
        if (doc) tabs.setTabSnapshot(tabId, doc);
      }
    } catch (e) {
      console.warn('[openImageAsNewTab] save new snapshot failed:', e);
    }
    endSettling(tabId, token);
  }, NEW_TAB_SNAPSHOT_MS);
  announceIcc(path);
  session.currentImagePath = path;
  addRecentFile(path);
  return 'opened';
}

// The saved layer parameters of a restored or reopened tab move onto its new layers.
function rebindReloaded(tabId: string, api: CanvasApi): void {
  try {
    const objects = api.getObjects();
    withoutDirtyTracking(() => useParamStore.getState().rebindAutosaveLayerParams({ tabId, objects }));
    const s = useParamStore.getState();
    if (s.currentTabId === tabId) replayParams(api, s.global as never, s.perLayer);
  } catch (e) {
    console.warn('[T-121] autosave rebind failed:', e);
  }
}

export async function openFile(paneId?: string): Promise<boolean> {
  const chosen = await dialog.open({ filters: OPEN_FILTERS, multiple: false });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return false;
  return openImageAsNewTab(path, paneId);
}

export async function openInPane(paneId: string): Promise<boolean> {
  useShellStore.getState().setActivePaneId(paneId);
  return openFile(paneId);
}

export function createBlankDocument(spec: { width: number; height: number; name: string }): Promise<boolean> {
  return inCanvasQueue(() => createBlank(spec));
}

async function createBlank(spec: { width: number; height: number; name: string }): Promise<boolean> {
  const api = findCanvas();
  const active = getActiveTab();
  if (active) {
    try {
      leaveCanvas(api, '[createBlankTab-wrapped]');
    } catch (e) {
      console.warn('[createBlankTab-wrapped] save current snapshot failed:', e);
    }
  }
  bumpSequence();
  clearCanvas(api);
  const answer = tabs.addTab({ filePath: null, name: spec?.name || t('general.untitled'), kind: 'std' });
  if (answer.kind === 'existing') return false;
  const tabId = answer.tabId;
  enterCanvas(api, getTab(tabId)!);
  const token = beginSettling(tabId);
  try {
    const canvas = await waitForCanvas(undefined, CANVAS_WAIT_MS);
    if (!canvas) {
      console.warn('[createBlankTab] canvas ref not ready after 3s, tab created but blank page not shown');
      endSettling(tabId, token);
      return true;
    }
    if (typeof canvas.addBlankCanvasBackground !== 'function') throw new Error('Blank canvas background could not be created');
    const bg = canvas.addBlankCanvasBackground({ width: spec.width, height: spec.height, fill: '#ffffff' });
    if (!bg) throw new Error('Blank canvas background could not be created');
    await recordOpenedDocument(canvas);
    useShellStore.getState().setPaneImageId(PANE_0, tabId);
    setTimeout(() => {
      if (!settlingFor(tabId, token)) return;
      if (useTabStore.getState().activeTabId === tabId) {
        const doc = serializeDocument(canvas);
        if (doc) tabs.setTabSnapshot(tabId, doc);
      }
      endSettling(tabId, token);
    }, BLANK_SNAPSHOT_MS);
    return true;
  } catch (e) {
    endSettling(tabId, token);
    console.warn('Create blank tab failed:', e);
    showAlert(`${t('app.openFailed')}:\n${errorText(e)}`);
    await discardOpening(tabId, false, 'std');
    return false;
  }
}

// Puts the active tab back in charge of the stores (pane 0, parameter store, owner).
function reassertActiveTab(): string | null {
  const tab = getActiveTab();
  if (!tab) return null;
  enterCanvas(getPaneCanvasApi(PANE_0) ?? getActiveCanvasApi(), tab);
  return tab.tabId;
}

async function layerSource(path: string): Promise<string> {
  return isRawPath(path) ? rawPreviewDataUrl(path) : objectUrlOf(path);
}

export async function addLayerFromFile(): Promise<boolean> {
  if (!getActiveTab()) return openFile();
  const tabId = reassertActiveTab();
  try {
    const chosen = await dialog.open({ filters: ADD_LAYER_FILTERS, multiple: false });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return false;
    const src = await withPathGrant(path, layerSource);
    if (!src) return false;
    const api = await waitForCanvas();
    if (!api) {
      console.warn('[addLayer] canvas ref not ready after 5s, layer not added');
      return false;
    }
    if (useTabStore.getState().activeTabId !== tabId) return false;
    await api.addImage(src);
    const doc = serializeDocument(api);
    if (doc && tabId) tabs.setTabSnapshot(tabId, doc);
    return true;
  } catch (e) {
    console.warn('Add layer failed:', e);
    return false;
  }
}

// A dropped file: a new tab on an empty window (and for PSDs), else a new layer.
export async function dropFile(path: string): Promise<void> {
  if (!getActiveTab()) {
    await openImageAsNewTab(path);
    return;
  }
  try {
    const outcome = await runPathGrantFlow(path);
    if (outcome === 'declined') {
      showAlert(t('pathGrant.declined'));
      return;
    }
    const tabId = reassertActiveTab();
    if (kindOfPath(path) === 'psd') {
      await openImageAsNewTab(path);
      return;
    }
    const src = await layerSource(path);
    if (useTabStore.getState().activeTabId !== tabId) return;
    const api = await waitForCanvas();
    if (!api || useTabStore.getState().activeTabId !== tabId) return;
    await api.addImage(src);
    if (useTabStore.getState().activeTabId !== tabId) return;
    const doc = serializeDocument(api);
    if (doc && tabId) tabs.setTabSnapshot(tabId, doc);
  } catch (e) {
    console.warn('Drop layer failed:', e);
  }
}

export { delay };
