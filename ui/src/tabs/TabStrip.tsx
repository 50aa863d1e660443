// The strip of open documents under the workspace bar.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { FileImage, Plus, X } from 'lucide-react';
import { useT } from '../i18n';
import { reorderTab, TAB_LIMIT, useTabStore, type TabRecord } from '../stores/tabStore';
import { useShellStore } from '../stores/shellStore';
import { runDocumentOperation } from '../stores/integrations';
import { MarkIcon } from '../shell/MarkIcon';
import { closeOthersInShell, closeToRightInShell } from './tabActions';
import './tabs.css';

const MENU_W = 176;
const MENU_H = 150;

function TabIcon({ tab }: { tab: TabRecord }) {
  if (tab.dirty) return <span className="qs-tab-dirty-dot" aria-hidden />;
  if (tab.kind === 'raw') return <MarkIcon mark="📷" size={13} />;
  if (tab.kind === 'pyramid') return <MarkIcon mark="🔺" size={13} />;
  if (tab.kind === 'psd') return <MarkIcon mark="🗂" size={13} />;
  return <FileImage size={13} aria-hidden />;
}

export function TabStrip() {
  const { t } = useT();
  const tabs = useTabStore((s) => s.tabs);
  const activeTabId = useTabStore((s) => s.activeTabId);
  const canReopen = useTabStore((s) => s.closedRecently.length > 0);
  const [focused, setFocused] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; tabId: string } | null>(null);
  const dragFrom = useRef<number | null>(null);
  const refs = useRef(new Map<string, HTMLDivElement>());

  useEffect(() => {
    if (!activeTabId) return;
    refs.current.get(activeTabId)?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
  }, [activeTabId]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onDown = (e: Event) => {
      if (!(e.target as Element | null)?.closest?.('.qs-tab-menu')) close();
    };
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('wheel', close, true);
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('wheel', close, true);
    };
  }, [menu]);

  const activate = (id: string) => runDocumentOperation('activateTab', id);
  const close = (id: string) => runDocumentOperation('closeTab', id);
  const openNew = () => useShellStore.getState().openDialog('newDocument');

  if (tabs.length === 0) {
    const [before, after] = t('tab.empty').split('Ctrl+O');
    return (
      <div className="qs-tab-strip qs-tab-strip-empty" data-testid="tab-strip" onDoubleClick={openNew}>
        <span>
          {before}
          {after !== undefined && <kbd className="qs-keycap">Ctrl+O</kbd>}
          {after}
        </span>
      </div>
    );
  }

  const focusTarget = focused && tabs.some((x) => x.tabId === focused) ? focused : activeTabId;
  const moveFocus = (index: number) => {
    const next = tabs[(index + tabs.length) % tabs.length];
    setFocused(next.tabId);
    refs.current.get(next.tabId)?.focus();
  };
  const onKey = (e: ReactKeyboardEvent, tab: TabRecord, index: number) => {
    if (e.key === 'Enter' || e.key === ' ') activate(tab.tabId);
    else if (e.key === 'Delete' || e.key === 'Backspace') close(tab.tabId);
    else if (e.key === 'ArrowLeft') moveFocus(index - 1);
    else if (e.key === 'ArrowRight') moveFocus(index + 1);
    else if (e.key === 'Home') moveFocus(0);
    else if (e.key === 'End') moveFocus(tabs.length - 1);
    else return;
    e.preventDefault();
  };
  const onContext = (e: ReactMouseEvent, tab: TabRecord) => {
    e.preventDefault();
    setMenu({ x: Math.min(e.clientX, window.innerWidth - MENU_W), y: Math.min(e.clientY, window.innerHeight - MENU_H), tabId: tab.tabId });
  };
  const limit = tabs.length >= TAB_LIMIT;
  const menuAction = (fn: () => unknown) => () => {
    setMenu(null);
    fn();
  };

  return (
    <div className="qs-tab-strip" data-testid="tab-strip">
      <div className="qs-tab-list" role="tablist" aria-label={t('tab.stripLabel')}>
        {tabs.map((tab, index) => {
          const active = tab.tabId === activeTabId;
          return (
            <div
              key={tab.tabId}
              ref={(el) => {
                if (el) refs.current.set(tab.tabId, el);
                else refs.current.delete(tab.tabId);
              }}
              role="tab"
              aria-selected={active}
              aria-label={tab.name + (tab.dirty ? t('tab.tooltip.dirty') : '')}
              tabIndex={tab.tabId === focusTarget ? 0 : -1}
              className={`qs-tab ${active ? 'qs-tab-active' : ''} ${tab.dirty ? 'qs-tab-dirty' : ''}`}
              data-tab-id={tab.tabId}
              data-kind={tab.kind}
              title={tab.name}
              draggable
              onClick={() => activate(tab.tabId)}
              onMouseDown={(e) => {
                if (e.button === 1) {
                  e.preventDefault();
                  close(tab.tabId);
                }
              }}
              onContextMenu={(e) => onContext(e, tab)}
              onKeyDown={(e) => onKey(e, tab, index)}
              onFocus={() => setFocused(tab.tabId)}
              onDragStart={() => (dragFrom.current = index)}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                if (dragFrom.current !== null) reorderTab(dragFrom.current, index);
                dragFrom.current = null;
              }}
            >
              <span className="qs-tab-icon">
                <TabIcon tab={tab} />
              </span>
              <span className="qs-tab-name">{tab.name}</span>
              <button
                type="button"
                className="qs-tab-close"
                aria-label={t('tab.tooltip.close')}
                title={t('tab.tooltip.close')}
                tabIndex={-1}
                onClick={(e) => {
                  e.stopPropagation();
                  close(tab.tabId);
                }}
              >
                <X size={12} />
              </button>
            </div>
          );
        })}
      </div>
      <button
        type="button"
        className="qs-icon-btn qs-tab-new"
        data-testid="tab-new"
        disabled={limit}
        title={limit ? `${t('tab.limit')} ${TAB_LIMIT}` : t('tab.tooltip.new')}
        aria-label={limit ? `${t('tab.limit')} ${TAB_LIMIT}` : t('tab.tooltip.new')}
        onClick={openNew}
      >
        <Plus size={14} />
      </button>
      {menu &&
        createPortal(
        <div className="qs-popup qs-tab-menu" role="menu" data-testid="tab-menu" style={{ left: menu.x, top: menu.y }}>
          <button type="button" role="menuitem" disabled={!canReopen} onClick={menuAction(() => runDocumentOperation('reopenTab'))}>
            {t('tab.menu.reopen')}
          </button>
          <button type="button" role="menuitem" onClick={menuAction(() => close(menu.tabId))}>
            {t('tab.menu.close')}
          </button>
          <button type="button" role="menuitem" onClick={menuAction(() => closeOthersInShell(menu.tabId))}>
            {t('tab.menu.closeOthers')}
          </button>
          <button type="button" role="menuitem" onClick={menuAction(() => closeToRightInShell(menu.tabId))}>
            {t('tab.menu.closeRight')}
          </button>
        </div>,
          document.getElementById('qs-app-root') ?? document.body,
        )}
    </div>
  );
}
