import { describe, expect, it } from 'vitest';
import { en } from '../i18n/en';
import { zh } from '../i18n/zh';
import { COMMANDS, GROUP_ORDER, matchShortcut, shortcutLabel, withShortcut } from './commandTable';

const TABLE_ORDER =
  'file.open file.openProject file.exportLegacy file.quickSave file.export file.saveProject edit.undo edit.redo edit.delete edit.group edit.ungroup edit.reopenTab view.zoomIn view.zoomOut view.zoomReset tool.select tool.brush tool.eraser tool.crop tool.text tool.hand tool.zoom tool.eyedropper ui.commandSearch view.focus view.compare file.new file.batch edit.autoEnhance tool.pen tool.stamp tool.warp tool.healing tool.rect tool.ellipse tool.line tool.arrow tool.fill tool.gradient tool.lasso tool.layers panel.layers panel.properties panel.adjust panel.color panel.lut panel.looks panel.history panel.browse workspace.studio workspace.develop workspace.retouch workspace.design workspace.browse ui.showShortcuts ui.closeModal'.split(' ');

describe('the command table', () => {
  it('holds the 56 commands in table order, 26 of them with keys, every text in both languages', () => {
    expect(COMMANDS.map((c) => c.id)).toEqual(TABLE_ORDER);
    expect(COMMANDS.filter((c) => c.keys.length > 0)).toHaveLength(26);
    for (const c of COMMANDS) {
      expect(en[c.textKey], c.id).toBeTypeOf('string');
      expect(zh[c.textKey], c.id).toBeTypeOf('string');
      expect(GROUP_ORDER).toContain(c.group);
    }
  });

  it.each([
    ['file.open', 'Ctrl+O'],
    ['edit.redo', 'Ctrl+Y / Ctrl+Shift+Z'],
    ['edit.delete', 'Delete / Backspace'],
    ['view.zoomIn', 'Ctrl+'],
    ['ui.showShortcuts', '?'],
    ['ui.closeModal', 'Esc'],
    ['file.quickSave', ''],
    ['no.such', ''],
  ])('labels %s as "%s"', (id, label) => {
    expect(shortcutLabel(id)).toBe(label);
  });

  it('adds the label to a title only when there is one', () => {
    expect(withShortcut('Undo', 'edit.undo')).toBe('Undo (Ctrl+Z)');
    expect(withShortcut('Batch', 'file.batch')).toBe('Batch');
  });
});

describe('matching a key press', () => {
  // ctrl, meta, shift, key -> command id (null: no match)
  it.each([
    [true, false, false, 'z', 'edit.undo'],
    [true, false, true, 'Z', 'edit.redo'],
    [true, false, false, 'y', 'edit.redo'],
    [false, true, true, 'z', 'edit.redo'],
    [true, false, false, 's', 'file.exportLegacy'],
    [true, false, true, 'E', 'file.export'],
    [true, false, false, 'e', null],
    [true, false, true, 'S', 'file.saveProject'],
    [true, false, true, 'O', 'file.openProject'],
    [true, false, false, 'o', 'file.open'],
    [true, false, false, '=', 'view.zoomIn'],
    [true, false, false, 'k', 'ui.commandSearch'],
    [true, false, true, 'T', 'edit.reopenTab'],
    [false, false, false, 'B', 'tool.brush'],
    [false, false, false, 'z', 'tool.zoom'],
    [false, false, false, 'Delete', 'edit.delete'],
    [false, false, false, 'Escape', 'ui.closeModal'],
    [false, false, true, '?', 'ui.showShortcuts'],
    [false, false, false, '?', 'ui.showShortcuts'],
    [true, false, true, '?', null],
    [false, false, false, 'q', null],
  ])('ctrl %s meta %s shift %s "%s" -> %s', (ctrl, meta, shift, key, id) => {
    expect(matchShortcut(ctrl, meta, shift, key)?.id ?? null).toBe(id);
  });
});
