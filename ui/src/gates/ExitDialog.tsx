// The exit dialog, and the guard that turns the window's close requests into it.
import { useEffect } from 'react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { Modal } from '../shell/modal';
import { cancelExit, installExitGuard, quitWithoutSaving, saveAndQuit, useExitGuard } from './exitGuard';

export function ExitGuard() {
  useEffect(() => installExitGuard(), []);
  const open = useShellStore((s) => s.dialogs.exitConfirm);
  const { busy, error } = useExitGuard();
  const { t } = useT();
  if (!open) return null;
  return (
    <Modal onClose={cancelExit} labelledBy="qs-exit-title" className="qs-exit-dialog" overlayClassName="qs-exit-overlay" closeOnBackdrop={false} testId="exit-dialog">
      <div className="qs-modal-header">
        <h2 id="qs-exit-title">{t('app.exitTitle')}</h2>
      </div>
      <p>{t('app.exitProjectConfirm')}</p>
      {error && (
        <p className="qs-exit-error" role="alert" data-testid="exit-error">
          {error}
        </p>
      )}
      <div className="qs-modal-footer">
        <button type="button" className="qs-btn" disabled={busy} onClick={cancelExit} data-testid="exit-cancel">
          {t('app.exitCancel')}
        </button>
        <span className="qs-topbar-spacer" />
        <button type="button" className="qs-btn qs-btn-accent" disabled={busy} onClick={() => void saveAndQuit()} data-testid="exit-save">
          {busy ? t('app.exitSaving') : t('app.exitSaveProject')}
        </button>
        <button type="button" className="qs-btn qs-btn-danger" disabled={busy} onClick={() => void quitWithoutSaving()} data-testid="exit-direct">
          {t('app.exitDirect')}
        </button>
      </div>
    </Modal>
  );
}
