// A photo as the browser shows it: the grid cell with its badges and hover controls, and the table.
import { memo, useEffect, useRef, useState, type MouseEvent } from 'react';
import { flushSync } from 'react-dom';
import { Check, Flag, ImageOff, Star, ThumbsDown, ThumbsUp } from 'lucide-react';
import { useT } from '../i18n';
import { DAM_LABELS, LABEL_COLORS, type DamLabel, type FolderEntry, type SidecarMeta, type SidecarPatch } from './libraryApi';
import { nextChoice, nextRating } from './viewRules';

export const NO_THUMBNAIL = '__none__';

const labelColor = (label: string | null) => (label && label in LABEL_COLORS ? LABEL_COLORS[label as DamLabel] : null);

const stop = (fn: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  fn();
};

// Five stars, five label dots, pick and reject: each click changes one field.
export function MetaControls({ sidecar, onChange }: { sidecar: SidecarMeta; onChange: (patch: SidecarPatch) => void }) {
  const { t } = useT();
  return (
    <div className="qs-lib-controls" data-testid="meta-controls" onClick={(e) => e.stopPropagation()}>
      <div className="qs-lib-stars">
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            className={`qs-lib-star${sidecar.rating >= n ? ' is-on' : ''}`}
            data-star={n}
            aria-label={`${t('dam.sheet.rating')} ${n}`}
            aria-pressed={sidecar.rating === n}
            onClick={stop(() => onChange({ rating: nextRating(sidecar.rating, n) }))}
          >
            <Star size={12} />
          </button>
        ))}
      </div>
      <div className="qs-lib-dots">
        {DAM_LABELS.map((label) => (
          <button
            key={label}
            type="button"
            className={`qs-lib-dot${sidecar.colorLabel === label ? ' is-on' : ''}`}
            data-label={label}
            style={{ background: LABEL_COLORS[label] }}
            aria-label={t(`dam.label.${label}`)}
            title={t(`dam.label.${label}`)}
            aria-pressed={sidecar.colorLabel === label}
            onClick={stop(() => onChange({ colorLabel: nextChoice(sidecar.colorLabel, label) }))}
          />
        ))}
      </div>
      <div className="qs-lib-flags">
        <button
          type="button"
          className={`qs-lib-flag is-pick${sidecar.flag === 'pick' ? ' is-on' : ''}`}
          data-flag="pick"
          aria-label={t('dam.flagPick')}
          title={t('dam.flagPick')}
          aria-pressed={sidecar.flag === 'pick'}
          onClick={stop(() => onChange({ flag: nextChoice(sidecar.flag, 'pick') }))}
        >
          <ThumbsUp size={12} />
        </button>
        <button
          type="button"
          className={`qs-lib-flag is-reject${sidecar.flag === 'reject' ? ' is-on' : ''}`}
          data-flag="reject"
          aria-label={t('dam.flagReject')}
          title={t('dam.flagReject')}
          aria-pressed={sidecar.flag === 'reject'}
          onClick={stop(() => onChange({ flag: nextChoice(sidecar.flag, 'reject') }))}
        >
          <ThumbsDown size={12} />
        </button>
      </div>
    </div>
  );
}

// Rating above 0, the flag, RAW.
export function EntryBadges({ entry }: { entry: FolderEntry }) {
  const { t } = useT();
  const { rating, flag } = entry.sidecar;
  return (
    <div className="qs-lib-badges" data-testid="entry-badges">
      {rating > 0 && (
        <span className="qs-lib-badge" data-badge="rating">
          <Star size={10} /> {rating}
        </span>
      )}
      {(flag === 'pick' || flag === 'reject') && (
        <span className={`qs-lib-badge is-${flag}`} data-badge="flag" title={t(flag === 'pick' ? 'dam.flagPick' : 'dam.flagReject')}>
          <Flag size={10} />
        </span>
      )}
      {entry.isRaw && (
        <span className="qs-lib-badge" data-badge="raw">
          RAW
        </span>
      )}
    </div>
  );
}

export interface CellProps {
  entry: FolderEntry;
  thumb: string | undefined;
  selectMode: boolean;
  selected: boolean;
  watch(el: Element, path: string): () => void;
  onOpen(path: string): void;
  onToggleSelect(path: string): void;
  onChange(entry: FolderEntry, patch: SidecarPatch): void;
}

export const GridCell = memo(function GridCell({ entry, thumb, selectMode, selected, watch, onOpen, onToggleSelect, onChange }: CellProps) {
  const ref = useRef<HTMLDivElement>(null);
  // The hover controls are a dozen buttons: a cell builds them when first pointed at or focused
  // (and keeps them), so a folder of thousands of photos lays out only what is shown.
  const [controls, setControls] = useState(false);
  // Synchronously on pointer entry, so the controls are there for the click that follows.
  const pointed = () => {
    if (!controls) flushSync(() => setControls(true));
  };
  const known = thumb !== undefined;
  useEffect(() => {
    if (known || !ref.current) return;
    return watch(ref.current, entry.path);
  }, [known, watch, entry.path]);
  const color = labelColor(entry.sidecar.colorLabel);
  return (
    <div
      ref={ref}
      className={`qs-lib-cell${selected ? ' is-selected' : ''}`}
      data-testid="library-cell"
      data-path={entry.path}
      data-rating={entry.sidecar.rating}
      data-thumb={thumb === undefined ? 'loading' : thumb === NO_THUMBNAIL ? 'none' : 'image'}
      title={entry.fileName}
      role="button"
      tabIndex={0}
      aria-pressed={selectMode ? selected : undefined}
      onMouseEnter={pointed}
      onFocus={() => setControls(true)}
      onClick={() => (selectMode ? onToggleSelect(entry.path) : onOpen(entry.path))}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        if (selectMode) onToggleSelect(entry.path);
        else onOpen(entry.path);
      }}
    >
      {color && <div className="qs-lib-labelbar" style={{ background: color }} />}
      <div className="qs-lib-thumb">
        {thumb === undefined ? (
          <div className="qs-lib-pulse" aria-hidden="true" />
        ) : thumb === NO_THUMBNAIL ? (
          <ImageOff className="qs-lib-placeholder" size={28} aria-hidden="true" />
        ) : (
          <img src={thumb} alt={entry.fileName} draggable={false} />
        )}
      </div>
      <EntryBadges entry={entry} />
      {selectMode && selected && (
        <span className="qs-lib-check" aria-hidden="true">
          <Check size={12} />
        </span>
      )}
      {!selectMode && controls && <MetaControls sidecar={entry.sidecar} onChange={(patch) => onChange(entry, patch)} />}
    </div>
  );
});

export function EntryTable({ entries, onOpen }: { entries: FolderEntry[]; onOpen(path: string): void }) {
  const { t } = useT();
  return (
    <table className="qs-lib-table" data-testid="library-table">
      <thead>
        <tr>
          <th>{t('dam.sheet.file')}</th>
          <th>{t('dam.sheet.rating')}</th>
          <th>{t('dam.sheet.tags')}</th>
        </tr>
      </thead>
      <tbody>
        {entries.map((e) => (
          <tr key={e.path} data-path={e.path} onClick={() => onOpen(e.path)}>
            <td title={e.path}>{e.fileName}</td>
            <td>{e.sidecar.rating > 0 ? `★ ${e.sidecar.rating}` : '—'}</td>
            <td>{e.sidecar.tags.length ? e.sidecar.tags.join(', ') : '—'}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
