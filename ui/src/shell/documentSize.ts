// The document size the status bar shows and the PSD export uses.
import { getActiveTab } from '../stores/tabStore';
import { getActiveCanvasApi } from './activeCanvas';
import { integrations } from '../stores/integrations';

export function documentSize(): { width: number; height: number } {
  const tab = getActiveTab();
  if (!tab) return { width: 0, height: 0 };
  const pyramid = integrations.pyramids?.originalSize(tab.imageId);
  if (pyramid) return pyramid;
  const api = getActiveCanvasApi();
  const dims = api?.getDocumentDimensions?.();
  if (dims) return dims;
  const image = api?.getObjects?.().find((o) => o.type === 'image');
  if (image && image.width && image.height) {
    return { width: Math.round(image.width), height: Math.round(image.height) };
  }
  return { width: 800, height: 600 };
}
