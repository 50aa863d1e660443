// What other parts of the editor hand the shell: the document operations, the pyramid store's
// queries, the exit guard and the canvas document component. Until one is there, the shell's
// entry points log that it is missing and do nothing.
import type { ComponentType, Ref } from 'react';
import type { CanvasApi, CanvasDocumentProps } from '../canvas/canvasApi';

// What every save operation answers; the exit guard and the update gate rely on it.
export type SaveResult =
  | { status: 'saved'; path: string | null; tabIds: string[]; clean: boolean }
  | { status: 'cancelled' }
  | { status: 'busy' }
  | { status: 'error'; error: string };

export interface DocumentOperations {
  openFile(paneId?: string): unknown;
  openInPane(paneId: string): unknown;
  openImageAsNewTab(path: string, paneId?: string): unknown;
  quickSave(): Promise<SaveResult>;
  saveProject(): Promise<SaveResult>;
  loadProject(): unknown;
  exportPsd(): unknown;
  createBlankDocument(spec: { width: number; height: number; name: string }): unknown;
  addLayerFromFile(): unknown;
  autoEnhance(): unknown;
  // Tabs
  reopenTab(): unknown;
  closeTab(tabId: string): unknown;
  activateTab(tabId: string): unknown;
  // compares the active tab's canvas with its snapshot and marks it dirty when they differ
  refreshActiveTabDirty(): unknown;
}

export interface PyramidQueries {
  hasMeta(imageId: string): boolean;
  originalSize(imageId: string): { width: number; height: number } | null;
  dropAll(): void;
}

// The LUT the user applies to the active image (the LUT panel gives it); exports carry it.
export interface LutQueries {
  activeLut(): { size: number; rgba8: ArrayLike<number>; strength: number } | null;
}

export interface ExitGuard {
  requestExit(): unknown;
}

// The command table: labels, disabled reasons and runners of pinned commands.
export interface CommandRunner {
  label(id: string): string | null;
  disabledReason(id: string): string | null;
  run(id: string): unknown;
}

export type CanvasDocumentComponent = ComponentType<CanvasDocumentProps & { ref?: Ref<CanvasApi> }>;

export interface Integrations {
  documents: Partial<DocumentOperations>;
  pyramids: PyramidQueries | null;
  exitGuard: ExitGuard | null;
  CanvasDocument: CanvasDocumentComponent | null;
  commands: CommandRunner | null;
  lut?: LutQueries | null;
}

export const integrations: Integrations = { documents: {}, pyramids: null, exitGuard: null, CanvasDocument: null, commands: null, lut: null };

export function provide(part: Partial<Integrations>): void {
  Object.assign(integrations, part);
}

// Places in the shell that other modules fill: the loading card (the start screen until one is
// given), the tab strip under the workspace bar, the inspector aside and the Browse workspace.
export type ViewSlot = 'loadingCard' | 'tabStrip' | 'inspector' | 'browse';
export type LoadingCardComponent = ComponentType<{ onReady: () => void; onFinished?: () => void; editorPainted?: boolean }>;

export const views: { loadingCard?: LoadingCardComponent; tabStrip?: ComponentType; inspector?: ComponentType; browse?: ComponentType } = {};

// Dialogs, gates and panels drawn above the editor, in the order they were provided.
export const overlays: { name: string; Component: ComponentType }[] = [];

export function provideView<S extends ViewSlot>(slot: S, Component: NonNullable<(typeof views)[S]>): void {
  (views as Record<ViewSlot, unknown>)[slot] = Component;
}

export function provideOverlay(name: string, Component: ComponentType): void {
  const at = overlays.findIndex((o) => o.name === name);
  if (at >= 0) overlays[at] = { name, Component };
  else overlays.push({ name, Component });
}

// Runs a document operation and hands back its answer (undefined when it is missing or failed);
// a failure is a console warning, never an unhandled rejection.
export function runDocumentOperation<K extends keyof DocumentOperations>(
  name: K,
  ...args: Parameters<DocumentOperations[K]>
): Promise<Awaited<ReturnType<DocumentOperations[K]>> | undefined> {
  const op = integrations.documents[name] as ((...a: unknown[]) => unknown) | undefined;
  if (!op) {
    console.warn(`[shell] ${name} is not available`);
    return Promise.resolve(undefined);
  }
  try {
    return Promise.resolve(op(...args) as Awaited<ReturnType<DocumentOperations[K]>>).catch((e) => {
      console.warn(`[shell] ${name} failed:`, e);
      return undefined;
    });
  } catch (e) {
    console.warn(`[shell] ${name} failed:`, e);
    return Promise.resolve(undefined);
  }
}
