// Hands the canvas document component to the shell's panes.
import { provide, type CanvasDocumentComponent } from '../shell/integrations';
import { CanvasDocument } from './CanvasDocument';

provide({ CanvasDocument: CanvasDocument as unknown as CanvasDocumentComponent });
