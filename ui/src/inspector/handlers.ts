// Every handler the inspector calls: the shell's inspector handlers plus the document
// operations (add layer, auto-enhance, open a file) and the looks.
import { inspectorHandlers } from '../shell/inspectorHandlers';
import { runDocumentOperation } from '../stores/integrations';
import { applyLookToEditor, gatherDevelopParams } from '../color/applyLook';
import type { Look } from '../color/lookFile';

export const handlers = {
  ...inspectorHandlers,
  onAddNewLayer: () => void runDocumentOperation('addLayerFromFile'),
  onAutoEnhance: () => runDocumentOperation('autoEnhance'),
  onOpenFile: (path: string) => void runDocumentOperation('openImageAsNewTab', path),
  onApplyLook: (look: Look) => applyLookToEditor(look),
  getCurrentLookParams: () => gatherDevelopParams(),
};

export type InspectorHandlers = typeof handlers;
