// Contains a failing subtree: a red box with the error, its component stack and two ways out.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  label?: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
  stack: string;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, stack: '' };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('[ErrorBoundary] Caught error:', error, info.componentStack);
    this.setState({ stack: info.componentStack ?? '' });
  }

  render(): ReactNode {
    const { error, stack } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="qs-error-boundary" role="alert">
        <div className="qs-error-title">⚠ {this.props.label ?? 'Component'} crashed</div>
        <div className="qs-error-message">{error.message || 'Unknown error'}</div>
        <details className="qs-error-stack">
          <summary>Stack trace</summary>
          <pre>{stack}</pre>
        </details>
        <div className="qs-error-actions">
          <button type="button" className="qs-btn" onClick={() => this.setState({ error: null, stack: '' })}>
            Try Reset
          </button>
          <button type="button" className="qs-btn" onClick={() => window.location.reload()}>
            Reload App
          </button>
        </div>
      </div>
    );
  }
}
