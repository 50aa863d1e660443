// The about box: identity, features, and the way to the licenses.
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { Modal } from './modal';

export const APP_VERSION = '1.0.18';

export function AboutDialog() {
  const { t } = useT();
  const open = useShellStore((s) => s.dialogs.about);
  const close = () => useShellStore.getState().closeDialog('about');
  if (!open) return null;
  return (
    <Modal onClose={close} labelledBy="qs-about-title" className="qs-about" testId="about">
      <div className="qs-modal-header">
        <img src="/logo.png" alt="" className="qs-about-logo" />
        <div>
          <h2 id="qs-about-title">Orvelo</h2>
          <div className="qs-muted">{APP_VERSION}</div>
        </div>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={close}>
          <X size={16} />
        </button>
      </div>
      <p>{t('about.desc')}</p>
      <h3>{t('about.features')}</h3>
      <ul className="qs-about-features">
        {[1, 2, 3, 4, 5].map((n) => (
          <li key={n}>{t(`about.feat${n}`)}</li>
        ))}
      </ul>
      <h3>{t('about.oss')}</h3>
      <p className="qs-muted">{t('about.ossDesc')}</p>
      <div className="qs-modal-footer">
        <button
          type="button"
          className="qs-btn"
          onClick={() => {
            close();
            useShellStore.getState().openDialog('licenses');
          }}
        >
          {t('about.viewLicenses')}
        </button>
      </div>
    </Modal>
  );
}
