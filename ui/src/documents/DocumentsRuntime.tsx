// What runs while the editor is shown: the activation event, dirty tracking, drops, the
// eyedropper's colour, the autosave (restored once, then written after changes).
import { useEffect } from 'react';
import { getCurrentWindow } from '../platform';
import { useShellStore } from '../stores/shellStore';
import { pyramidStore } from '../pyramid/pyramidStore';
import { restoreAutosave, scheduleAutosave } from '../autosave/autosave';
import { ACTIVATE_TAB_EVENT, activateTabQueued, tabCanvas, trackDirty } from '../tabs/tabActions';
import { collectPaintMasks } from './paintMasks';
import { dropFile } from './openers';
import { isDroppable } from './fileKinds';

let restored = false;

export function DocumentsRuntime() {
  useEffect(() => {
    const offs: (() => void)[] = [];
    const onActivate = (e: Event) => {
      const id = (e as CustomEvent<{ tabId?: string }>).detail?.tabId;
      if (id) void activateTabQueued(id);
    };
    window.addEventListener(ACTIVATE_TAB_EVENT, onActivate);
    offs.push(() => window.removeEventListener(ACTIVATE_TAB_EVENT, onActivate));
    const onColor = (e: Event) => {
      const c = (e as CustomEvent<string>).detail;
      if (typeof c === 'string') useShellStore.getState().setBrushColor(c);
    };
    window.addEventListener('qs:colorPicked', onColor);
    offs.push(() => window.removeEventListener('qs:colorPicked', onColor));
    offs.push(trackDirty());

    if (!restored) {
      restored = true;
      restoreAutosave();
    }
    offs.push(scheduleAutosave(tabCanvas, () => collectPaintMasks([tabCanvas()].filter((a) => !!a) as never)));

    let unlisten: (() => void) | null = null;
    let gone = false;
    getCurrentWindow()
      .onDragDropEvent((event) => {
        const p = event.payload as { type: string; paths?: string[] };
        const shell = useShellStore.getState();
        if (p.type === 'enter' || p.type === 'over') shell.setDragOver(true);
        else if (p.type === 'leave') shell.setDragOver(false);
        else if (p.type === 'drop') {
          shell.setDragOver(false);
          const path = p.paths?.[0];
          if (!path) return;
          if (!isDroppable(path)) {
            console.warn('Unsupported file type dropped:', path);
            return;
          }
          void dropFile(path);
        }
      })
      .then((off) => {
        if (gone) off();
        else unlisten = off;
      })
      .catch((e) => console.warn('[drop] listener failed:', e));
    offs.push(() => {
      gone = true;
      unlisten?.();
    });
    return () => {
      for (const off of offs) off();
      void pyramidStore.dropAll();
    };
  }, []);
  return null;
}
