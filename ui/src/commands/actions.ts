// What each action of the command table does, for the keyboard and for the palette.
import { t, translate } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { getActiveCanvasApi } from '../shell/activeCanvas';
import { redo, undo } from '../shell/historyActions';
import { runDocumentOperation } from '../stores/integrations';
import { selectToolFromRail } from '../shell/ToolRail';
import { zoomBy } from '../shell/TopBar';
import { switchWorkspace } from '../shell/WorkspaceBar';
import type { InspectorTab } from '../stores/tools';
import { COMMANDS, type CommandEntry } from './commandTable';

const shell = () => useShellStore.getState();

// The actions that both the keyboard and the palette run the same way.
const SHARED: Record<string, () => unknown> = {
  commandSearch: () => shell().openDialog('palette'),
  toggleFocus: () => useWorkspaceStore.getState().toggleFocus(),
  openFile: () => runDocumentOperation('openFile'),
  loadProject: () => runDocumentOperation('loadProject'),
  saveProject: () => runDocumentOperation('saveProject'),
  quickSave: () => runDocumentOperation('quickSave'),
  openExport: () => shell().openDialog('export'),
  undo,
  redo,
  zoomIn: () => zoomBy('in'),
  zoomOut: () => zoomBy('out'),
  zoomReset: () => zoomBy('reset'),
  groupSelection: () => getActiveCanvasApi()?.groupSelected(),
  ungroupSelection: () => getActiveCanvasApi()?.ungroupSelected(),
  showShortcuts: () => shell().openDialog('shortcuts'),
};

// The active layer's object leaves its canvas.
export function deleteActiveLayer(): void {
  const api = getActiveCanvasApi();
  const canvas = api?.getCanvas();
  const id = useLayersStore.getState().activeLayerId;
  if (!canvas || !id) return;
  const object = canvas.getObjects().find((o) => o.id === id);
  if (!object) return;
  canvas.remove(object);
  canvas.requestRenderAll();
}

export function closeModals(): void {
  const s = shell();
  for (const name of ['about', 'export', 'shortcuts'] as const) if (s.dialogs[name]) s.closeDialog(name);
  useLayersStore.getState().setContextMenu(null);
  s.setActiveTool('select');
}

// An action pressed on the keyboard. `shift` tells whether Shift was held (a held Shift keeps
// the tool letters from changing the tool).
export function runKeyAction(action: string, shift: boolean): unknown {
  if (action.startsWith('tool.')) {
    if (!shift) shell().setActiveTool(action.slice(5));
    return undefined;
  }
  if (action === 'deleteLayer') return deleteActiveLayer();
  if (action === 'closeModal') return closeModals();
  if (action === 'reopenTab') return runDocumentOperation('reopenTab');
  const run = SHARED[action];
  return run ? run() : undefined;
}

// ---- the palette's commands ----

export interface PaletteContext {
  hasDocument: boolean;
  canUndo: boolean;
  canRedo: boolean;
  selectionKind: string | null;
  activeLayerIsImage: boolean;
  autoEnhanceRunning: boolean;
}

export interface PaletteCommand extends CommandEntry {
  label: string;
  searchText: string;
  run: () => unknown;
  // a text key, or null when the command can run
  disabledReason: string | null;
}

const LEFT_OUT = new Set(['file.exportLegacy', 'ui.closeModal', 'ui.commandSearch', 'edit.delete']);

let autoEnhanceRunning = false;
const autoEnhanceListeners = new Set<() => void>();
export const isAutoEnhanceRunning = () => autoEnhanceRunning;
export function onAutoEnhanceRunning(fn: () => void): () => void {
  autoEnhanceListeners.add(fn);
  return () => autoEnhanceListeners.delete(fn);
}
async function runAutoEnhance(): Promise<void> {
  if (autoEnhanceRunning) return;
  autoEnhanceRunning = true;
  autoEnhanceListeners.forEach((fn) => fn());
  try {
    await runDocumentOperation('autoEnhance');
  } finally {
    autoEnhanceRunning = false;
    autoEnhanceListeners.forEach((fn) => fn());
  }
}

const needsDocument = (c: PaletteContext) => (c.hasDocument ? null : 'studio.needsDocument');

// Runner and disabled reason of an action in the palette; null when the palette has no runner.
function paletteRunner(action: string): { run: () => unknown; reason: (c: PaletteContext) => string | null } | null {
  if (action.startsWith('tool.')) return { run: () => selectToolFromRail(action.slice(5)), reason: needsDocument };
  if (action.startsWith('panel.')) {
    return {
      run: () => {
        if (useWorkspaceStore.getState().focus) useWorkspaceStore.getState().toggleFocus();
        shell().setInspectorTab(action.slice(6) as InspectorTab);
      },
      reason: () => null,
    };
  }
  if (action.startsWith('workspace.')) return { run: () => switchWorkspace(action.slice(10)), reason: () => null };
  switch (action) {
    case 'quickSave':
    case 'saveProject':
    case 'openExport':
    case 'zoomIn':
    case 'zoomOut':
    case 'zoomReset':
      return { run: SHARED[action], reason: needsDocument };
    case 'compare':
      return {
        run: () => {
          const p = useParamStore.getState();
          p.setCompareState({ enabled: !p.compareEnabled, index: 0 });
        },
        reason: needsDocument,
      };
    case 'undo':
      return { run: undo, reason: (c) => (c.canUndo ? null : 'studio.noUndo') };
    case 'redo':
      return { run: redo, reason: (c) => (c.canRedo ? null : 'studio.noRedo') };
    case 'autoEnhance':
      return { run: runAutoEnhance, reason: (c) => (c.autoEnhanceRunning ? 'studio.running' : c.activeLayerIsImage ? null : 'studio.needsImage') };
    case 'groupSelection':
      return { run: SHARED.groupSelection, reason: (c) => needsDocument(c) ?? (c.selectionKind === 'activeSelection' ? null : 'studio.needsMultiSelect') };
    case 'ungroupSelection':
      return { run: SHARED.ungroupSelection, reason: (c) => needsDocument(c) ?? (c.selectionKind === 'group' ? null : 'studio.needsGroup') };
    case 'openFile':
    case 'loadProject':
    case 'toggleFocus':
    case 'showShortcuts':
      return { run: SHARED[action], reason: () => null };
    case 'newDocument':
      return { run: () => shell().openDialog('newDocument'), reason: () => null };
    case 'batchExport':
      return { run: () => shell().openDialog('batchExport'), reason: () => null };
    default:
      return null;
  }
}

// The state the disabled reasons read, from the stores.
export function currentPaletteContext(): PaletteContext {
  const s = shell();
  const p = useParamStore.getState();
  const layers = useLayersStore.getState();
  const active = layers.layers.find((r) => r.id === layers.activeLayerId);
  return {
    hasDocument: useTabStore.getState().tabs.length > 0,
    canUndo: s.canvasCanUndo || p.canUndo(),
    canRedo: s.canvasCanRedo || p.canRedo(),
    selectionKind: s.selectionKind,
    activeLayerIsImage: active?.object?.type === 'image',
    autoEnhanceRunning,
  };
}

export function buildPaletteCommands(context: PaletteContext = currentPaletteContext()): PaletteCommand[] {
  const out: PaletteCommand[] = [];
  for (const c of COMMANDS) {
    if (LEFT_OUT.has(c.id)) continue;
    const runner = paletteRunner(c.action);
    if (!runner) continue;
    out.push({
      ...c,
      label: t(c.textKey),
      searchText: `${translate('en', c.textKey)} ${translate('zh', c.textKey)} ${c.id}`,
      run: runner.run,
      disabledReason: runner.reason(context),
    });
  }
  return out;
}

// Keeps the commands that hold every token, best first: pinned 200, recent 100 - position, plus
// 1000 when the label starts with the query; ties in table order.
export function searchCommands<C extends { id: string; label: string; searchText: string }>(
  commands: readonly C[],
  query: string,
  pinned: readonly string[],
  recent: readonly string[],
): C[] {
  const tokens = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const joined = tokens.join(' ');
  const scored: { c: C; score: number; order: number }[] = [];
  commands.forEach((c, order) => {
    const haystack = (c.searchText || c.label).toLowerCase();
    if (!tokens.every((tk) => haystack.includes(tk))) return;
    const at = recent.indexOf(c.id);
    let score = pinned.includes(c.id) ? 200 : at >= 0 ? 100 - at : 0;
    if (tokens.length > 0 && c.label.toLowerCase().startsWith(joined)) score += 1000;
    scored.push({ c, score, order });
  });
  scored.sort((a, b) => b.score - a.score || a.order - b.order);
  return scored.map((s) => s.c);
}

// Running a command from the palette or from a pinned button: a disabled one does nothing;
// otherwise the palette closes, the runner runs once it has closed, and the id becomes recent.
export function runPaletteCommand(command: PaletteCommand): void {
  if (command.disabledReason) return;
  const s = shell();
  s.closeDialog('palette');
  s.setCommandFailed(false);
  setTimeout(() => {
    Promise.resolve()
      .then(() => command.run())
      .then(() => useWorkspaceStore.getState().recordCommand(command.id))
      .catch((e) => {
        console.warn('[workbench] command failed', e);
        shell().setCommandFailed(true);
      });
  }, 0);
}

// What the workspace bar's pinned buttons ask of the table.
export const commandRunner = {
  label(id: string): string | null {
    return buildPaletteCommands().find((c) => c.id === id)?.label ?? null;
  },
  disabledReason(id: string): string | null {
    const reason = buildPaletteCommands().find((c) => c.id === id)?.disabledReason;
    return reason ? t(reason) : null;
  },
  run(id: string): void {
    const c = buildPaletteCommands().find((x) => x.id === id);
    if (c) runPaletteCommand(c);
  },
};
