// Minimise, maximise or restore, and close for the frameless window.
import { useEffect, useState } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { getCurrentWindow, type AppWindow } from '../platform';
import { useT } from '../i18n';
import { integrations } from '../stores/integrations';

export function WindowControls() {
  const { t } = useT();
  const [win, setWin] = useState<AppWindow | null>(null);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    let w: AppWindow;
    try {
      w = getCurrentWindow();
    } catch (e) {
      console.warn('[WindowControls] failed to watch window state:', e);
      return;
    }
    setWin(w);
    const read = () =>
      w
        .isMaximized()
        .then((m) => alive && setMaximized(!!m))
        .catch((e) => console.warn('[WindowControls] failed to watch window state:', e));
    read();
    w.onResized(() => read())
      .then((off) => {
        if (alive) unlisten = off;
        else off();
      })
      .catch((e) => console.warn('[WindowControls] failed to watch window state:', e));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const minimize = () => win?.minimize().catch((e) => console.warn('minimize failed:', e));
  const toggleMaximize = () => {
    if (!win) return;
    if (maximized) win.unmaximize().catch((e) => console.warn('unmaximize failed:', e));
    else win.maximize().catch((e) => console.warn('maximize failed:', e));
  };
  const close = () => {
    if (integrations.exitGuard) {
      Promise.resolve(integrations.exitGuard.requestExit()).catch((e) => console.warn('close failed:', e));
      return;
    }
    win?.close().catch((e) => console.warn('close failed:', e));
  };

  return (
    <div className="qs-window-controls" data-no-drag>
      <button type="button" className="qs-window-btn" title={t('general.minimize')} aria-label={t('general.minimize')} disabled={!win} onClick={minimize}>
        <Minus size={16} />
      </button>
      <button
        type="button"
        className="qs-window-btn"
        title={maximized ? t('general.exitFullscreen') : t('general.maximize')}
        aria-label={maximized ? t('general.exitFullscreen') : t('general.maximize')}
        disabled={!win}
        onClick={toggleMaximize}
      >
        {maximized ? <Copy size={14} /> : <Square size={14} />}
      </button>
      <button type="button" className="qs-window-btn qs-window-close" title={t('general.close')} aria-label={t('general.close')} disabled={!win} onClick={close}>
        <X size={16} />
      </button>
    </div>
  );
}
