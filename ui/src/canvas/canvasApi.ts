// The canvas API: the one door to a pane's document. Each pane's canvas document component hands
// out an object of this shape; the shell keeps the active pane's one. Nothing here throws into its
// caller: failures end in a console warning and a neutral result (null, false or nothing).
import type { Develop, Hsl, Levels, ShadowHighlight } from '../develop/toneDefaults';
import type { LayerParams, LocalMask } from '../develop/layerParams';

// fabric.js objects as the stores and the shell see them. The document's own extra properties:
// id, customName, globalCompositeOperation and, on the page background, _qsIsCanvasBackground,
// _qsDocumentWidth, _qsDocumentHeight.
export interface CanvasObject {
  type: string;
  id?: string;
  customName?: string;
  name?: string;
  globalCompositeOperation?: string;
  visible?: boolean;
  opacity?: number;
  left?: number;
  top?: number;
  width?: number;
  height?: number;
  scaleX?: number;
  scaleY?: number;
  lockMovementX?: boolean;
  _qsIsCanvasBackground?: boolean;
  _qsDocumentWidth?: number;
  _qsDocumentHeight?: number;
  _qsOriginalElement?: CanvasImageSource | null;
  _renderCanvas?: HTMLCanvasElement | null;
  _objects?: CanvasObject[];
  canvas?: FabricCanvasLike | null;
  set(key: string | Record<string, unknown>, value?: unknown): unknown;
  get?(key: string): unknown;
  setCoords?(): void;
  getElement?(): CanvasImageSource | null;
  setElement?(element: CanvasImageSource): unknown;
  clone?(callback: (clone: CanvasObject) => void, propertiesToInclude?: string[]): void;
  [key: string]: unknown;
}

// The parts of the fabric canvas that the stores and the shell use.
export interface FabricCanvasLike {
  getWidth(): number;
  getHeight(): number;
  getObjects(): CanvasObject[];
  getActiveObject(): CanvasObject | null | undefined;
  setActiveObject(object: CanvasObject): unknown;
  discardActiveObject?(): unknown;
  add(...objects: CanvasObject[]): unknown;
  remove(...objects: CanvasObject[]): unknown;
  requestRenderAll(): void;
  renderAll?(): void;
  viewportTransform?: number[];
}

export type ViewportTransform = [number, number, number, number, number, number];

export interface HistogramData {
  r: ArrayLike<number>;
  g: ArrayLike<number>;
  b: ArrayLike<number>;
  l: ArrayLike<number>;
}

export interface ActiveImagePixels {
  width: number;
  height: number;
  rgba: Uint8Array;
}

// One entry of the mask runtime map (alphas never enter documents or stores).
export interface MaskRuntimeEntry {
  data: Uint8Array;
  width: number;
  height: number;
  strokes?: unknown[];
  base?: Uint8Array | null;
  rev?: number;
  // An empty paint-mask raster nothing was painted into: it stores nothing.
  blank?: boolean;
}

// A document's canvas history handed to the per-tab archive.
export interface CanvasHistoryArchive {
  stackId: string;
  tabId: string;
  archivedAt: number;
  stack: unknown[];
  index: number;
  bitmaps: unknown[][];
}

// What `onUnifiedHistory` reports: the canvas history around a snapshot.
export interface UnifiedHistoryState {
  stack: unknown[];
  index: number;
  bitmaps: unknown[][];
  stackId: string | null;
  tabId: string | null;
  entryId: number;
}

export interface PyramidMeta {
  original_width?: number;
  original_height?: number;
  num_levels?: number;
  tile_size?: number;
  levels?: unknown[];
  [key: string]: unknown;
}

export interface TextOptions {
  fontFamily: string;
  fontSize: number;
  bold: boolean;
  italic: boolean;
  underline: boolean;
  textAlign: 'left' | 'center' | 'right';
}

export interface CompareState {
  enabled: boolean;
  target: { json: unknown; bitmaps: unknown[] } | null;
}

export interface PaintMaskTarget {
  layerId: string;
  maskId: string;
  mode: 'add' | 'erase';
}

export type SelectionKind = 'activeSelection' | 'group' | null;

export interface CanvasApi {
  // layers
  addImage(source: HTMLImageElement | HTMLCanvasElement | ImageBitmap | string, options?: { preserveSize?: boolean }): Promise<CanvasObject | null>;
  addBlankCanvasBackground(options?: { width?: number; height?: number; fill?: string }): CanvasObject | null;
  addText(text?: string): void;
  addRect(): void;
  addEllipse(): void;
  getObjects(): CanvasObject[];
  setObjectsOrder(objects: CanvasObject[]): void;
  groupSelected(): boolean;
  ungroupSelected(): boolean;
  applyCrop(): boolean;

  // history
  undo(): void;
  redo(): void;
  canUndo(): boolean;
  canRedo(): boolean;
  jumpToHistory(index: number, onSettled?: () => void): boolean;
  getHistoryIndex(): number;
  saveSnapshot(): void;
  // The history restarts as one entry: the document as it is now (a document just opened).
  restartHistoryFromDocument(): Promise<boolean>;
  setNextCanvasSaveLabel(label: string): void;
  setHistorySuspended(suspended: boolean): void;
  bumpPixelRevision(): void;
  clearAll(): void;
  archiveCurrentStack(): boolean;
  restoreHistoryArchive(archive: CanvasHistoryArchive, options?: { onSettled?: () => void }): boolean;
  hasHistoryArchive(tabId: string): boolean;
  getCurrentStackId(): string | null;
  getDocumentOwner(): string | null;
  setDocumentOwner(tabId: string | null): void;

  // documents
  getSerializedData(options?: { includeDocument?: boolean }): Record<string, unknown> | null;
  loadSerializedData(document: unknown, callback?: () => void): void;
  getCanvasDataURL(): string | null;
  // The composed document at its own size (one output pixel per document pixel), whatever the
  // pane's size, zoom or pan; null without a document or while the pane shows a pyramid.
  getDocumentCanvas(): HTMLCanvasElement | null;
  getCanvas(): FabricCanvasLike | null;
  getWebGLCanvas(): HTMLCanvasElement | null;
  getWebGLContext(): WebGL2RenderingContext | null;

  // view
  setZoom(percent: number, x?: number, y?: number): number;
  zoomIn(x?: number, y?: number): number;
  zoomOut(x?: number, y?: number): number;
  resetZoom(): void;
  getZoomPercent(): number;
  // What the view shows one image pixel as, in percent: the zoom times the pyramid's fit in pyramid
  // mode, else the zoom.
  getViewZoomPercent(): number;
  getDocumentDimensions(): { width: number; height: number } | null;

  // develop renderer
  getHistogramData(): HistogramData | null;
  isPyramidMode(): boolean;
  getPyramidHistogram(downsample: number): Promise<HistogramData | null> | HistogramData | null;
  getActivePyramidId(): string;
  setWebGLExposure(ev: number): void;
  setCurves(lut: Uint8Array | null): void;
  setLevels(levels: Levels): void;
  setHSL(hsl: Hsl): void;
  setShadowHighlight(values: ShadowHighlight): void;
  setDevelop(develop: Develop): void;
  setLUT(texture: WebGLTexture): void;
  setLUTIntensity(intensity: number): void;
  clearLUT(): void;
  resetAdjustmentsToOriginal(object?: CanvasObject): boolean;
  reloadActiveImageInWebGL(): void;
  // Asks for the develop result to be baked into the target image (debounced by the canvas).
  requestBake(): void;

  // pixels
  getActiveImagePixels(): ActiveImagePixels | null;
  updateActiveImagePixels(rgba: Uint8Array, width: number, height: number): void;
  setFabricCanvasBlendMode(mode: string | null | undefined): void;
  applyFilters(object: CanvasObject, params: LayerParams): void;

  // masks
  registerAiMaskRuntime(layerId: string, maskId: string, alpha: Uint8Array, width: number, height: number): boolean;
  clearAiMaskRuntime(layerId: string, maskId: string): void;
  getPaintMaskRuntime(layerId: string, maskId: string): MaskRuntimeEntry | null;
  ensurePaintMaskRuntime(layerId: string, maskId: string, width: number, height: number): MaskRuntimeEntry | null;
  exportPaintMaskPngs(): Record<string, string>;
  importPaintMaskPngs(map: Record<string, string>): number;
  remapPaintMaskKeys(from: string, to: string): unknown;

  // pyramids
  loadPyramidImage(meta: PyramidMeta): void;
  loadPyramidImageFor(imageId: string, meta: PyramidMeta): void;
  clearPyramidImage(imageId: string): void;
  setActiveImage(imageId: string): void;
  listPyramidImages(): string[];
}

// The component's inputs (all optional); the callbacks are read through references, so the
// latest one is called even from handlers installed earlier.
export interface CanvasDocumentProps {
  tool?: string;
  brushColor?: string;
  brushSize?: number;
  warpStrength?: number;
  textOptions?: TextOptions;
  paneId?: string;
  activeLayerId?: string | null;
  activeCurves?: Record<string, { x: number; y: number }[]> | null;
  activeMasks?: LocalMask[] | null;
  compareState?: CompareState;
  paintMaskTarget?: PaintMaskTarget | null;
  onObjectsChange?(objects: CanvasObject[]): void;
  onActiveLayerChange?(id: string | null): void;
  onSelectionKindChange?(kind: string | null): void;
  onHistoryChange?(canUndo: boolean, canRedo: boolean): void;
  onUnifiedHistory?(state: UnifiedHistoryState): void;
  onParamCanvasSave?(label?: string): void;
  onCropActiveChange?(active: boolean): void;
  onMasksChange?(masks: LocalMask[]): void;
  onMasksChangeCommitted?(masks: LocalMask[]): void;
  compareTextureReady?(): void;
}
