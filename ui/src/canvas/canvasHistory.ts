// The snapshot history of one pane's document: compact documents with the bitmap lists they
// refer to, the current index, the stack id and owner, and the flags that keep asynchronous
// snapshots, loads and tab switches from tripping over each other.
import { releaseBitmap, releaseList, retainList } from './bitmapRefs';
import type { UnifiedHistoryState } from './canvasApi';

export const MAX_SNAPSHOTS = 60;

export type CompactDocument = Record<string, unknown>;
export type BitmapList = (ImageBitmap | null)[];

// What one capture of the document gives.
export interface Capture {
  doc: CompactDocument;
  // The snapshot's bitmap list, indexed by the images' __bmpIdx.
  bitmaps: BitmapList;
  // The bitmaps made for this capture (closed again if the snapshot is dropped).
  fresh: ImageBitmap[];
  // Called once the snapshot is kept: the images take their new bitmaps as pristine sources.
  keep(): void;
}

export interface HistoryHost {
  capture(): Promise<Capture | null>;
  // Whether a snapshot may be taken now (a canvas exists, not restoring, not suspended).
  canSnapshot(): boolean;
  onUnifiedHistory?(state: UnifiedHistoryState): void;
  onHistoryChange?(canUndo: boolean, canRedo: boolean): void;
  onParamCanvasSave?(label?: string): void;
  onPruned?(tabId: string | null, overflow: number): void;
}

export class CanvasHistory {
  stack: CompactDocument[] = [];
  bitmaps: BitmapList[] = [];
  index = 0;
  stackId: string | null = null;
  owner: string | null = null;
  generation = 0;
  pixelRevision = 0;
  recordedRevision = 0;
  restoring = false;
  suspended = false;
  saving = false;
  savePending = false;
  private nextLabel: string | undefined;

  constructor(private readonly host: HistoryHost) {}

  canUndo(): boolean {
    return this.index > 0;
  }
  canRedo(): boolean {
    return this.index < this.stack.length - 1;
  }

  setNextLabel(label: string): void {
    this.nextLabel = label;
  }

  // A fresh history of one snapshot (the document as it is now) without bitmaps.
  restart(doc: CompactDocument): void {
    this.generation++;
    this.releaseAll();
    this.stack = [doc];
    this.bitmaps = [[]];
    this.index = 0;
    this.recordedRevision = this.pixelRevision;
  }

  // A fresh history whose one entry is the document as it is now, with its pixels; snapshots
  // asked for meanwhile run after it (and are dropped when nothing changed).
  async restartFromCurrent(): Promise<boolean> {
    while (this.saving) await new Promise((r) => setTimeout(r, 10));
    if (!this.host.canSnapshot()) return false;
    this.saving = true;
    try {
      this.generation++;
      const cap = await this.host.capture();
      if (!cap) return false;
      this.releaseAll();
      retainList(cap.bitmaps);
      this.stack = [cap.doc];
      this.bitmaps = [cap.bitmaps];
      this.index = 0;
      this.recordedRevision = this.pixelRevision;
      try {
        cap.keep();
      } catch (e) {
        console.warn('[T-131] pristine bitmap rebind failed:', e);
      }
    } catch (e) {
      console.warn('history restart failed', e);
      return false;
    } finally {
      this.saving = false;
    }
    this.host.onHistoryChange?.(false, false);
    this.host.onUnifiedHistory?.(this.state());
    if (this.savePending) {
      this.savePending = false;
      await this.snapshot();
    }
    return true;
  }

  releaseAll(): void {
    for (const list of this.bitmaps) releaseList(list);
    this.bitmaps = [];
  }

  state(): UnifiedHistoryState {
    return {
      stack: this.stack.slice(),
      index: this.index,
      bitmaps: this.bitmaps.slice(),
      stackId: this.stackId,
      tabId: this.owner,
      entryId: this.index,
    };
  }

  async snapshot(): Promise<void> {
    if (!this.host.canSnapshot()) return;
    if (this.saving) {
      this.savePending = true;
      return;
    }
    this.saving = true;
    try {
      await this.snapshotOnce();
    } catch (e) {
      console.warn('saveSnapshot failed', e);
    } finally {
      this.saving = false;
    }
    if (this.savePending) {
      this.savePending = false;
      await this.snapshot();
    }
  }

  private async snapshotOnce(): Promise<void> {
    const generation = this.generation;
    this.host.onUnifiedHistory?.(this.state());
    const cap = await this.host.capture();
    if (!cap) return;
    const drop = () => cap.fresh.forEach((b) => releaseBitmap(b));
    if (generation !== this.generation) return drop();
    const text = JSON.stringify(cap.doc);
    if (this.pixelRevision === this.recordedRevision && this.stack[this.index] !== undefined && text === JSON.stringify(this.stack[this.index])) return drop();

    for (const list of this.bitmaps.splice(this.index + 1)) releaseList(list);
    this.stack.splice(this.index + 1);
    retainList(cap.bitmaps);
    this.stack.push(cap.doc);
    this.bitmaps.push(cap.bitmaps);
    this.index = this.stack.length - 1;
    this.recordedRevision = this.pixelRevision;

    if (this.stack.length > MAX_SNAPSHOTS) {
      const overflow = this.stack.length - MAX_SNAPSHOTS;
      this.stack.splice(0, overflow);
      for (const list of this.bitmaps.splice(0, overflow)) releaseList(list);
      this.index -= overflow;
      this.host.onPruned?.(this.owner, overflow);
    }

    try {
      cap.keep();
    } catch (e) {
      console.warn('[T-131] pristine bitmap rebind failed:', e);
    }
    this.host.onHistoryChange?.(this.canUndo(), this.canRedo());
    const label = this.nextLabel;
    this.nextLabel = undefined;
    try {
      this.host.onParamCanvasSave?.(label);
    } catch (e) {
      console.warn('[F01] canvasSave failed:', e);
    }
    this.host.onUnifiedHistory?.(this.state());
  }
}
