// The global key handler: one key-down listener on the window runs the table's shortcuts.
import { matchShortcut } from './commandTable';
import { runKeyAction } from './actions';

export interface KeyLike {
  key: string;
  keyCode?: number;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

// Tells whether something covers the editor (the update gate) so that no shortcut may act.
let blocked: () => boolean = () => false;
export function setShortcutBlocker(fn: () => boolean): void {
  blocked = fn;
}

function asElement(target: EventTarget | null): Element | null {
  return target && typeof (target as Element).closest === 'function' ? (target as Element) : null;
}

function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (el as HTMLElement).isContentEditable === true;
}

// Any open modal dialog, or one the event came from.
function modalOpen(el: Element | null): boolean {
  if (el?.closest('[role="dialog"][aria-modal="true"]')) return true;
  return typeof document !== 'undefined' && document.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

// Answers the action that ran, or null when the key was left alone.
export function handleShortcutKey(e: KeyLike): string | null {
  if (e.defaultPrevented || e.isComposing || e.keyCode === 229) return null;
  const el = asElement(e.target);
  if (blocked() || modalOpen(el)) return null;
  const inField = isTextEntry(el);
  const withCtrl = e.ctrlKey || e.metaKey;
  if (withCtrl) {
    const k = e.key.toLowerCase();
    if (inField && (k === 'z' || k === 'y')) return null;
    const match = matchShortcut(e.ctrlKey, e.metaKey, e.shiftKey, e.key);
    if (!match) return null;
    e.preventDefault();
    runKeyAction(match.action, e.shiftKey);
    return match.action;
  }
  if (e.altKey || inField) return null;
  const match = matchShortcut(false, false, false, e.key);
  if (!match) return null;
  runKeyAction(match.action, e.shiftKey);
  return match.action;
}

function handleSafely(e: KeyLike): void {
  try {
    handleShortcutKey(e);
  } catch (err) {
    console.warn('[shortcuts] key handler failed:', err);
  }
}

// Keys without Ctrl or Cmd are looked at once the event has reached every listener, so that a
// component's own handling (its preventDefault) wins whatever order the listeners were added in.
export function installGlobalKeys(target: Window = window): () => void {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const onKey = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey) return handleSafely(e);
    const timer = setTimeout(() => {
      timers.delete(timer);
      handleSafely(e);
    }, 0);
    timers.add(timer);
  };
  target.addEventListener('keydown', onKey);
  return () => {
    target.removeEventListener('keydown', onKey);
    timers.forEach(clearTimeout);
  };
}
