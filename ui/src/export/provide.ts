// Mounts the export dialog and the batch export panel (loaded on first use) above the editor.
import { createElement, lazy, Suspense } from 'react';
import { provideOverlay } from '../stores/integrations';
import { useShellStore } from '../stores/shellStore';
import { ExportDialog } from './ExportDialog';

const LazyBatchPanel = lazy(() => import('./BatchExportPanel'));

function BatchExportOverlay() {
  const open = useShellStore((s) => s.dialogs.batchExport);
  if (!open) return null;
  return createElement(Suspense, { fallback: null }, createElement(LazyBatchPanel));
}

provideOverlay('export', ExportDialog);
provideOverlay('batchExport', BatchExportOverlay);

