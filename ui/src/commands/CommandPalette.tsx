// The command palette (Ctrl+K): searches the table in English and Chinese, pinned and recent first.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { ArrowRight, Clock, Pin, PinOff } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { COMMAND_LIST_LIMIT, useWorkspaceStore } from '../stores/workspaceStore';
import { Modal } from '../shell/modal';
import { buildPaletteCommands, isAutoEnhanceRunning, onAutoEnhanceRunning, runPaletteCommand, searchCommands } from './actions';

function PaletteBody({ onClose }: { onClose(): void }) {
  const { t, language } = useT();
  const pinned = useWorkspaceStore((s) => s.pinned);
  const recent = useWorkspaceStore((s) => s.recent);
  const togglePin = useWorkspaceStore((s) => s.togglePin);
  // what the disabled reasons depend on
  const hasDocument = useTabStore((s) => s.tabs.length > 0);
  const selectionKind = useShellStore((s) => s.selectionKind);
  const canvasUndo = useShellStore((s) => s.canvasCanUndo);
  const canvasRedo = useShellStore((s) => s.canvasCanRedo);
  const paramIndex = useParamStore((s) => s.index);
  const paramLength = useParamStore((s) => s.history.length);
  const activeLayerIsImage = useLayersStore((s) => s.layers.find((r) => r.id === s.activeLayerId)?.object?.type === 'image');
  const enhancing = useSyncExternalStore(onAutoEnhanceRunning, isAutoEnhanceRunning);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const commands = useMemo(
    () =>
      buildPaletteCommands({
        hasDocument,
        canUndo: canvasUndo || paramIndex > 0,
        canRedo: canvasRedo || paramIndex < paramLength - 1,
        selectionKind,
        activeLayerIsImage,
        autoEnhanceRunning: enhancing,
      }),
    // the labels follow the language
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [language, hasDocument, canvasUndo, canvasRedo, paramIndex, paramLength, selectionKind, activeLayerIsImage, enhancing],
  );
  const results = useMemo(() => searchCommands(commands, query, pinned, recent), [commands, query, pinned, recent]);
  const current = results[Math.min(selected, results.length - 1)];

  useEffect(() => {
    if (!current) return;
    document.getElementById(`qs-command-${current.id}`)?.scrollIntoView?.({ block: 'nearest' });
  }, [current]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    const n = results.length;
    let handled = true;
    if (e.key === 'ArrowDown') setSelected((i) => (n ? (Math.min(i, n - 1) + 1) % n : 0));
    else if (e.key === 'ArrowUp') setSelected((i) => (n ? (Math.min(i, n - 1) - 1 + n) % n : 0));
    else if (e.key === 'Home') setSelected(0);
    else if (e.key === 'End') setSelected(Math.max(0, n - 1));
    else if (e.key === 'Enter') {
      if (current) runPaletteCommand(current);
    } else if (e.key === 'Escape') onClose();
    else handled = false;
    if (handled) e.preventDefault();
    // no key leaves the dialog
    e.stopPropagation();
  };

  const isPinned = current ? pinned.includes(current.id) : false;
  const pinFull = !isPinned && pinned.length >= COMMAND_LIST_LIMIT;
  return (
    <>
      <input
        ref={inputRef}
        className="qs-input qs-palette-search"
        role="combobox"
        aria-expanded="true"
        aria-controls="qs-command-list"
        aria-activedescendant={current ? `qs-command-${current.id}` : undefined}
        placeholder={t('studio.searchHint')}
        value={query}
        data-testid="palette-search"
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={onKeyDown}
      />
      <div className="qs-palette-status qs-muted" data-testid="palette-status">
        {query.trim() ? t('studio.resultCount', { count: results.length }) : t('studio.searchIntro')}
      </div>
      {results.length === 0 ? (
        <div className="qs-palette-empty" data-testid="palette-empty">
          <div>{t('studio.noResults')}</div>
          <div className="qs-muted">{t('studio.trySearch')}</div>
        </div>
      ) : (
        <div ref={listRef} id="qs-command-list" className="qs-palette-list" role="listbox" aria-label={t('studio.search')}>
          {results.map((c, i) => {
            const Icon = pinned.includes(c.id) ? Pin : recent.includes(c.id) ? Clock : ArrowRight;
            const key = c.keys[0]?.label;
            return (
              <div
                key={c.id}
                id={`qs-command-${c.id}`}
                role="option"
                aria-selected={c === current}
                aria-disabled={c.disabledReason ? true : undefined}
                className={`qs-palette-row ${c === current ? 'qs-on' : ''} ${c.disabledReason ? 'qs-disabled' : ''}`}
                onMouseMove={() => i !== selected && setSelected(i)}
                onClick={() => runPaletteCommand(c)}
              >
                <Icon size={14} className="qs-palette-icon" />
                <span className="qs-palette-text">
                  <span className="qs-palette-label-text">{c.label}</span>
                  <span className="qs-muted qs-palette-sub">{c.disabledReason ? t(c.disabledReason) : t(`shortcuts.cat.${c.group}`)}</span>
                </span>
                {key && <kbd className="qs-kbd">{key}</kbd>}
              </div>
            );
          })}
        </div>
      )}
      <div className="qs-modal-footer qs-palette-footer">
        <span className="qs-muted">{t('studio.keyHint')}</span>
        <span className="qs-topbar-spacer" />
        {current && (
          <button
            type="button"
            className="qs-btn"
            disabled={pinFull}
            title={t('studio.pinLimit')}
            data-testid="palette-pin"
            onClick={() => {
              togglePin(current.id);
              inputRef.current?.focus();
            }}
          >
            {isPinned ? <PinOff size={14} /> : <Pin size={14} />}
            <span>{t(isPinned ? 'studio.unpin' : 'studio.pin')}</span>
          </button>
        )}
      </div>
    </>
  );
}

export function CommandPalette() {
  const open = useShellStore((s) => s.dialogs.palette);
  const { t } = useT();
  if (!open) return null;
  const close = () => useShellStore.getState().closeDialog('palette');
  return (
    <Modal onClose={close} label={t('studio.search')} className="qs-palette" testId="palette">
      <PaletteBody onClose={close} />
    </Modal>
  );
}
