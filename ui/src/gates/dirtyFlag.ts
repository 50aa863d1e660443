// Keeps the native dirty flag equal to "any tab dirty": sent once at start, so a reloaded page
// never leaves the flag of the page before it, and again on every change.
import { invoke } from '../platform';
import { anyTabDirty, useTabStore } from '../stores/tabStore';

export function followDirtyFlag(): () => void {
  const send = (dirty: boolean) => invoke('set_dirty', { dirty }).catch((e) => console.warn('[shell] set_dirty failed:', e));
  let sent = anyTabDirty();
  void send(sent);
  return useTabStore.subscribe((s) => {
    const dirty = anyTabDirty(s);
    if (dirty === sent) return;
    sent = dirty;
    void send(dirty);
  });
}
