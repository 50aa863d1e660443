// The five workspaces with a sliding indicator, the tool context, pinned commands and focus mode.
import { useLayoutEffect, useRef, useState } from 'react';
import { Brush, Camera, Focus, LayoutGrid, PenTool, Search, SlidersHorizontal } from 'lucide-react';
import { useT } from '../i18n';
import { WORKSPACES, useWorkspaceStore, type WorkspaceId } from '../stores/workspaceStore';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { integrations } from '../stores/integrations';
import { toolLabelKey, withoutShortcutHint, workspaceDef } from '../stores/tools';

const ICONS: Record<WorkspaceId, typeof Brush> = {
  studio: LayoutGrid,
  develop: SlidersHorizontal,
  retouch: Brush,
  design: PenTool,
  browse: Camera,
};

export function switchWorkspace(id: string) {
  useWorkspaceStore.getState().setWorkspace(id);
  const now = useWorkspaceStore.getState().workspace;
  if (now === id) useShellStore.getState().setInspectorTab(workspaceDef(id).inspectorTab);
}

function Indicator({ target }: { target: HTMLElement | null }) {
  const [place, setPlace] = useState<{ left: number; width: number; animate: boolean } | null>(null);
  const placed = useRef(false);
  useLayoutEffect(() => {
    if (!target) return;
    const measure = (animate: boolean) => setPlace({ left: target.offsetLeft, width: target.offsetWidth, animate });
    measure(placed.current);
    placed.current = true;
    const onResize = () => measure(false);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [target]);
  if (!place) return null;
  return (
    <span
      className={`qs-workspace-indicator ${place.animate ? 'qs-animate' : ''}`}
      style={{ transform: `translateX(${place.left}px) scaleX(${place.width / 100})` }}
      aria-hidden="true"
    />
  );
}

export function WorkspaceBar() {
  const { t } = useT();
  const workspace = useWorkspaceStore((s) => s.workspace);
  const focus = useWorkspaceStore((s) => s.focus);
  const pinned = useWorkspaceStore((s) => s.pinned);
  const toggleFocus = useWorkspaceStore((s) => s.toggleFocus);
  const tool = useShellStore((s) => s.activeTool);
  const openDialog = useShellStore((s) => s.openDialog);
  const hasDocument = useTabStore((s) => s.tabs.length > 0);
  const buttons = useRef<Partial<Record<WorkspaceId, HTMLButtonElement | null>>>({});
  const [pressed, setPressed] = useState<HTMLElement | null>(null);

  useLayoutEffect(() => {
    setPressed(buttons.current[workspace] ?? null);
  }, [workspace]);

  const commands = integrations.commands;
  return (
    <div className="qs-workspace-bar" data-testid="workspace-bar">
      <div className="qs-workspace-tabs" role="group" aria-label={t('studio.workspaces')}>
        {WORKSPACES.map((id) => {
          const Icon = ICONS[id];
          return (
            <button
              key={id}
              ref={(el) => {
                buttons.current[id] = el;
              }}
              type="button"
              className={`qs-workspace-btn ${id === workspace ? 'qs-on' : ''}`}
              aria-pressed={id === workspace}
              title={t(`studio.${id}Hint`)}
              data-workspace-id={id}
              onClick={() => switchWorkspace(id)}
            >
              <Icon size={14} />
              <span>{t(`studio.${id}`)}</span>
            </button>
          );
        })}
        <Indicator target={pressed} />
      </div>
      <div className="qs-workspace-context">
        <span className="qs-workspace-tool" data-testid="workspace-tool">
          {hasDocument ? withoutShortcutHint(t(toolLabelKey(tool))) : t('studio.startHint')}
        </span>
        {commands &&
          pinned.map((id) => {
            const label = commands.label(id);
            if (!label) return null;
            const reason = commands.disabledReason(id);
            return (
              <button key={id} type="button" className="qs-chip" disabled={!!reason} title={reason ?? label} onClick={() => commands.run(id)}>
                {label}
              </button>
            );
          })}
      </div>
      <div className="qs-workspace-actions">
        <button type="button" className="qs-icon-btn" title={t('studio.search')} aria-label={t('studio.search')} onClick={() => openDialog('palette')}>
          <Search size={15} />
        </button>
        <button type="button" className={`qs-chip ${focus ? 'qs-chip-on' : ''}`} title={t('studio.focusHint')} aria-pressed={focus} onClick={toggleFocus} data-testid="focus-toggle">
          <Focus size={14} />
          <span>{t(focus ? 'studio.exitFocus' : 'studio.focus')}</span>
        </button>
      </div>
    </div>
  );
}
