import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useShellStore } from '../stores/shellStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { handleShortcutKey, setShortcutBlocker, type KeyLike } from './keyboard';

// An element as the handler sees it: its tag, whether it is editable, the dialog around it.
function element(tagName: string, { editable = false, inModal = false } = {}) {
  return { tagName, isContentEditable: editable, closest: (sel: string) => (inModal && sel.includes('dialog') ? {} : null) } as unknown as EventTarget;
}
const BODY = element('BODY');

function press(key: string, mods: Partial<KeyLike> = {}): KeyLike & { prevented: boolean } {
  const e = {
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    defaultPrevented: false,
    target: BODY,
    prevented: false,
    preventDefault() {
      e.prevented = true;
    },
    ...mods,
  };
  return e;
}

beforeEach(() => {
  useShellStore.setState({ activeTool: 'select', dialogs: { ...useShellStore.getState().dialogs, palette: false, shortcuts: false, export: false } });
  useWorkspaceStore.setState({ focus: false });
});
afterEach(() => setShortcutBlocker(() => false));

describe('the global key handler', () => {
  it.each([
    // key, modifiers, target, action that runs (null: left alone), default prevented
    ['k', { ctrlKey: true }, BODY, 'commandSearch', true],
    ['K', { metaKey: true }, BODY, 'commandSearch', true],
    ['z', { ctrlKey: true, shiftKey: true }, BODY, 'redo', true],
    ['z', { ctrlKey: true }, element('INPUT'), null, false],
    ['y', { ctrlKey: true }, element('DIV', { editable: true }), null, false],
    ['k', { ctrlKey: true }, element('INPUT'), 'commandSearch', true],
    ['b', {}, BODY, 'tool.brush', false],
    ['b', {}, element('INPUT'), null, false],
    ['b', {}, element('TEXTAREA'), null, false],
    ['b', { altKey: true }, BODY, null, false],
    ['?', { shiftKey: true }, BODY, 'showShortcuts', false],
    ['q', { ctrlKey: true }, BODY, null, false],
    ['b', {}, element('BUTTON', { inModal: true }), null, false],
    ['b', { isComposing: true }, BODY, null, false],
    ['Process', { keyCode: 229 }, BODY, null, false],
    ['Delete', { defaultPrevented: true }, BODY, null, false],
  ] as const)('"%s" %o in %o runs %s', (key, mods, target, action, prevented) => {
    const e = press(key, { ...mods, target });
    expect(handleShortcutKey(e)).toBe(action);
    expect(e.prevented).toBe(prevented);
  });

  it('runs what it matched: the palette, the shortcuts dialog, focus mode, a tool', () => {
    handleShortcutKey(press('k', { ctrlKey: true }));
    expect(useShellStore.getState().dialogs.palette).toBe(true);
    handleShortcutKey(press('?', { shiftKey: true }));
    expect(useShellStore.getState().dialogs.shortcuts).toBe(true);
    handleShortcutKey(press('F', { ctrlKey: true, shiftKey: true }));
    expect(useWorkspaceStore.getState().focus).toBe(true);
    handleShortcutKey(press('c'));
    expect(useShellStore.getState().activeTool).toBe('crop');
  });

  it('a held Shift keeps a tool letter from changing the tool', () => {
    expect(handleShortcutKey(press('B', { shiftKey: true }))).toBe('tool.brush');
    expect(useShellStore.getState().activeTool).toBe('select');
  });

  it('Ctrl+S and Ctrl+Shift+E both open the export dialog; Escape closes it and picks select', () => {
    handleShortcutKey(press('s', { ctrlKey: true }));
    expect(useShellStore.getState().dialogs.export).toBe(true);
    useShellStore.setState({ activeTool: 'brush' });
    handleShortcutKey(press('Escape'));
    expect(useShellStore.getState().dialogs.export).toBe(false);
    expect(useShellStore.getState().activeTool).toBe('select');
    handleShortcutKey(press('E', { ctrlKey: true, shiftKey: true }));
    expect(useShellStore.getState().dialogs.export).toBe(true);
  });

  it('does nothing at all while the gate blocks', () => {
    setShortcutBlocker(() => true);
    const e = press('k', { ctrlKey: true });
    expect(handleShortcutKey(e)).toBeNull();
    expect(e.prevented).toBe(false);
    expect(handleShortcutKey(press('b'))).toBeNull();
    expect(useShellStore.getState().dialogs.palette).toBe(false);
  });
});
