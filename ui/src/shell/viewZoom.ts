// The zoom the readouts show: a pyramid is drawn fitted into its pane, so on a pyramid tab the
// readout says what one of its pixels is shown as (the zoom times the fit); otherwise the zoom.
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { getActiveCanvasApi } from './activeCanvas';

export function useViewZoomPercent(): number {
  const zoom = useShellStore((s) => s.zoomPercent);
  const onPyramid = useTabStore((s) => s.tabs.find((x) => x.tabId === s.activeTabId)?.kind === 'pyramid');
  const api = getActiveCanvasApi();
  return onPyramid && api?.isPyramidMode() ? api.getViewZoomPercent() : Math.round(zoom);
}
