// The top bar: the window's drag region, the file menu, history, palette, zoom, skin and
// language menus, rulers, export and the window buttons.
import { useEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import {
  Clock,
  Download,
  FileDown,
  FolderInput,
  FolderOpen,
  Images,
  Info,
  Keyboard,
  Layers,
  Ruler,
  Save,
  Search,
  Undo2,
  Redo2,
  ZoomIn,
  ZoomOut,
} from 'lucide-react';
import { getCurrentWindow } from '../platform';
import { useT } from '../i18n';
import { useViewZoomPercent } from './viewZoom';
import { useParamStore } from '../develop/paramStore';
import { useRulerStore } from '../stores/rulerStore';
import { useShellStore } from '../stores/shellStore';
import { useRecentFilesStore } from '../stores/recentFiles';
import { getActiveCanvasApi } from './activeCanvas';
import { redo, undo } from './historyActions';
import { runDocumentOperation } from '../stores/integrations';
import { shortcutLabel, withShortcut } from '../commands/commandTable';
import { LanguageMenu, SkinMenu } from './SkinMenu';
import { WindowControls } from './WindowControls';

const NO_DRAG = 'button, a, input, select, textarea, [data-no-drag]';

function startWindowDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  if ((e.target as Element).closest(NO_DRAG)) return;
  getCurrentWindow()
    .startDragging()
    .catch((err) => console.warn('[TopBar] startDragging failed:', err));
}

export function zoomBy(direction: 'in' | 'out' | 'reset') {
  const shell = useShellStore.getState();
  const api = getActiveCanvasApi();
  if (direction === 'reset') {
    api?.resetZoom();
    shell.setZoomPercent(100);
    return;
  }
  const answer = direction === 'in' ? api?.zoomIn() : api?.zoomOut();
  shell.setZoomPercent(typeof answer === 'number' ? answer : shell.zoomPercent + (direction === 'in' ? 10 : -10));
}

function MenuEntry({ icon, text, commandId, onChoose }: { icon: ReactNode; text: string; commandId?: string; onChoose(e: MouseEvent): void }) {
  const label = commandId ? shortcutLabel(commandId) : '';
  return (
    <button type="button" role="menuitem" className="qs-menu-item" onClick={onChoose}>
      <span className="qs-menu-icon">{icon}</span>
      <span className="qs-menu-text">{text}</span>
      {label && <kbd className="qs-kbd">{label}</kbd>}
    </button>
  );
}

function FileMenu() {
  const { t } = useT();
  const recentCount = useRecentFilesStore((s) => s.files.length);
  const ref = useRef<HTMLDetailsElement>(null);
  const summaryRef = useRef<HTMLElement>(null);

  useEffect(() => {
    const onDown = (e: globalThis.MouseEvent) => {
      const el = ref.current;
      if (el?.open && !el.contains(e.target as Node)) el.open = false;
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, []);

  const close = () => {
    if (ref.current) ref.current.open = false;
  };
  const choose = (fn: (e: MouseEvent) => void) => (e: MouseEvent) => {
    close();
    fn(e);
  };
  const shell = () => useShellStore.getState();

  const onKeyDown = (e: KeyboardEvent) => {
    if (!ref.current?.open) return;
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
      summaryRef.current?.focus();
    }
  };

  return (
    <details
      ref={ref}
      className="qs-file-menu"
      data-no-drag
      onKeyDown={onKeyDown}
      onBlur={(e) => {
        if (ref.current?.open && e.relatedTarget && !ref.current.contains(e.relatedTarget as Node)) close();
      }}
    >
      <summary ref={summaryRef} className="qs-topbar-btn" data-testid="file-menu">
        {t('studio.fileMenu')}
      </summary>
      <div className="qs-popup qs-file-popup" role="menu">
        <MenuEntry icon={<FolderOpen size={15} />} text={t('topbar.open')} commandId="file.open" onChoose={choose(() => runDocumentOperation('openFile'))} />
        <MenuEntry
          icon={<Clock size={15} />}
          text={t('topbar.recent') + (recentCount > 0 ? ` (${recentCount})` : '')}
          onChoose={choose((e) => {
            shell().setRecentAnchor({ x: e.clientX, y: e.clientY });
            shell().openDialog('recentFiles');
          })}
        />
        <MenuEntry icon={<Save size={15} />} text={t('topbar.save')} commandId="file.quickSave" onChoose={choose(() => runDocumentOperation('quickSave'))} />
        <MenuEntry icon={<FolderInput size={15} />} text={t('topbar.loadProj')} commandId="file.openProject" onChoose={choose(() => runDocumentOperation('loadProject'))} />
        <MenuEntry icon={<FileDown size={15} />} text={t('topbar.saveProj')} commandId="file.saveProject" onChoose={choose(() => runDocumentOperation('saveProject'))} />
        <MenuEntry icon={<Layers size={15} />} text={t('topbar.savePsd')} onChoose={choose(() => runDocumentOperation('exportPsd'))} />
        <MenuEntry icon={<Images size={15} />} text={t('topbar.batch')} commandId="file.batch" onChoose={choose(() => shell().openDialog('batchExport'))} />
        <div className="qs-menu-divider" role="separator" />
        <MenuEntry icon={<Keyboard size={15} />} text={t('topbar.shortcuts')} onChoose={choose(() => shell().openDialog('shortcuts'))} />
        <MenuEntry icon={<Info size={15} />} text={t('topbar.about')} onChoose={choose(() => shell().openDialog('about'))} />
      </div>
    </details>
  );
}

export function TopBar() {
  const { t } = useT();
  const zoom = useViewZoomPercent();
  const canvasUndo = useShellStore((s) => s.canvasCanUndo);
  const canvasRedo = useShellStore((s) => s.canvasCanRedo);
  const paramUndo = useParamStore((s) => s.index > 0);
  const paramRedo = useParamStore((s) => s.index < s.history.length - 1);
  const rulerVisible = useRulerStore((s) => s.visible);
  const toggleRuler = useRulerStore((s) => s.toggleVisible);
  const openDialog = useShellStore((s) => s.openDialog);

  return (
    <header className="qs-topbar" onMouseDown={startWindowDrag} data-testid="topbar">
      <div className="qs-brand">
        <img src="/logo.png" alt="" className="qs-brand-logo" />
        <span className="qs-brand-name">Orvelo</span>
      </div>
      <FileMenu />
      <button type="button" className="qs-topbar-btn qs-open-btn" onClick={() => runDocumentOperation('openFile')}>
        <FolderOpen size={15} />
        <span>{t('topbar.open')}</span>
      </button>
      <div className="qs-topbar-group qs-history-group">
        <button type="button" className="qs-icon-btn" title={withShortcut(t('topbar.undo'), 'edit.undo')} aria-label={t('topbar.undo')} disabled={!(canvasUndo || paramUndo)} onClick={undo}>
          <Undo2 size={16} />
        </button>
        <button type="button" className="qs-icon-btn" title={withShortcut(t('topbar.redo'), 'edit.redo')} aria-label={t('topbar.redo')} disabled={!(canvasRedo || paramRedo)} onClick={redo}>
          <Redo2 size={16} />
        </button>
      </div>
      <button type="button" className="qs-palette-trigger" onClick={() => openDialog('palette')} data-no-drag>
        <Search size={14} />
        <span className="qs-palette-label">{t('studio.search')}</span>
        <kbd className="qs-kbd">Ctrl K</kbd>
      </button>
      <div className="qs-topbar-spacer" />
      <div className="qs-topbar-group qs-zoom-group" title={t('topbar.zoom')}>
        <button type="button" className="qs-icon-btn" aria-label={t('shortcuts.desc.zoomOut')} title={withShortcut(t('shortcuts.desc.zoomOut'), 'view.zoomOut')} onClick={() => zoomBy('out')}>
          <ZoomOut size={16} />
        </button>
        <button type="button" className="qs-zoom-value" title={withShortcut(t('shortcuts.desc.zoomReset'), 'view.zoomReset')} onClick={() => zoomBy('reset')} data-testid="zoom-value">
          {zoom}%
        </button>
        <button type="button" className="qs-icon-btn" aria-label={t('shortcuts.desc.zoomIn')} title={withShortcut(t('shortcuts.desc.zoomIn'), 'view.zoomIn')} onClick={() => zoomBy('in')}>
          <ZoomIn size={16} />
        </button>
      </div>
      <SkinMenu />
      <LanguageMenu />
      <button
        type="button"
        className={`qs-icon-btn ${rulerVisible ? 'qs-on' : ''}`}
        title={t(rulerVisible ? 'topbar.ruler.hide' : 'topbar.ruler.show')}
        aria-label={t(rulerVisible ? 'topbar.ruler.hide' : 'topbar.ruler.show')}
        aria-pressed={rulerVisible}
        onClick={toggleRuler}
        data-testid="ruler-toggle"
      >
        <Ruler size={16} />
      </button>
      <button type="button" className="qs-btn qs-btn-accent qs-export-btn" onClick={() => openDialog('export')}>
        <Download size={15} />
        <span>{t('topbar.export')}</span>
      </button>
      <WindowControls />
    </header>
  );
}
