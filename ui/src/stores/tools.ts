// Tools of the rail, the workspaces and the layouts of the editor area.
import type { WorkspaceId } from './workspaceStore';

export const TOOL_IDS = [
  'select', 'crop', 'hand', 'zoom',
  'pen', 'brush', 'eraser', 'stamp', 'warp', 'healing',
  'rect', 'ellipse', 'line', 'arrow',
  'text', 'fill', 'gradient', 'eyedropper',
  'lasso', 'layers',
] as const;
export type ToolId = (typeof TOOL_IDS)[number];

// The rail in order; a separator's text key is its group label.
export type RailItem = { kind: 'tool'; id: ToolId } | { kind: 'separator'; labelKey: string };

const tool = (id: ToolId): RailItem => ({ kind: 'tool', id });
const separator = (labelKey: string): RailItem => ({ kind: 'separator', labelKey });

export const RAIL: readonly RailItem[] = [
  ...(['select', 'crop', 'hand', 'zoom'] as const).map(tool),
  separator('tools.group.draw'),
  ...(['pen', 'brush', 'eraser', 'stamp', 'warp', 'healing'] as const).map(tool),
  separator('tools.group.shapes'),
  ...(['rect', 'ellipse', 'line', 'arrow'] as const).map(tool),
  separator('tools.group.textColor'),
  ...(['text', 'fill', 'gradient', 'eyedropper'] as const).map(tool),
  separator('tools.group.select'),
  ...(['lasso', 'layers'] as const).map(tool),
];

export const toolLabelKey = (id: string) => `tools.${id}`;

export type InspectorTab = 'layers' | 'properties' | 'adjust' | 'color' | 'lut' | 'looks' | 'history' | 'browse';

export interface WorkspaceDef {
  id: WorkspaceId;
  inspectorTab: InspectorTab;
  tools: readonly ToolId[] | 'all';
}

export const WORKSPACE_DEFS: readonly WorkspaceDef[] = [
  { id: 'studio', inspectorTab: 'layers', tools: 'all' },
  { id: 'develop', inspectorTab: 'adjust', tools: ['select', 'crop', 'hand', 'zoom', 'eyedropper', 'layers'] },
  { id: 'retouch', inspectorTab: 'layers', tools: ['select', 'hand', 'brush', 'eraser', 'stamp', 'warp', 'healing', 'eyedropper', 'lasso', 'layers'] },
  { id: 'design', inspectorTab: 'layers', tools: ['select', 'hand', 'text', 'rect', 'ellipse', 'line', 'arrow', 'pen', 'fill', 'gradient', 'eyedropper', 'layers'] },
  { id: 'browse', inspectorTab: 'browse', tools: ['select', 'hand', 'zoom', 'layers'] },
];

export function workspaceDef(id: string): WorkspaceDef {
  return WORKSPACE_DEFS.find((w) => w.id === id) ?? WORKSPACE_DEFS[0];
}

// The rail of a workspace: studio shows everything; the others their own list plus the active
// tool when it is not in it. Separators stay only in the full rail.
export function railForWorkspace(workspace: string, activeTool: string): RailItem[] {
  const def = workspaceDef(workspace);
  if (def.tools === 'all') return [...RAIL];
  const list: ToolId[] = [...def.tools];
  if ((TOOL_IDS as readonly string[]).includes(activeTool) && !list.includes(activeTool as ToolId)) list.push(activeTool as ToolId);
  return list.map(tool);
}

// "Brush (B)" shows "Brush".
export function withoutShortcutHint(label: string): string {
  return label.replace(/\s*\([^()]*\)\s*$/, '');
}

export type LayoutMode = 'single' | 'h2' | 'v2' | 'grid2x2';

export const LAYOUTS: readonly { mode: LayoutMode; labelKey: string; icon: string; columns: number; rows: number }[] = [
  { mode: 'single', labelKey: 'layout.single', icon: '▢', columns: 1, rows: 1 },
  { mode: 'h2', labelKey: 'layout.h2', icon: '▢▢', columns: 2, rows: 1 },
  { mode: 'v2', labelKey: 'layout.v2', icon: '▢▢', columns: 1, rows: 2 },
  { mode: 'grid2x2', labelKey: 'layout.grid2x2', icon: '▦', columns: 2, rows: 2 },
];

export function layoutOf(mode: string) {
  return LAYOUTS.find((l) => l.mode === mode) ?? LAYOUTS[0];
}

export const paneId = (index: number) => `__pane_${index}`;
export const PANE_0 = paneId(0);

export function paneCount(mode: string): number {
  const l = layoutOf(mode);
  return l.columns * l.rows;
}

// Pane image ids follow the pane count: growing appends the missing pane ids, shrinking drops
// entries from the end.
export function resizePaneImageIds(ids: readonly string[], count: number): string[] {
  const next = ids.slice(0, count);
  for (let i = next.length; i < count; i++) next.push(paneId(i));
  return next;
}

export const TEXT_FONTS = [
  { label: 'System', value: '-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif' },
  { label: 'Serif', value: 'Georgia, Times New Roman, serif' },
  { label: 'Mono', value: 'JetBrains Mono, Consolas, monospace' },
  { label: 'Display', value: 'Impact, Haettenschweiler, Arial Black, sans-serif' },
] as const;

// The mask brush (started from a paint mask in the inspector) paints with the brush size.
export const TOOLS_WITH_OPTIONS: readonly string[] = ['brush', 'eraser', 'pen', 'rect', 'ellipse', 'line', 'arrow', 'text', 'fill', 'gradient', 'stamp', 'warp', 'healing', 'mask-paint'];
export const TOOLS_WITHOUT_COLOR: readonly string[] = ['stamp', 'warp', 'healing', 'mask-paint'];
export const TOOLS_WITH_SIZE: readonly string[] = ['brush', 'eraser', 'stamp', 'warp', 'healing', 'pen', 'rect', 'ellipse', 'line', 'arrow', 'mask-paint'];
