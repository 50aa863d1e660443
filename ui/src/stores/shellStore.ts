// The shell's own state for this session (nothing here is persisted).
import { create } from 'zustand';
import type { PaintMaskTarget, SelectionKind, TextOptions } from '../canvas/canvasApi';
import { PANE_0, paneCount, resizePaneImageIds, workspaceDef, type InspectorTab, type LayoutMode } from './tools';
import { useWorkspaceStore } from './workspaceStore';

export type DialogName =
  | 'about'
  | 'licenses'
  | 'newDocument'
  | 'export'
  | 'batchExport'
  | 'shortcuts'
  | 'palette'
  | 'recentFiles'
  | 'exitConfirm';

export const DEFAULT_TEXT_OPTIONS: TextOptions = {
  fontFamily: '-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif',
  fontSize: 32,
  bold: false,
  italic: false,
  underline: false,
  textAlign: 'left',
};

export interface ShellState {
  activeTool: string;
  brushColor: string;
  brushSize: number;
  warpStrength: number;
  textOptions: TextOptions;
  zoomPercent: number;
  inspectorTab: InspectorTab;
  paintMaskTarget: PaintMaskTarget | null;
  selectionKind: SelectionKind;
  dialogs: Record<DialogName, boolean>;
  // where the recent-files popover opens
  recentAnchor: { x: number; y: number } | null;
  loadingCardShowing: boolean;
  layoutMode: LayoutMode;
  activePaneId: string;
  paneImageIds: string[];
  canvasCanUndo: boolean;
  canvasCanRedo: boolean;
  cropActive: boolean;
  cursor: { x: number; y: number } | null;
  dragOver: boolean;
  commandFailed: boolean;

  setActiveTool(tool: string): void;
  setBrushColor(color: string): void;
  setBrushSize(size: number): void;
  setWarpStrength(percent: number): void;
  setTextOptions(patch: Partial<TextOptions>): void;
  setZoomPercent(percent: number): void;
  setInspectorTab(tab: InspectorTab): void;
  setPaintMaskTarget(target: PaintMaskTarget | null): void;
  setSelectionKind(kind: string | null): void;
  openDialog(name: DialogName): void;
  closeDialog(name: DialogName): void;
  setRecentAnchor(anchor: { x: number; y: number } | null): void;
  setLoadingCardShowing(v: boolean): void;
  setLayoutMode(mode: LayoutMode): void;
  setActivePaneId(id: string): void;
  setPaneImageId(paneId: string, imageId: string): void;
  setCanvasHistory(canUndo: boolean, canRedo: boolean): void;
  setCropActive(v: boolean): void;
  setCursor(p: { x: number; y: number } | null): void;
  setDragOver(v: boolean): void;
  setCommandFailed(v: boolean): void;
}

const NO_DIALOGS: Record<DialogName, boolean> = {
  about: false,
  licenses: false,
  newDocument: false,
  export: false,
  batchExport: false,
  shortcuts: false,
  palette: false,
  recentFiles: false,
  exitConfirm: false,
};

export function createShellStore() {
  return create<ShellState>()((set, get) => ({
    activeTool: 'select',
    brushColor: '#5e8cff',
    brushSize: 5,
    warpStrength: 50,
    textOptions: { ...DEFAULT_TEXT_OPTIONS },
    zoomPercent: 100,
    inspectorTab: workspaceDef(useWorkspaceStore.getState().workspace).inspectorTab,
    paintMaskTarget: null,
    selectionKind: null,
    dialogs: { ...NO_DIALOGS },
    recentAnchor: null,
    loadingCardShowing: true,
    layoutMode: 'single',
    activePaneId: PANE_0,
    paneImageIds: [PANE_0],
    canvasCanUndo: false,
    canvasCanRedo: false,
    cropActive: false,
    cursor: null,
    dragOver: false,
    commandFailed: false,

    setActiveTool: (activeTool) => set({ activeTool }),
    setBrushColor: (brushColor) => set({ brushColor }),
    setBrushSize: (brushSize) => set({ brushSize }),
    setWarpStrength: (warpStrength) => set({ warpStrength }),
    setTextOptions: (patch) => set({ textOptions: { ...get().textOptions, ...patch } }),
    setZoomPercent: (zoomPercent) => set({ zoomPercent }),
    setInspectorTab: (inspectorTab) => set({ inspectorTab }),
    setPaintMaskTarget: (paintMaskTarget) => set({ paintMaskTarget }),
    setSelectionKind: (kind) => set({ selectionKind: kind === 'activeSelection' || kind === 'group' ? kind : null }),
    openDialog: (name) => set({ dialogs: { ...get().dialogs, [name]: true } }),
    closeDialog: (name) => set({ dialogs: { ...get().dialogs, [name]: false } }),
    setRecentAnchor: (recentAnchor) => set({ recentAnchor }),
    setLoadingCardShowing: (loadingCardShowing) => set({ loadingCardShowing }),
    setLayoutMode: (layoutMode) => {
      const count = paneCount(layoutMode);
      const activeIndex = Number(get().activePaneId.replace('__pane_', ''));
      set({
        layoutMode,
        paneImageIds: resizePaneImageIds(get().paneImageIds, count),
        activePaneId: activeIndex >= 0 && activeIndex < count ? get().activePaneId : PANE_0,
      });
    },
    setActivePaneId: (activePaneId) => set({ activePaneId }),
    setPaneImageId: (paneId, imageId) => {
      const index = Number(paneId.replace('__pane_', ''));
      if (!Number.isInteger(index) || index < 0 || index >= get().paneImageIds.length) return;
      const ids = get().paneImageIds.slice();
      ids[index] = imageId;
      set({ paneImageIds: ids });
    },
    setCanvasHistory: (canvasCanUndo, canvasCanRedo) => set({ canvasCanUndo, canvasCanRedo }),
    setCropActive: (cropActive) => set({ cropActive }),
    setCursor: (cursor) => set({ cursor }),
    setDragOver: (dragOver) => set({ dragOver }),
    setCommandFailed: (commandFailed) => set({ commandFailed }),
  }));
}

export const useShellStore = createShellStore();
