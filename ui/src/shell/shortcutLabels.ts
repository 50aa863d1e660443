// Shortcut labels shown in menus and button titles, by command id.
export const SHORTCUT_LABELS: Record<string, string> = {
  'file.open': 'Ctrl+O',
  'file.openProject': 'Ctrl+Shift+O',
  'file.saveProject': 'Ctrl+Shift+S',
  'file.export': 'Ctrl+Shift+E',
  'edit.undo': 'Ctrl+Z',
  'edit.redo': 'Ctrl+Y / Ctrl+Shift+Z',
  'view.zoomIn': 'Ctrl+',
  'view.zoomOut': 'Ctrl+-',
  'view.zoomReset': 'Ctrl+0',
  'ui.commandSearch': 'Ctrl+K',
};

export const shortcutLabel = (commandId: string) => SHORTCUT_LABELS[commandId] ?? '';

export function withShortcut(text: string, commandId: string): string {
  const label = shortcutLabel(commandId);
  return label ? `${text} (${label})` : text;
}
