// The question before a project replaces documents with unsaved changes: a modal built straight
// into the page, one at a time.
import { t } from '../i18n';

export type LoadDirtyChoice = 'cancel' | 'save' | 'discard';

let open = false;

export function askLoadDirty(count: number, names: string): Promise<LoadDirtyChoice> {
  if (open) return Promise.resolve('cancel');
  open = true;
  const previous = document.activeElement as HTMLElement | null;
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'qs-modal-backdrop qs-load-dirty-overlay';
    overlay.dataset.testid = 'load-dirty-overlay';
    Object.assign(overlay.style, { position: 'fixed', inset: '0', background: 'rgba(0,0,0,0.55)', zIndex: '10000', display: 'flex', alignItems: 'center', justifyContent: 'center' });
    const box = document.createElement('div');
    box.className = 'qs-modal qs-load-dirty';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    Object.assign(box.style, { background: 'rgb(var(--color-panel))', color: 'inherit', padding: '20px', borderRadius: '8px', maxWidth: '460px' });
    const title = document.createElement('h2');
    title.textContent = 'Unsaved Changes';
    title.id = 'qs-load-dirty-title';
    box.setAttribute('aria-labelledby', title.id);
    const message = document.createElement('p');
    message.textContent = t(count === 1 ? 'project.loadDirtyConfirmOne' : 'project.loadDirtyConfirm', { count, names });
    const row = document.createElement('div');
    Object.assign(row.style, { display: 'flex', gap: '8px', justifyContent: 'flex-end' });
    const done = (choice: LoadDirtyChoice) => {
      open = false;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      previous?.focus?.();
      resolve(choice);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        done('cancel');
      }
    };
    const button = (choice: LoadDirtyChoice, text: string) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'qs-btn';
      b.textContent = text;
      b.dataset.testid = `load-dirty-${choice}`;
      b.addEventListener('click', () => done(choice));
      row.appendChild(b);
      return b;
    };
    button('cancel', t('app.exitCancel'));
    const save = button('save', t('project.loadDirtySave'));
    button('discard', t('project.loadDirtyDiscard'));
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) done('cancel');
    });
    document.addEventListener('keydown', onKey, true);
    box.append(title, message, row);
    overlay.appendChild(box);
    document.body.appendChild(overlay);
    save.focus();
  });
}
