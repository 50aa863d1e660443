// The notices of the open-source components, fetched fresh on every opening.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { Modal } from './modal';

export const NOTICES_PATH = '/THIRD_PARTY_NOTICES.md';

type Load = { state: 'loading' } | { state: 'ok'; text: string } | { state: 'error'; error: string };

function Notices({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  useEffect(() => {
    let alive = true;
    fetch(NOTICES_PATH, { cache: 'no-store' })
      .then(async (res) => {
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const text = await res.text();
        if (alive) setLoad({ state: 'ok', text });
      })
      .catch((e) => alive && setLoad({ state: 'error', error: e instanceof Error ? e.message : String(e) }));
    return () => {
      alive = false;
    };
  }, []);
  return (
    <>
      <div className="qs-modal-header">
        <h2 id="qs-licenses-title">{t('licenses.title')}</h2>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="qs-licenses-body" data-testid="licenses-body">
        {load.state === 'loading' && <p className="qs-muted">{t('licenses.loading')}</p>}
        {load.state === 'error' && <p className="qs-error-line">{t('licenses.error', { error: load.error })}</p>}
        {load.state === 'ok' && <pre className="qs-licenses-text">{load.text}</pre>}
      </div>
      <div className="qs-modal-footer">
        <span className="qs-muted">{t('licenses.legalHint')}</span>
        <a href={NOTICES_PATH} target="_blank" rel="noreferrer">
          {t('licenses.openRaw')}
        </a>
      </div>
    </>
  );
}

export function LicensesView() {
  const open = useShellStore((s) => s.dialogs.licenses);
  const close = () => useShellStore.getState().closeDialog('licenses');
  if (!open) return null;
  return (
    <Modal onClose={close} labelledBy="qs-licenses-title" className="qs-licenses" testId="licenses">
      <Notices onClose={close} />
    </Modal>
  );
}
