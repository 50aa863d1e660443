// The parameter history: one row per entry, the current one highlighted; a click jumps there.
import { Redo2, Undo2 } from 'lucide-react';
import { useT } from '../i18n';
import type { HistoryEntry } from '../develop/paramStore';

export interface HistoryPanelProps {
  history: HistoryEntry[];
  index: number;
  onUndo(): void;
  onRedo(): void;
  onJump(index: number): void;
}

export const historyCount = (index: number, length: number, sep = ' / ') => (length > 0 ? `${index + 1}${sep}${length}` : `0${sep}0`);

export function HistoryPanel({ history, index, onUndo, onRedo, onJump }: HistoryPanelProps) {
  const { t } = useT();
  return (
    <div className="qs-history-panel" data-testid="history-panel">
      <div className="qs-history-head">
        <span>{t('history.title')}</span>
        <button type="button" className="qs-icon-btn" title={t('history.undoTip')} aria-label={t('history.undoTip')} disabled={index <= 0} onClick={onUndo}>
          <Undo2 size={13} />
        </button>
        <button
          type="button"
          className="qs-icon-btn"
          title={t('history.redoTip')}
          aria-label={t('history.redoTip')}
          disabled={index >= history.length - 1}
          onClick={onRedo}
        >
          <Redo2 size={13} />
        </button>
      </div>
      {history.length === 0 ? (
        <div className="qs-empty">{t('history.noHistory')}</div>
      ) : (
        <ol className="qs-history-list">
          {history.map((e, i) => (
            <li key={i}>
              <button
                type="button"
                className={`qs-history-entry ${i === index ? 'qs-on' : ''}`}
                aria-current={i === index ? 'step' : undefined}
                data-testid="history-entry"
                onClick={() => onJump(i)}
              >
                <span className="qs-history-num">{i + 1}</span>
                <span className="qs-history-label">{e.label || t('history.snapshot')}</span>
                <span className="qs-history-time">{e.timestamp}</span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
