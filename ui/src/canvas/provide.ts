// Hands the canvas document component to the shell's panes.
import { provide, type CanvasDocumentComponent } from '../stores/integrations';
import { useShellStore } from '../stores/shellStore';
import { CanvasDocument } from './CanvasDocument';

provide({ CanvasDocument: CanvasDocument as unknown as CanvasDocumentComponent });

// A colour picked on the canvas becomes the brush colour.
if (typeof window !== 'undefined')
  window.addEventListener('qs:colorPicked', (e) => {
    const c = (e as CustomEvent).detail;
    if (typeof c === 'string' && /^#[0-9a-f]{6}$/.test(c)) useShellStore.getState().setBrushColor(c);
  });
