// The library browser: the inspector's browse tab, loaded the first time it is shown. The editor
// stays on screen beside it, so an image opened from it lands in a new tab right there.
import { createElement, lazy, Suspense } from 'react';
import { provideView, runDocumentOperation } from '../stores/integrations';

const ContactSheet = lazy(() => import('./ContactSheet'));

function Browse({ onOpenFile }: { onOpenFile?(path: string): void }) {
  const open = onOpenFile ?? ((path: string) => void runDocumentOperation('openImageAsNewTab', path));
  return createElement(Suspense, { fallback: createElement('div', { className: 'qs-lib-loading' }, '…') }, createElement(ContactSheet, { onOpenFile: open }));
}

provideView('browse', Browse);
