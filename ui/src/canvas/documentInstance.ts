// The mutable record a canvas document's parts share: the fabric canvas, the renderer, the
// history and the state of tools, comparisons and the view.
import type { fabric } from 'fabric';
import type { DevelopRendererApi } from '../develop/renderer/DevelopRenderer';
import type { StoredSource } from '../retouch/retouchTools';
import type { MaskRuntimeEntry } from './canvasApi';
import type { CanvasHistory } from './canvasHistory';
import type { IdPrefix } from './ids';
import type { ViewState } from './paneFollow';

export interface DocumentInstance {
  canvas: fabric.Canvas | null;
  renderer: DevelopRendererApi | null;
  placeholder: fabric.Object | null;
  counter: number;
  history: CanvasHistory | null;
  snapshotTimer: ReturnType<typeof setTimeout> | null;
  masks: Map<string, MaskRuntimeEntry>;
  compareRequest: number;
  ratio: number;
  idPrefixOverride: IdPrefix | null;
  lastCurves: string | undefined;
  uninstallTool: (() => void) | null;
  crop: { frame: fabric.Rect | null };
  cloneSource: { current: StoredSource | null };
  healSource: { current: StoredSource | null };
  jumpInFlight: boolean;
  queuedJump: { index: number; settled: (() => void)[] } | null;
  comparing: boolean;
  compareKey: unknown;
  other: Record<string, boolean>;
  fit: ViewState['fit'];
  fitZoomSet: number;
}
