// The update gate's view: an amber notice after a failed check, a full-window lock while an update
// is pending. The exit dialog stays above it, so the window can always be closed.
import { useEffect } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { checkForUpdate, dismissUpdateError, dropPendingChecks, gateDeps, gateLocks, installUpdate, progressPercent, UPDATE_RECHECK_MS, useUpdateGate } from './updateGate';

// Keeps the page behind the lock out of reach of pointer, focus and keys.
function useInertRoot(locked: boolean) {
  useEffect(() => {
    const root = document.getElementById('root');
    if (!root || !locked) return;
    root.setAttribute('inert', '');
    return () => root.removeAttribute('inert');
  }, [locked]);
}

export function UpdateGate() {
  const { t } = useT();
  const s = useUpdateGate();
  const bridge = gateDeps.hasBridge();
  const locked = bridge && gateLocks(s.mode);
  useInertRoot(locked);

  useEffect(() => {
    if (!gateDeps.hasBridge()) return;
    void checkForUpdate();
    const timer = setInterval(() => void checkForUpdate(), UPDATE_RECHECK_MS);
    return () => {
      clearInterval(timer);
      dropPendingChecks();
    };
  }, []);

  if (!bridge || s.mode === 'idle' || s.mode === 'checking') return null;
  if (s.mode === 'error') {
    if (s.dismissed) return null;
    // A row of its own in the editor's column, under the workspace bar, with the box at its
    // right: it takes room instead of covering a control, and the dialogs' backdrops lie over it.
    return (
      <div className="qs-update-row">
        <div className="qs-update-error" role="alert" data-testid="update-error">
          <strong>Update check failed</strong>
          <span className="qs-update-error-text" title={s.error ?? undefined}>
            {s.error}
          </span>
          <button type="button" className="qs-update-retry" onClick={() => void checkForUpdate()}>
            Retry
          </button>
          <button type="button" className="qs-update-close" aria-label={t('general.close')} title={t('general.close')} data-testid="update-error-close" onClick={dismissUpdateError}>
            <X size={14} />
          </button>
        </div>
      </div>
    );
  }
  const percent = progressPercent(s.downloaded, s.total);
  const busy = s.mode === 'downloading' || s.mode === 'installed';
  return createPortal(
    <div className="qs-update-gate" data-testid="update-gate">
      <div className="qs-update-card" role="dialog" aria-modal="true" aria-labelledby="qs-update-title">
        <div className="qs-update-label">Mandatory Update</div>
        <h2 id="qs-update-title">{`Orvelo ${s.update?.version || 'new version'} is required`}</h2>
        <p className="qs-update-notes">{s.update?.notes || 'A new Orvelo update is required before you can continue.'}</p>
        {s.error && (
          <p className="qs-update-failure" data-testid="update-gate-error">
            {s.error}
          </p>
        )}
        {busy && (
          <div className="qs-update-progress" data-testid="update-progress">
            <div className="qs-update-progress-line">
              <span>{s.mode === 'installed' ? 'Installing complete, relaunching...' : 'Downloading update...'}</span>
              <span>{percent}%</span>
            </div>
            <div className="qs-update-bar">
              <div className="qs-update-bar-fill" style={{ width: `${percent === 0 ? 6 : percent}%` }} />
            </div>
          </div>
        )}
        <button type="button" className="qs-btn qs-btn-accent" disabled={busy} onClick={() => void installUpdate()} data-testid="update-install">
          {s.mode === 'downloading' ? 'Updating...' : 'Update now and restart'}
        </button>
        <p className="qs-update-note qs-muted">
          This update is required. The editor is locked until installation finishes. Unsaved documents are saved before the update downloads.
        </p>
      </div>
    </div>,
    document.body,
  );
}
