// What other parts of the editor hand the shell: the document operations, the pyramid store's
// queries, the exit guard and the canvas document component. Until one is there, the shell's
// entry points log that it is missing and do nothing.
import type { ComponentType, Ref } from 'react';
import type { CanvasApi, CanvasDocumentProps } from '../canvas/canvasApi';

export interface DocumentOperations {
  openFile(paneId?: string): unknown;
  openInPane(paneId: string): unknown;
  openImageAsNewTab(path: string, paneId?: string): unknown;
  quickSave(): unknown;
  saveProject(): unknown;
  loadProject(): unknown;
  exportPsd(): unknown;
  createBlankDocument(spec: { width: number; height: number; name: string }): unknown;
  addLayerFromFile(): unknown;
}

export interface PyramidQueries {
  hasMeta(imageId: string): boolean;
  originalSize(imageId: string): { width: number; height: number } | null;
  dropAll(): void;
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
}

export const integrations: Integrations = { documents: {}, pyramids: null, exitGuard: null, CanvasDocument: null, commands: null };

export function provide(part: Partial<Integrations>): void {
  Object.assign(integrations, part);
}

// Runs a document operation; a failure is a console warning, never an unhandled rejection.
export function runDocumentOperation<K extends keyof DocumentOperations>(name: K, ...args: Parameters<DocumentOperations[K]>): void {
  const op = integrations.documents[name] as ((...a: unknown[]) => unknown) | undefined;
  if (!op) {
    console.warn(`[shell] ${name} is not available`);
    return;
  }
  try {
    Promise.resolve(op(...args)).catch((e) => console.warn(`[shell] ${name} failed:`, e));
  } catch (e) {
    console.warn(`[shell] ${name} failed:`, e);
  }
}
