// The editor's dialogs: the page behind is marked inert, focus moves into the dialog once and
// comes back on close, Escape closes it (not from a text field), Tab wraps around.
import { useLayoutEffect, useRef, type ReactNode, type RefObject, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';

export const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  "input:not([disabled]):not([type='hidden'])",
  'select:not([disabled])',
  'textarea:not([disabled])',
  "[tabindex]:not([tabindex='-1'])",
].join(',');

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.hasAttribute('disabled') && el.getAttribute('aria-hidden') !== 'true' && !el.closest('[aria-hidden="true"]'),
  );
}

const NON_TEXT_INPUTS = ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'];

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.includes(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

// Marks the overlay's siblings inert while it is open; answers the undo.
function markInert(overlay: HTMLElement): () => void {
  overlay.setAttribute('data-qs-modal-overlay', 'true');
  const saved: [Element, string | null, string | null][] = [];
  for (const sib of [...(overlay.parentElement?.children ?? [])]) {
    if (sib === overlay) continue;
    saved.push([sib, sib.getAttribute('aria-hidden'), sib.getAttribute('data-qs-modal-inert')]);
    sib.setAttribute('aria-hidden', 'true');
    sib.setAttribute('data-qs-modal-inert', 'true');
  }
  return () => {
    overlay.removeAttribute('data-qs-modal-overlay');
    for (const [el, aria, inert] of saved) {
      if (aria === null) el.removeAttribute('aria-hidden');
      else el.setAttribute('aria-hidden', aria);
      if (inert === null) el.removeAttribute('data-qs-modal-inert');
      else el.setAttribute('data-qs-modal-inert', inert);
    }
  };
}

export interface ModalProps {
  onClose(): void;
  labelledBy?: string;
  label?: string;
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  overlayClassName?: string;
  // a press on the dimmed area outside the dialog closes it
  closeOnBackdrop?: boolean;
  testId?: string;
  children: ReactNode;
}

export function Modal({ onClose, labelledBy, label, initialFocus, className, overlayClassName, closeOnBackdrop = true, testId, children }: ModalProps) {
  const overlayRef = useRef<HTMLDivElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    const overlay = overlayRef.current;
    const dialog = dialogRef.current;
    if (!overlay || !dialog) return;
    const previous = document.activeElement as HTMLElement | null;
    const unmark = markInert(overlay);
    let done = false;
    const focusOnce = () => {
      if (done) return;
      done = true;
      const target = initialFocus?.current ?? focusableIn(dialog)[0] ?? dialog;
      target.focus();
    };
    const frame = requestAnimationFrame(focusOnce);
    const timer = setTimeout(focusOnce, 0);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      unmark();
      if (previous && document.contains(previous)) previous.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    if (e.key === 'Escape') {
      if (isTextField(document.activeElement) && dialog.contains(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key === 'Tab') {
      const items = focusableIn(dialog);
      e.preventDefault();
      if (items.length === 0) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i < 0 || i === items.length - 1 ? 0 : i + 1;
      items[next].focus();
    }
  };

  return createPortal(
    <div
      ref={overlayRef}
      className={`qs-modal-overlay ${overlayClassName ?? ''}`}
      data-testid={testId ? `${testId}-overlay` : undefined}
      onMouseDown={(e) => {
        if (closeOnBackdrop && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={labelledBy ? undefined : label}
        tabIndex={-1}
        className={`qs-modal ${className ?? ''}`}
        data-testid={testId}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
