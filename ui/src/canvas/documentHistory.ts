// The history of a canvas document: snapshots (at once or after a pause), and loading an entry
// back, one load at a time.
import type { CanvasDocumentProps } from './canvasApi';
import { CanvasHistory } from './canvasHistory';
import type { DevelopBridge, ImageObject } from './developBridge';
import type { DocumentInstance } from './documentInstance';
import { captureCompact, materialize } from './serialize';
import { useParamStore } from '../develop/paramStore';

type Json = Record<string, unknown>;

export const SNAPSHOT_DEBOUNCE_MS = 200;
export const AFTER_FRAME_MS = 40;

export interface HistoryParts {
  inst: DocumentInstance;
  props(): CanvasDocumentProps;
  bridge: DevelopBridge;
  reportObjects(): void;
  // The object model's part of replacing the document by a snapshot.
  releaseLiveLayers(): void;
  relockPageObjects(): void;
  initLoadedImages(tag: string, prepWarn: string, reloadWarn: string): Promise<void>[];
  loadJSON(json: Json): Promise<void>;
}

export function createDocumentHistory(host: HistoryParts) {
  const { inst, props, bridge, reportObjects, releaseLiveLayers, relockPageObjects, initLoadedImages, loadJSON } = host;
  const history = (): CanvasHistory => inst.history!;
  const historyHost = {
    canSnapshot: () => !!inst.canvas && !inst.history?.restoring && !inst.history?.suspended && !inst.jumpInFlight && !inst.comparing,
    capture: () => captureCompact(inst.canvas!, (o, b) => bridge.rebindPristine(o as unknown as ImageObject, b)),
    onUnifiedHistory: (s: Parameters<NonNullable<CanvasDocumentProps['onUnifiedHistory']>>[0]) => props().onUnifiedHistory?.(s),
    onHistoryChange: (u: boolean, r: boolean) => props().onHistoryChange?.(u, r),
    onParamCanvasSave: (label?: string) => props().onParamCanvasSave?.(label),
    onPruned: (tabId: string | null, overflow: number) => useParamStore.getState().rebaseLayerStateHandlesAfterPrune({ tabId, overflow }),
  };
  inst.history = new CanvasHistory(historyHost);

  const snapshotNow = () => {
    if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
    inst.snapshotTimer = null;
    void history().snapshot();
  };
  const scheduleSnapshot = () => {
    if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
    inst.snapshotTimer = setTimeout(() => {
      inst.snapshotTimer = null;
      void history().snapshot();
    }, SNAPSHOT_DEBOUNCE_MS);
  };

  // Loads snapshot `i` of the history (jumps and archive restores).
  async function loadSnapshot(i: number, warn: { materialize: string; prep: string; reload: string; settled: string }, onSettled?: () => void, callerFinishes = false): Promise<void> {
    const h = history();
    let urls: string[] = [];
    try {
      const m = await materialize(h.stack[i], h.bitmaps[i] ?? []);
      urls = m.urls;
      releaseLiveLayers();
      await loadJSON(m.json);
    } catch (e) {
      urls.forEach((u) => URL.revokeObjectURL(u));
      throw Object.assign(new Error(warn.materialize), { cause: e });
    }
    inst.placeholder = null;
    relockPageObjects();
    inst.canvas?.requestRenderAll();
    const jobs = initLoadedImages('historyJump', warn.prep, warn.reload);
    await Promise.allSettled(jobs);
    urls.forEach((u) => URL.revokeObjectURL(u));
    if (callerFinishes) return;
    h.restoring = false;
    reportObjects();
    props().onHistoryChange?.(h.canUndo(), h.canRedo());
    props().onUnifiedHistory?.(h.state());
    try {
      onSettled?.();
    } catch (e) {
      console.warn(warn.settled, e);
    }
  }

  // One history load at a time: a jump asked for while another loads replaces any jump still
  // waiting, and `restoring` stays set until the latest load ends.
  function jump(i: number, onSettled?: () => void): void {
    const h = history();
    if (inst.jumpInFlight) {
      const settled = [...(inst.queuedJump?.settled ?? [])];
      if (onSettled) settled.push(onSettled);
      inst.queuedJump = { index: i, settled };
      h.index = i;
      return;
    }
    const old = h.index;
    h.index = i;
    h.restoring = true;
    if (!h.stack[i]) {
      h.index = old;
      h.restoring = false;
      onSettled?.();
      return;
    }
    // A snapshot still running belongs to the document before the jump.
    h.generation++;
    if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
    inst.snapshotTimer = null;
    bridge.cancelBake();
    inst.jumpInFlight = true;
    const next = () => {
      inst.jumpInFlight = false;
      const q = inst.queuedJump;
      inst.queuedJump = null;
      if (q && q.index !== i) {
        h.index = i;
        jump(q.index, () => q.settled.forEach((f) => f()));
        return;
      }
      h.index = i;
      h.restoring = false;
      h.recordedRevision = h.pixelRevision;
      reportObjects();
      props().onHistoryChange?.(h.canUndo(), h.canRedo());
      props().onUnifiedHistory?.(h.state());
      for (const f of [onSettled, ...(q?.settled ?? [])]) {
        try {
          f?.();
        } catch (e) {
          console.warn('[T-131] jumpToHistory onSettled failed:', e);
        }
      }
    };
    loadSnapshot(i, {
      materialize: 'undo/redo materialize failed',
      prep: 'history jump prepareRenderCanvas failed:',
      reload: 'history jump WebGL reload failed:',
      settled: '[T-131] jumpToHistory onSettled failed:',
    }, undefined, true).then(next, (e) => {
      console.warn('undo/redo materialize failed', e);
      const q = inst.queuedJump;
      if (!q) {
        inst.jumpInFlight = false;
        h.index = old;
        h.restoring = false;
        onSettled?.();
        return;
      }
      next();
    });
  }

  // A snapshot once the frame after an input has been drawn: a retouch release shows its result
  // first; a press or any other snapshot before then takes it at once.
  const snapshotAfterFrame = () => {
    if (inst.snapshotTimer !== null) clearTimeout(inst.snapshotTimer);
    inst.snapshotTimer = setTimeout(() => {
      inst.snapshotTimer = null;
      void history().snapshot();
    }, AFTER_FRAME_MS);
  };

  return { snapshotNow, scheduleSnapshot, snapshotAfterFrame, loadSnapshot, jump };
}
