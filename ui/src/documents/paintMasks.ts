// Painted masks of every tab as PNG data URLs under their image keys, not only those of the
// document on screen: runtime masks of the panes, then masks still waiting to be taken.
import type { CanvasApi } from '../canvas/canvasApi';
import { encodePaintMaskPng, peekPendingMask, peekWaitingMask } from '../canvas/paintMaskStore';
import { useParamStore } from '../develop/paramStore';

export function collectPaintMasks(apis: CanvasApi[]): Record<string, string> {
  const out: Record<string, string> = Object.create(null);
  for (const api of apis) {
    try {
      for (const [k, v] of Object.entries(api.exportPaintMaskPngs() ?? {})) if (k && typeof v === 'string') out[k] = v;
    } catch (e) {
      console.warn('[T-147] project maskImages export failed:', e);
    }
  }
  const s = useParamStore.getState();
  const records = [s.perLayer, ...Object.values(s.byTab).map((r) => r.perLayer)];
  for (const perLayer of records) {
    for (const [layerId, p] of Object.entries(perLayer ?? {})) {
      for (const m of ((p?.masks ?? []) as { id: string; type: string; paintedAlphaRef?: string }[])) {
        const ref = m.paintedAlphaRef;
        if (m.type !== 'paint' || typeof ref !== 'string' || !ref || out[ref]) continue;
        let url: string | null | undefined = null;
        for (const api of apis) {
          const e = api.getPaintMaskRuntime(layerId, m.id);
          if (e && !e.blank) {
            url = encodePaintMaskPng(e.data, e.width, e.height);
            if (url) break;
          }
        }
        if (!url) {
          const waiting = peekWaitingMask(ref);
          url = waiting ? encodePaintMaskPng(waiting.data, waiting.width, waiting.height) : peekPendingMask(ref);
        }
        if (url) out[ref] = url;
      }
    }
  }
  return { ...out };
}
