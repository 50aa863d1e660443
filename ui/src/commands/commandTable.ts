// The one table of commands: it drives the keyboard shortcuts, the shortcuts dialog, the command
// palette and the shortcut labels of menus and button titles.
export type CommandGroup = 'file' | 'edit' | 'view' | 'tools' | 'ui';

export const GROUP_ORDER: readonly CommandGroup[] = ['file', 'edit', 'view', 'tools', 'ui'];

export interface CommandKey {
  ctrl: boolean;
  shift: boolean;
  // lower case
  key: string;
  label: string;
}

export interface CommandEntry {
  id: string;
  group: CommandGroup;
  keys: readonly CommandKey[];
  textKey: string;
  action: string;
}

const ctrl = (key: string, label: string, shift = false): CommandKey => ({ ctrl: true, shift, key, label });
const plain = (key: string, label: string): CommandKey => ({ ctrl: false, shift: false, key, label });

function entry(id: string, group: CommandGroup, textKey: string, action: string, keys: CommandKey[] = []): CommandEntry {
  return { id, group, keys, textKey: `shortcuts.desc.${textKey}`, action };
}

const tool = (name: string, keys: CommandKey[] = [], textKey = name) => entry(`tool.${name}`, 'tools', textKey, `tool.${name}`, keys);
const panel = (name: string) => entry(`panel.${name}`, 'view', `panel.${name}`, `panel.${name}`);
const workspace = (name: string) => entry(`workspace.${name}`, 'view', `workspace.${name}`, `workspace.${name}`);

// Table order decides which entry a key press matches and how ties are ordered.
export const COMMANDS: readonly CommandEntry[] = [
  entry('file.open', 'file', 'open', 'openFile', [ctrl('o', 'Ctrl+O')]),
  entry('file.openProject', 'file', 'openProject', 'loadProject', [ctrl('o', 'Ctrl+Shift+O', true)]),
  entry('file.exportLegacy', 'file', 'export', 'openExport', [ctrl('s', 'Ctrl+S')]),
  entry('file.quickSave', 'file', 'quickSave', 'quickSave'),
  entry('file.export', 'file', 'export', 'openExport', [ctrl('e', 'Ctrl+Shift+E', true)]),
  entry('file.saveProject', 'file', 'saveProject', 'saveProject', [ctrl('s', 'Ctrl+Shift+S', true)]),
  entry('edit.undo', 'edit', 'undo', 'undo', [ctrl('z', 'Ctrl+Z')]),
  entry('edit.redo', 'edit', 'redo', 'redo', [ctrl('y', 'Ctrl+Y'), ctrl('z', 'Ctrl+Shift+Z', true)]),
  entry('edit.delete', 'edit', 'delete', 'deleteLayer', [plain('delete', 'Delete'), plain('backspace', 'Backspace')]),
  entry('edit.group', 'edit', 'group', 'groupSelection', [ctrl('g', 'Ctrl+G')]),
  entry('edit.ungroup', 'edit', 'ungroup', 'ungroupSelection', [ctrl('g', 'Ctrl+Shift+G', true)]),
  entry('edit.reopenTab', 'edit', 'reopenTab', 'reopenTab', [ctrl('t', 'Ctrl+Shift+T', true)]),
  entry('view.zoomIn', 'view', 'zoomIn', 'zoomIn', [ctrl('=', 'Ctrl+')]),
  entry('view.zoomOut', 'view', 'zoomOut', 'zoomOut', [ctrl('-', 'Ctrl+-')]),
  entry('view.zoomReset', 'view', 'zoomReset', 'zoomReset', [ctrl('0', 'Ctrl+0')]),
  tool('select', [plain('v', 'V')]),
  tool('brush', [plain('b', 'B')]),
  tool('eraser', [plain('e', 'E')]),
  tool('crop', [plain('c', 'C')]),
  tool('text', [plain('t', 'T')]),
  tool('hand', [plain('h', 'H')]),
  tool('zoom', [plain('z', 'Z')], 'zoomTool'),
  tool('eyedropper', [plain('i', 'I')], 'colorPicker'),
  entry('ui.commandSearch', 'ui', 'commandSearch', 'commandSearch', [ctrl('k', 'Ctrl+K')]),
  entry('view.focus', 'view', 'focus', 'toggleFocus', [ctrl('f', 'Ctrl+Shift+F', true)]),
  entry('view.compare', 'view', 'compare', 'compare'),
  entry('file.new', 'file', 'new', 'newDocument'),
  entry('file.batch', 'file', 'batch', 'batchExport'),
  entry('edit.autoEnhance', 'edit', 'autoEnhance', 'autoEnhance'),
  ...['pen', 'stamp', 'warp', 'healing', 'rect', 'ellipse', 'line', 'arrow', 'fill', 'gradient', 'lasso', 'layers'].map((n) => tool(n)),
  ...['layers', 'properties', 'adjust', 'color', 'lut', 'looks', 'history', 'browse'].map(panel),
  ...['studio', 'develop', 'retouch', 'design', 'browse'].map(workspace),
  entry('ui.showShortcuts', 'ui', 'showShortcuts', 'showShortcuts', [plain('?', '?')]),
  entry('ui.closeModal', 'ui', 'close', 'closeModal', [plain('escape', 'Esc')]),
];

export function commandById(id: string): CommandEntry | undefined {
  return COMMANDS.find((c) => c.id === id);
}

// The labels of a command's keys joined by " / "; empty without keys.
export function shortcutLabel(commandId: string): string {
  return (commandById(commandId)?.keys ?? []).map((k) => k.label).join(' / ');
}

// "Undo (Ctrl+Z)"; the text alone when the command has no keys.
export function withShortcut(text: string, commandId: string): string {
  const label = shortcutLabel(commandId);
  return label ? `${text} (${label})` : text;
}

// The first entry in table order with a key of these modifiers and this key. The "?" entry
// matches the character whatever the Shift state, since typing it needs Shift on most layouts.
export function matchShortcut(ctrlKey: boolean, metaKey: boolean, shift: boolean, key: string): CommandEntry | null {
  const pressed = key.toLowerCase();
  const withCtrl = ctrlKey || metaKey;
  for (const c of COMMANDS) {
    for (const k of c.keys) {
      if (k.ctrl !== withCtrl || k.key !== pressed) continue;
      if (k.shift === shift || (k.key === '?' && !k.ctrl)) return c;
    }
  }
  return null;
}
