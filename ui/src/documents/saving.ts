// Saving the canvas as a PNG, saving and loading projects, exporting the layered document as PSD.
import { dialog, invoke, readFile } from '../platform';
import { t } from '../i18n';
import { errorText, showAlert } from '../stores/alert';
import { withPathGrant } from '../gates/pathGrant';
import * as tabs from '../stores/tabStore';
import { getActiveTab, getTab, useTabStore, type TabRecord } from '../stores/tabStore';
import { useShellStore } from '../stores/shellStore';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import { dropArchives } from '../canvas/historyArchive';
import { getPaneCanvasApi } from '../shell/activeCanvas';
import { PANE_0 } from '../stores/tools';
import { documentSize } from '../shell/documentSize';
import type { SaveResult } from '../stores/integrations';
import { pyramidStore } from '../pyramid/pyramidStore';
import { writeReloadList } from '../autosave/reloadList';
import {
  awaitsImage,
  enterCanvas,
  fingerprint,
  leaveCanvas,
  refreshActiveDirty,
  replayParams,
  sameFingerprint,
  serializeDocument,
  tabCanvas,
  verifySaved,
  withoutDirtyTracking,
  bumpSequence,
  currentSequence,
} from '../tabs/tabActions';
import { collectPaintMasks } from './paintMasks';
import { checkDestination, normaliseProject, PROJECT_VERSION, tabsNeedingReload, toBase64, type ProjectFile } from './projectFile';
import { PROJECT_FILTERS } from './fileKinds';
import { askLoadDirty } from './LoadDirtyDialog';
import { session } from './session';

const openPaths = (): string[] => useTabStore.getState().tabs.map((x) => x.filePath).filter((p): p is string => typeof p === 'string' && p !== '');

function paneApis(): CanvasApi[] {
  const ids = useShellStore.getState().paneImageIds.map((_, i) => `__pane_${i}`);
  return ids.map((id) => getPaneCanvasApi(id)).filter((a): a is CanvasApi => !!a);
}

// The tab's current document: the live one for the active tab, else its snapshot. A tab still
// waiting for its image has none: it is written as its path alone and loads the file again.
function currentDocument(tab: TabRecord, activeDoc: unknown): unknown {
  if (awaitsImage(tab.tabId)) return null;
  return tab.tabId === useTabStore.getState().activeTabId ? activeDoc : tab.fabricSnapshot;
}

// The layer list still names objects that the canvas does not hold: the canvas lost the active
// tab's document (a remounted canvas starts empty), and writing it would save an emptier one.
function canvasLostDocument(api: CanvasApi | null): boolean {
  const rows = useLayersStore.getState().layers;
  if (!api || rows.length === 0) return false;
  const held = new Set<CanvasObject>();
  const walk = (list: CanvasObject[]) => {
    for (const o of list) {
      held.add(o);
      if (Array.isArray(o._objects)) walk(o._objects);
    }
  };
  walk(api.getObjects());
  return rows.some((r) => !held.has(r.object));
}

// ---- quick save ----

export async function quickSave(): Promise<SaveResult> {
  if (session.saving) return { status: 'busy' };
  session.saving = true;
  try {
    const tab = getActiveTab();
    const api = tabCanvas();
    const dataUrl = api?.getCanvasDataURL() ?? null;
    const written = serializeDocument(api);
    if (!tab || !dataUrl || !written) throw new Error(t('project.canvasNotReady'));
    if (canvasLostDocument(api)) throw new Error(t('project.documentLost', { name: tab.name }));
    refreshActiveDirty();
    const before = fingerprint(tab.tabId);
    const path = await dialog.save({ defaultPath: 'untitled.png', filters: [{ name: 'PNG Image', extensions: ['png'] }] });
    if (!path) return { status: 'cancelled' };
    const refusal = checkDestination(path, '.png', openPaths());
    if (refusal) throw new Error(refusal);
    const granted = await withPathGrant(path, (p) => invoke('export_image_file_command', { dataUrl, outputPath: p, openSourcePaths: openPaths() }).then(() => true), { write: true });
    if (!granted) return { status: 'cancelled' };
    const now = serializeDocument(tabCanvas());
    if (getTab(tab.tabId) && JSON.stringify(now) !== JSON.stringify(written)) tabs.markDirty(tab.tabId);
    // A flat PNG is not the layered document: it never clears the dirty flag.
    const after = getTab(tab.tabId);
    const clean = !!after && !after.dirty && sameFingerprint(before, fingerprint(tab.tabId));
    if (clean) tabs.setTabSnapshot(tab.tabId, written);
    return { status: 'saved', path, tabIds: [tab.tabId], clean };
  } catch (e) {
    console.warn('Save failed:', e);
    showAlert(t('project.saveFailed') + errorText(e));
    return { status: 'error', error: errorText(e) };
  } finally {
    session.saving = false;
  }
}

// ---- project save ----

export async function saveProject(): Promise<SaveResult> {
  if (session.saving) return { status: 'busy' };
  session.saving = true;
  try {
    refreshActiveDirty();
    const state = useTabStore.getState();
    const before = state.tabs.map((x) => fingerprint(x.tabId));
    const api = tabCanvas();
    const activeDoc = serializeDocument(api);
    const active = getActiveTab();
    for (const tab of state.tabs) {
      if (tab.dirty && !awaitsImage(tab.tabId) && !currentDocument(tab, activeDoc)) throw new Error(t('project.missingSnapshot', { name: tab.name }));
    }
    if (active && !awaitsImage(active.tabId) && !activeDoc) throw new Error(t('project.canvasNotReady'));
    if (active && !awaitsImage(active.tabId) && canvasLostDocument(api)) throw new Error(t('project.documentLost', { name: active.name }));
    const written = new Map<string, unknown>();
    const tabRecords = state.tabs.map((tab) => {
      const doc = currentDocument(tab, activeDoc) ?? null;
      written.set(tab.tabId, doc);
      return { ...tab, fabricSnapshot: doc, dirty: false };
    });
    const activePaneId = useShellStore.getState().layoutMode === 'single' ? PANE_0 : useShellStore.getState().activePaneId;
    const panes: Record<string, { canvas: unknown }> = {};
    useShellStore.getState().paneImageIds.forEach((_, i) => {
      const id = `__pane_${i}`;
      const pane = getPaneCanvasApi(id);
      if (!pane) return;
      const doc = pane === api ? activeDoc : serializeDocument(pane);
      if (doc) panes[id] = { canvas: doc };
    });
    let maskImages: Record<string, string> = {};
    try {
      maskImages = collectPaintMasks(paneApis());
    } catch (e) {
      console.warn('[T-147] project maskImages export failed:', e);
    }
    const project: ProjectFile = {
      version: PROJECT_VERSION,
      currentImagePath: active?.filePath ?? null,
      layoutMode: 'single',
      activePaneId,
      panes,
      paramStore: useParamStore.getState().serializeClean(),
      tabs: tabRecords,
      activeTabId: state.activeTabId,
      ...(Object.keys(maskImages).length > 0 ? { maskImages } : {}),
    };
    const base64Data = toBase64(JSON.stringify(project));
    const path = await dialog.save({ defaultPath: 'project.qsproj', filters: PROJECT_FILTERS });
    if (!path) return { status: 'cancelled' };
    const refusal = checkDestination(path, '.qsproj', openPaths());
    if (refusal) throw new Error(refusal);
    const answer = await withPathGrant(path, async (p) => ({ saved: await invoke<string>('save_project_file_command', { base64Data, outputPath: p, openSourcePaths: openPaths() }) }), { write: true });
    if (!answer) return { status: 'cancelled' };
    const { saved } = answer;
    const nowActive = serializeDocument(tabCanvas());
    for (const tab of useTabStore.getState().tabs) {
      if (!written.has(tab.tabId)) continue;
      if (JSON.stringify(currentDocument(tab, nowActive) ?? null) !== JSON.stringify(written.get(tab.tabId))) tabs.markDirty(tab.tabId);
    }
    const clean = verifySaved(before);
    for (const [tabId, doc] of written) {
      const tab = getTab(tabId);
      if (tab && !tab.dirty && doc) tabs.setTabSnapshot(tabId, doc);
    }
    return { status: 'saved', path: typeof saved === 'string' ? saved : path, tabIds: state.tabs.map((x) => x.tabId), clean };
  } catch (e) {
    console.warn('Save project failed:', e);
    showAlert(t('project.saveFailed') + errorText(e));
    return { status: 'error', error: errorText(e) };
  } finally {
    session.saving = false;
  }
}

// ---- project load ----

// The source files of the tabs that load their image again (the project holds no document for
// them) that are gone: such a tab stays empty. Only a path that does not resolve counts as gone;
// a file that cannot be parsed or is outside the granted folders is still there.
async function missingSourceFiles(list: TabRecord[]): Promise<string[]> {
  const reload = new Set(tabsNeedingReload(list));
  const paths = [...new Set(list.filter((x) => reload.has(x.tabId) && x.filePath).map((x) => x.filePath as string))];
  const gone = await Promise.all(
    paths.map((path) =>
      invoke('read_exif_command', { path }).then(
        () => false,
        (e) => /^path canonicalize failed/.test(errorText(e)),
      ),
    ),
  );
  return paths.filter((_, i) => gone[i]);
}

export async function loadProject(): Promise<void> {
  if (session.loadingProject) return;
  session.loadingProject = true;
  try {
    const chosen = await dialog.open({ filters: PROJECT_FILTERS, multiple: false });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    const bytes = await withPathGrant(path, readFile);
    if (!bytes) return;
    const project = normaliseProject(JSON.parse(new TextDecoder().decode(bytes)));

    refreshActiveDirty();
    const dirty = useTabStore.getState().tabs.filter((x) => x.dirty);
    if (dirty.length > 0) {
      const choice = await askLoadDirty(dirty.length, dirty.map((x) => x.name).join(', '));
      if (choice === 'cancel') return;
      if (choice === 'save') {
        const idsBefore = new Set(useTabStore.getState().tabs.map((x) => x.tabId));
        const result = await saveProject();
        if (result.status === 'cancelled') return;
        if (result.status !== 'saved') {
          showAlert(t('project.loadSaveNotCompleted') + (result.status === 'error' ? result.error : result.status));
          return;
        }
        const now = useTabStore.getState().tabs;
        if (!result.clean || now.some((x) => x.dirty || !idsBefore.has(x.tabId))) {
          showAlert(t('project.loadDirtyRaced'));
          return;
        }
      }
    }

    // The open tabs go: their documents, pyramids, PSD slots and archives.
    const api = tabCanvas();
    const old = useTabStore.getState().tabs;
    leaveCanvas(api, '[loadProject]');
    bumpSequence();
    for (const tab of old) {
      try {
        api?.clearPyramidImage(tab.imageId);
      } catch {
        // ignored
      }
      await pyramidStore.drop(tab.imageId);
      if (tab.kind === 'psd') await invoke('psd_drop_command', { imageId: tab.imageId }).catch(() => {});
      dropArchives(tab.tabId);
    }

    if (project.maskImages) {
      for (const pane of paneApis()) {
        try {
          pane.importPaintMaskPngs(project.maskImages);
        } catch (e) {
          console.warn('[T-147] project maskImages import failed:', e);
        }
      }
    }
    withoutDirtyTracking(() => {
      if (project.paramStore) useParamStore.getState().replaceAll(project.paramStore, project.activeTabId);
      useTabStore.setState({ tabs: project.tabs, activeTabId: project.activeTabId });
    });
    if (project.currentImagePath) session.currentImagePath = project.currentImagePath;
    writeReloadList(tabsNeedingReload(project.tabs));

    const active = project.activeTabId ? getTab(project.activeTabId) : null;
    if (active) enterCanvas(api, active);
    else api?.setDocumentOwner(null);
    const seq = currentSequence();
    const global = (project.paramStore?.global ?? {}) as Record<string, unknown>;
    const perLayer = (project.paramStore?.perLayer ?? {}) as Record<string, never>;
    let loaded = 0;
    for (const [paneId, doc] of project.panes) {
      const pane = getPaneCanvasApi(paneId);
      if (!pane) continue;
      loaded++;
      await new Promise<void>((resolve) =>
        pane.loadSerializedData(doc, () => {
          if (seq === currentSequence()) replayParams(pane, global, perLayer);
          resolve();
        }),
      );
    }
    if (loaded === 0 && api) {
      const snapshot = active?.fabricSnapshot;
      if (snapshot) await new Promise<void>((resolve) => api.loadSerializedData(snapshot, () => resolve()));
      else api.clearAll();
    }
    if (active) {
      useShellStore.getState().setPaneImageId(PANE_0, active.imageId);
      api?.setActiveImage(active.imageId);
    }
    const missing = await missingSourceFiles(project.tabs);
    if (missing.length > 0) showAlert(t('project.missingFiles', { files: missing.join('\n') }));
  } catch (e) {
    console.warn('Load project failed:', e);
    showAlert(t('project.loadFailed') + String(e));
  } finally {
    session.loadingProject = false;
  }
}

// ---- PSD export ----

interface PsdLayer {
  name: string;
  opacity: number;
  blendMode: string;
  bounds: { left: number; top: number; width: number; height: number };
  children: PsdLayer[] | null;
  pixels: number[] | null;
  hidden: boolean;
}

type FabricLike = CanvasObject & { render?(ctx: CanvasRenderingContext2D): void; group?: unknown };

function blendOf(o: CanvasObject): string {
  return o.globalCompositeOperation === 'multiply' || o.globalCompositeOperation === 'screen' ? o.globalCompositeOperation : 'normal';
}

function rasterize(o: FabricLike, w: number, h: number, origin: { left: number; top: number; scale: number }): number[] | null {
  if (o.visible === false) return null;
  try {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const ctx = c.getContext('2d')!;
    const s = origin.scale || 1;
    ctx.setTransform(1 / s, 0, 0, 1 / s, -origin.left / s, -origin.top / s);
    o.render?.(ctx);
    return Array.from(ctx.getImageData(0, 0, w, h).data);
  } catch (e) {
    console.warn('[T-146] rasterize failed:', e);
    return null;
  }
}

export function buildPsdLayers(objects: CanvasObject[], w: number, h: number, origin: { left: number; top: number; scale: number }): PsdLayer[] {
  const convert = (o: CanvasObject): PsdLayer => {
    const isGroup = o.type === 'group' && Array.isArray(o._objects);
    return {
      name: o.customName || (typeof o.name === 'string' && o.name) || (isGroup ? 'Group' : 'Layer'),
      opacity: typeof o.opacity === 'number' && Number.isFinite(o.opacity) ? o.opacity : 1,
      blendMode: blendOf(o),
      bounds: { left: 0, top: 0, width: w, height: h },
      children: isGroup ? o._objects!.map(convert) : null,
      pixels: isGroup ? null : rasterize(o as FabricLike, w, h, origin),
      hidden: o.visible === false,
    };
  };
  return objects.map(convert);
}

export async function exportPsd(): Promise<void> {
  try {
    const api = tabCanvas();
    const size = documentSize();
    const W = Math.max(1, Math.round(size.width));
    const H = Math.max(1, Math.round(size.height));
    const canvas = api?.getCanvas() as unknown as { skipOffscreen?: boolean; getObjects(): CanvasObject[] } | null;
    const all = canvas?.getObjects() ?? [];
    const page = all.find((o) => o._qsIsCanvasBackground);
    const ref = page ?? all.find((o) => o.type === 'image');
    const origin = { left: ref?.left ?? 0, top: ref?.top ?? 0, scale: page ? 1 : (ref?.scaleX ?? 1) };
    const user = api?.getObjects() ?? [];
    let layers: PsdLayer[];
    const skip = canvas?.skipOffscreen;
    if (canvas) canvas.skipOffscreen = false;
    try {
      layers = buildPsdLayers(user, W, H, origin);
    } finally {
      if (canvas) canvas.skipOffscreen = skip;
    }
    const path = await dialog.save({ defaultPath: 'untitled.psd', filters: [{ name: 'PSD', extensions: ['psd'] }] });
    if (!path) return;
    const refusal = checkDestination(path, '.psd', openPaths());
    if (refusal) throw new Error(refusal);
    await withPathGrant(path, (p) => invoke<string>('psd_save_command', { path: p, width: W, height: H, layers }), { write: true });
  } catch (e) {
    console.warn('[T-146] PSD save failed:', e);
    showAlert(t('psd.exportFailed') + errorText(e));
  }
}
