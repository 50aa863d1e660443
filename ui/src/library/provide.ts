// The Browse workspace: the library browser, loaded the first time it is shown.
import { createElement, lazy, Suspense } from 'react';
import { provideView, runDocumentOperation } from '../stores/integrations';
import { switchWorkspace } from '../shell/WorkspaceBar';

const ContactSheet = lazy(() => import('./ContactSheet'));

// The editor is not on screen while browsing: show it, then open the photo as a new tab.
export function openInEditor(path: string): void {
  switchWorkspace('studio');
  void runDocumentOperation('openImageAsNewTab', path);
}

function Browse() {
  return createElement(Suspense, { fallback: createElement('div', { className: 'qs-lib-loading' }, '…') }, createElement(ContactSheet, { onOpenFile: openInEditor }));
}

provideView('browse', Browse);
