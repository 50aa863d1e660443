// The web editor.
import { ErrorBoundary } from './shell/ErrorBoundary';
import { useShellLifecycle } from './shell/lifecycle';
import { Shell } from './shell/Shell';

export function App() {
  useShellLifecycle();
  return (
    <ErrorBoundary>
      <Shell />
    </ErrorBoundary>
  );
}
