// Every command of the table by group, with its keys.
import { X } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { COMMANDS, GROUP_ORDER } from './commandTable';

export function ShortcutsDialog() {
  const open = useShellStore((s) => s.dialogs.shortcuts);
  const { t } = useT();
  if (!open) return null;
  const close = () => useShellStore.getState().closeDialog('shortcuts');
  return (
    <div
      className="qs-modal-overlay qs-shortcuts-overlay"
      data-testid="shortcuts-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <section className="qs-modal qs-shortcuts" role="dialog" aria-labelledby="qs-shortcuts-title" data-testid="shortcuts">
        <div className="qs-modal-header">
          <h2 id="qs-shortcuts-title">{t('shortcuts.title')}</h2>
          <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={close}>
            <X size={16} />
          </button>
        </div>
        <div className="qs-shortcuts-columns">
          {GROUP_ORDER.map((group) => (
            <div key={group} className="qs-shortcuts-group" data-group={group}>
              <h3>{t(`shortcuts.cat.${group}`)}</h3>
              {COMMANDS.filter((c) => c.group === group).map((c) => (
                <div key={c.id} className="qs-shortcuts-row" data-command={c.id}>
                  <span>{t(c.textKey)}</span>
                  <span className="qs-shortcuts-keys">
                    {c.keys.map((k) => (
                      <kbd key={k.label} className="qs-kbd">
                        {k.label}
                      </kbd>
                    ))}
                  </span>
                </div>
              ))}
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}
