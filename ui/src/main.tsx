import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StartScreen } from './shell/StartScreen';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StartScreen />
  </StrictMode>,
);

// Browser tests ask for their handle through local storage; it is loaded as its own chunk.
try {
  if (localStorage.getItem('qs:testHandle:v1') === '1') void import('./canvas/testHandle').then((m) => m.install());
} catch {
  // no local storage: no handle
}
