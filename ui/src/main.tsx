import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './index.css';
import './shell/theme.css';
import './canvas/provide';
import './documents/provide';
import './inspector/provide';
import './library/provide';
import './gates/provide';
import './commands/provide';
import './export/provide';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// Browser tests ask for their handles through local storage; they are loaded as chunks of their
// own, which a release build leaves out altogether.
declare const __QS_TEST_HANDLE__: boolean;
if (__QS_TEST_HANDLE__) {
  try {
    if (localStorage.getItem('qs:testHandle:v1') === '1') {
      void import('./canvas/testHandle').then((m) => m.install());
      void import('./gates/testHandle').then((m) => m.install());
      void import('./export/testHandle').then((m) => m.install());
    }
  } catch {
    // no local storage: no handle
  }
}
