// The tool rail: the workspace's tools, group actions, compare, layouts and pane buttons.
import {
  ArrowUpRight,
  Bandage,
  Blend,
  Brush,
  Circle,
  Crop,
  Eraser,
  Group,
  Hand,
  Lasso,
  Layers,
  LayoutGrid,
  MousePointer2,
  PaintBucket,
  PenTool,
  Pipette,
  RectangleHorizontal,
  Slash,
  SplitSquareHorizontal,
  Stamp,
  Type,
  Ungroup,
  WavesHorizontal,
  ZoomIn,
} from 'lucide-react';
import { useEffect } from 'react';
import { useT } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { getActiveCanvasApi } from './activeCanvas';
import { integrations, runDocumentOperation } from '../stores/integrations';
import { LAYOUTS, paneId, railForWorkspace, toolLabelKey, workspaceDef, type ToolId } from '../stores/tools';
import { switchWorkspace } from './WorkspaceBar';

const TOOL_ICONS: Record<ToolId, typeof Brush> = {
  select: MousePointer2,
  crop: Crop,
  hand: Hand,
  zoom: ZoomIn,
  pen: PenTool,
  brush: Brush,
  eraser: Eraser,
  stamp: Stamp,
  warp: WavesHorizontal,
  healing: Bandage,
  rect: RectangleHorizontal,
  ellipse: Circle,
  line: Slash,
  arrow: ArrowUpRight,
  text: Type,
  fill: PaintBucket,
  gradient: Blend,
  eyedropper: Pipette,
  lasso: Lasso,
  layers: Layers,
};

// Tools that draw on or retouch a layer's pixels: a pyramid tab has no layer for them.
const PIXEL_TOOLS: ReadonlySet<ToolId> = new Set<ToolId>([
  'pen', 'brush', 'eraser', 'stamp', 'warp', 'healing',
  'rect', 'ellipse', 'line', 'arrow',
  'text', 'fill', 'gradient', 'eyedropper', 'lasso',
]);
export const needsPixelLayer = (tool: string): boolean => PIXEL_TOOLS.has(tool as ToolId);

// A tool chosen from the rail: no paint-mask target any more; "layers" also opens the layers tab.
export function selectToolFromRail(tool: string) {
  const shell = useShellStore.getState();
  shell.setPaintMaskTarget(null);
  shell.setActiveTool(tool);
  if (tool === 'layers') shell.setInspectorTab('layers');
}

export function ToolRail() {
  const { t } = useT();
  const workspace = useWorkspaceStore((s) => s.workspace);
  const activeTool = useShellStore((s) => s.activeTool);
  const selectionKind = useShellStore((s) => s.selectionKind);
  const layoutMode = useShellStore((s) => s.layoutMode);
  const activePaneId = useShellStore((s) => s.activePaneId);
  const paneImageIds = useShellStore((s) => s.paneImageIds);
  const setLayoutMode = useShellStore((s) => s.setLayoutMode);
  const compareEnabled = useParamStore((s) => s.compareEnabled);
  const restricted = workspaceDef(workspace).tools !== 'all';
  const canGroup = selectionKind === 'activeSelection' || selectionKind === 'group';
  const onPyramid = useTabStore((s) => s.tabs.find((x) => x.tabId === s.activeTabId)?.kind === 'pyramid');
  // A pixel tool left active when a pyramid tab comes up gives way to the selection.
  useEffect(() => {
    if (onPyramid && needsPixelLayer(activeTool)) useShellStore.getState().setActiveTool('select');
  }, [onPyramid, activeTool]);

  return (
    <nav className="qs-tool-rail" aria-label={t('studio.tools')} data-testid="tool-rail">
      <div className="qs-rail-heading">{t('studio.tools')}</div>
      <div className="qs-rail-tools">
        {railForWorkspace(workspace, activeTool).map((item, i) => {
          if (item.kind === 'separator') return <div key={`sep-${i}`} className="qs-rail-divider" role="separator" aria-label={t(item.labelKey)} title={t(item.labelKey)} />;
          const Icon = TOOL_ICONS[item.id];
          const label = t(toolLabelKey(item.id));
          const blocked = onPyramid && needsPixelLayer(item.id);
          return (
            <button
              key={item.id}
              type="button"
              className={`qs-rail-btn ${activeTool === item.id ? 'qs-on' : ''}`}
              aria-pressed={activeTool === item.id}
              title={blocked ? `${label} — ${t('tools.pyramidUnavailable')}` : label}
              aria-label={label}
              aria-disabled={blocked || undefined}
              disabled={blocked}
              data-tool={item.id}
              onClick={() => selectToolFromRail(item.id)}
            >
              <Icon size={17} />
            </button>
          );
        })}
      </div>
      <div className="qs-rail-divider" />
      <div className="qs-rail-actions">
        <button type="button" className="qs-rail-btn" disabled={!canGroup} title={t('tools.group')} aria-label={t('tools.group')} onClick={() => getActiveCanvasApi()?.groupSelected()}>
          <Group size={16} />
        </button>
        <button type="button" className="qs-rail-btn" disabled={!canGroup} title={t('tools.ungroup')} aria-label={t('tools.ungroup')} onClick={() => getActiveCanvasApi()?.ungroupSelected()}>
          <Ungroup size={16} />
        </button>
        {restricted && (
          <button type="button" className="qs-rail-text-btn" onClick={() => switchWorkspace('studio')} data-testid="all-tools">
            {t('studio.allTools')}
          </button>
        )}
        <button
          type="button"
          className={`qs-rail-btn ${compareEnabled ? 'qs-on' : ''}`}
          aria-pressed={compareEnabled}
          title={t('compare.beforeAfter')}
          aria-label={t('compare.beforeAfter')}
          onClick={() => useParamStore.getState().setCompareState({ enabled: !compareEnabled, index: 0 })}
        >
          <SplitSquareHorizontal size={16} />
        </button>
      </div>
      <div className="qs-rail-divider" />
      <div className="qs-rail-layouts" role="group" aria-label={t('toolopt.paneList')}>
        {LAYOUTS.map((l) => (
          <button
            key={l.mode}
            type="button"
            className={`qs-rail-btn qs-layout-btn ${layoutMode === l.mode ? 'qs-on' : ''} qs-layout-${l.mode}`}
            aria-pressed={layoutMode === l.mode}
            title={t(l.labelKey)}
            aria-label={t(l.labelKey)}
            data-layout={l.mode}
            onClick={() => setLayoutMode(l.mode)}
          >
            {l.mode === 'grid2x2' ? <LayoutGrid size={15} /> : l.icon}
          </button>
        ))}
        {paneImageIds.map((imageId, i) => {
          const id = paneId(i);
          const loaded = integrations.pyramids?.hasMeta(imageId) ?? false;
          const title = `#${i + 1} ${imageId}${loaded ? ` (${t('toolopt.hasImage')})` : ''}`;
          return (
            <button
              key={id}
              type="button"
              className={`qs-rail-btn qs-pane-btn ${activePaneId === id ? 'qs-on' : ''}`}
              title={title}
              data-pane-button={id}
              onClick={() => {
                useShellStore.getState().setActivePaneId(id);
                runDocumentOperation('openInPane', id);
              }}
            >
              {i + 1}
              {loaded && <span className="qs-pane-dot" />}
            </button>
          );
        })}
      </div>
    </nav>
  );
}
