import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { buildPaletteCommands, runPaletteCommand, searchCommands, type PaletteContext } from './actions';

const NONE: PaletteContext = { hasDocument: false, canUndo: false, canRedo: false, selectionKind: null, activeLayerIsImage: false, autoEnhanceRunning: false };
const DOC: PaletteContext = { ...NONE, hasDocument: true };
const ids = (list: { id: string }[]) => list.map((c) => c.id);

afterEach(() => useLanguageStore.getState().setLanguage('en'));

describe('the palette commands', () => {
  it('leave out the keyboard-only entries and those without a runner', () => {
    const list = ids(buildPaletteCommands(DOC));
    for (const id of ['file.exportLegacy', 'ui.closeModal', 'ui.commandSearch', 'edit.delete', 'edit.reopenTab']) expect(list).not.toContain(id);
    expect(list).toHaveLength(51);
    expect(list.slice(0, 3)).toEqual(['file.open', 'file.openProject', 'file.quickSave']);
  });

  it('search English, Chinese and the id at once, labelled in the current language', () => {
    useLanguageStore.getState().setLanguage('zh');
    const crop = buildPaletteCommands(DOC).find((c) => c.id === 'tool.crop')!;
    expect(crop.label).toBe('裁剪');
    expect(crop.searchText).toBe('Crop 裁剪 tool.crop');
  });

  // command id, context -> disabled reason
  it.each([
    ['tool.crop', NONE, 'studio.needsDocument'],
    ['tool.crop', DOC, null],
    ['file.saveProject', NONE, 'studio.needsDocument'],
    ['view.compare', NONE, 'studio.needsDocument'],
    ['panel.layers', NONE, null],
    ['workspace.develop', NONE, null],
    ['file.open', NONE, null],
    ['file.new', NONE, null],
    ['edit.undo', DOC, 'studio.noUndo'],
    ['edit.undo', { ...DOC, canUndo: true }, null],
    ['edit.redo', DOC, 'studio.noRedo'],
    ['edit.autoEnhance', DOC, 'studio.needsImage'],
    ['edit.autoEnhance', { ...DOC, activeLayerIsImage: true }, null],
    ['edit.autoEnhance', { ...DOC, activeLayerIsImage: true, autoEnhanceRunning: true }, 'studio.running'],
    ['edit.group', NONE, 'studio.needsDocument'],
    ['edit.group', DOC, 'studio.needsMultiSelect'],
    ['edit.group', { ...DOC, selectionKind: 'activeSelection' }, null],
    ['edit.ungroup', { ...DOC, selectionKind: 'activeSelection' }, 'studio.needsGroup'],
    ['edit.ungroup', { ...DOC, selectionKind: 'group' }, null],
  ] as const)('%s is disabled with %s', (id, context, reason) => {
    expect(buildPaletteCommands(context).find((c) => c.id === id)!.disabledReason).toBe(reason);
  });
});

describe('searching', () => {
  const commands = buildPaletteCommands(DOC);

  it('"layers" puts both entries that start with it first, in table order', () => {
    expect(ids(searchCommands(commands, 'layers', [], [])).slice(0, 2)).toEqual(['tool.layers', 'panel.layers']);
  });

  it('a pinned or recent entry moves ahead of its tie', () => {
    expect(ids(searchCommands(commands, 'layers', ['panel.layers'], [])).slice(0, 2)).toEqual(['panel.layers', 'tool.layers']);
    expect(ids(searchCommands(commands, 'layers', [], ['panel.layers'])).slice(0, 2)).toEqual(['panel.layers', 'tool.layers']);
  });

  it.each([
    ['crop', 'tool.crop'],
    ['裁剪', 'tool.crop'],
    ['  CROP ', 'tool.crop'],
    ['tool.crop', 'tool.crop'],
    ['save project', 'file.saveProject'],
  ])('"%s" finds %s first', (query, id) => {
    expect(searchCommands(commands, query, [], [])[0]?.id).toBe(id);
  });

  it('every token must occur; nothing matches a word that is nowhere', () => {
    expect(searchCommands(commands, 'crop zebra', [], [])).toEqual([]);
  });

  it('an empty query lists pinned (table order), then recent (newest first), then the rest', () => {
    const out = ids(searchCommands(commands, '', ['tool.text', 'file.open'], ['view.compare', 'tool.brush']));
    expect(out.slice(0, 4)).toEqual(['file.open', 'tool.text', 'view.compare', 'tool.brush']);
    expect(out).toHaveLength(commands.length);
    expect(out[4]).toBe('file.openProject');
  });
});

describe('running a palette command', () => {
  beforeEach(() => {
    useWorkspaceStore.setState({ recent: [], pinned: [] });
    useShellStore.setState({ dialogs: { ...useShellStore.getState().dialogs, palette: true, shortcuts: false }, commandFailed: true });
  });

  it('closes the palette, runs after it closed and records the id as recent', async () => {
    const cmd = buildPaletteCommands(DOC).find((c) => c.id === 'ui.showShortcuts')!;
    runPaletteCommand(cmd);
    expect(useShellStore.getState().dialogs.palette).toBe(false);
    expect(useShellStore.getState().commandFailed).toBe(false);
    expect(useShellStore.getState().dialogs.shortcuts).toBe(false);
    await new Promise((r) => setTimeout(r, 5));
    expect(useShellStore.getState().dialogs.shortcuts).toBe(true);
    expect(useWorkspaceStore.getState().recent).toEqual(['ui.showShortcuts']);
  });

  it('a disabled command does nothing; a failing one shows the failure notice', async () => {
    const disabled = buildPaletteCommands(NONE).find((c) => c.id === 'tool.crop')!;
    runPaletteCommand(disabled);
    expect(useShellStore.getState().dialogs.palette).toBe(true);
    const failing = { ...buildPaletteCommands(DOC)[0], run: () => Promise.reject(new Error('boom')) };
    runPaletteCommand(failing);
    await new Promise((r) => setTimeout(r, 5));
    expect(useShellStore.getState().commandFailed).toBe(true);
    expect(useWorkspaceStore.getState().recent).toEqual([]);
  });
});
