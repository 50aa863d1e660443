// The recent files at the pointer, opened from the file menu.
import { useEffect, useRef } from 'react';
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { clearRecentFiles, useRecentFilesStore } from '../stores/recentFiles';
import { useShellStore } from '../stores/shellStore';
import { fileNameOf } from '../stores/tabStore';
import { runDocumentOperation } from '../stores/integrations';
import '../tabs/tabs.css';

const SIZE = 320;
const CLOSE_DELAY_MS = 50;

export function RecentFilesPopover() {
  const { t } = useT();
  const open = useShellStore((s) => s.dialogs.recentFiles);
  const anchor = useShellStore((s) => s.recentAnchor);
  const files = useRecentFilesStore((s) => s.files);
  const ref = useRef<HTMLDivElement>(null);
  const close = () => useShellStore.getState().closeDialog('recentFiles');

  useEffect(() => {
    if (!open) return;
    const onDown = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const timer = setTimeout(() => window.addEventListener('mousedown', onDown, true), 0);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('mousedown', onDown, true);
    };
  }, [open]);

  if (!open) return null;
  const x = Math.max(0, Math.min(anchor?.x ?? 0, window.innerWidth - SIZE));
  const y = Math.max(0, Math.min(anchor?.y ?? 0, window.innerHeight - SIZE));
  return (
    <div ref={ref} className="qs-popup qs-recent-popover" role="dialog" aria-label={t('general.recentTitle')} data-testid="recent-files" style={{ left: x, top: y }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <strong>{t('general.recentTitle')}</strong>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={close}>
          <X size={14} />
        </button>
      </div>
      {files.length === 0 ? (
        <div className="qs-recent-empty">{t('general.recentEmpty')}</div>
      ) : (
        <>
          {files.map((path) => (
            <button
              key={path}
              type="button"
              className="qs-recent-entry"
              title={path}
              onClick={() => {
                runDocumentOperation('openImageAsNewTab', path);
                setTimeout(close, CLOSE_DELAY_MS);
              }}
            >
              {fileNameOf(path)}
              <small>{path}</small>
            </button>
          ))}
          <button
            type="button"
            className="qs-btn"
            onClick={() => {
              clearRecentFiles();
              setTimeout(close, CLOSE_DELAY_MS);
            }}
          >
            {t('general.clearHistory')}
          </button>
        </>
      )}
    </div>
  );
}
