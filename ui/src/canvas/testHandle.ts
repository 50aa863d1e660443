// A handle for browser tests and benchmarks, installed only when local storage holds
// "qs:testHandle:v1" = "1" (tests set it before the page loads). It gives page-level access to
// the renderer, the curve tables and canvas documents mounted on their own in the page.
import { createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { giveBackBytes, invoke } from '../platform';
import { createDevelopRenderer } from '../develop/renderer/DevelopRenderer';
import { createLutTexture } from '../develop/renderer/lutTexture';
import { buildCurvesTable, buildRecipeCurves, getSplineLUT } from '../develop/tone/curves';
import type { CanvasApi, CanvasDocumentProps } from './canvasApi';
import { CanvasDocument } from './CanvasDocument';
import { fabric } from 'fabric';
import { isWebGLFilterAvailable, resetWebGLFilterForTests } from '../develop/filters/webglFilter';
import { refCount } from './bitmapRefs';
import { peekArchive, takeArchive } from './historyArchive';
import CurvesEditor from '../develop/tone/CurvesEditor';
import LevelsEditor from '../develop/tone/LevelsEditor';
import HslPanel from '../develop/tone/HslPanel';
import ShadowHighlightEditor from '../develop/tone/ShadowHighlightEditor';
import { useParamStore } from '../develop/paramStore';

const EDITORS = { curves: CurvesEditor, levels: LevelsEditor, hsl: HslPanel, shadowHighlight: ShadowHighlightEditor } as const;

// A tone editor in a fixed box, its callbacks recorded; props can be handed in again.
function mountEditor(kind: keyof typeof EDITORS, props: Record<string, unknown> = {}) {
  const box = document.createElement('div');
  box.dataset.testEditor = kind;
  Object.assign(box.style, { position: 'fixed', left: '0px', top: '0px', width: '320px', zIndex: '10001', background: '#202024', color: '#eee', padding: '8px' });
  document.body.appendChild(box);
  const root = createRoot(box);
  const calls: Record<string, unknown[][]> = {};
  const rec = (name: string) => (...args: unknown[]) => void (calls[name] ??= []).push(JSON.parse(JSON.stringify(args)));
  const callbacks = Object.fromEntries(['onChange', 'onChangeCommitted', 'onCurvesChange', 'onCurvesChangeCommitted'].map((n) => [n, rec(n)]));
  let current = { ...callbacks, ...props };
  const render = () => root.render(createElement(EDITORS[kind] as never, current as never));
  render();
  return {
    calls,
    box,
    setProps(p: Record<string, unknown>) {
      current = { ...current, ...p };
      render();
    },
    unmount() {
      root.unmount();
      box.remove();
    },
  };
}

export const TEST_HANDLE_KEY = 'qs:testHandle:v1';

interface Mounted {
  api: CanvasApi;
  calls: Record<string, unknown[][]>;
  setProps(p: Partial<CanvasDocumentProps>): Promise<void>;
  unmount(): void;
}

const CALLBACKS = [
  'onObjectsChange',
  'onActiveLayerChange',
  'onSelectionKindChange',
  'onHistoryChange',
  'onUnifiedHistory',
  'onParamCanvasSave',
  'onCropActiveChange',
  'onMasksChange',
  'onMasksChangeCommitted',
  'compareTextureReady',
] as const;

// A canvas document of width x height in a fixed box of its own, its callbacks recorded.
async function mountCanvas(name: string, opts: { width?: number; height?: number; paneId?: string } = {}): Promise<Mounted> {
  const width = opts.width ?? 800;
  const height = opts.height ?? 600;
  const box = document.createElement('div');
  box.dataset.testCanvas = name;
  Object.assign(box.style, { position: 'fixed', left: '0px', top: '0px', width: `${width + 48}px`, height: `${height + 48}px`, zIndex: '10000', background: '#202024' });
  document.body.appendChild(box);
  const root: Root = createRoot(box);
  const calls: Record<string, unknown[][]> = Object.fromEntries(CALLBACKS.map((c) => [c, []]));
  const recorders = Object.fromEntries(CALLBACKS.map((c) => [c, (...args: unknown[]) => void calls[c].push(args)]));
  let api: CanvasApi | null = null;
  let props: CanvasDocumentProps = { paneId: opts.paneId ?? '__test', ...recorders };
  const render = () => root.render(createElement(CanvasDocument, { ...props, ref: (a: CanvasApi | null) => void (api = a ?? api) }));
  render();
  for (let i = 0; i < 200 && !(api && (api as CanvasApi).getCanvas()); i++) await new Promise((r) => setTimeout(r, 10));
  if (!api) throw new Error('canvas document did not mount');
  await new Promise((r) => setTimeout(r, 20));
  const mounted: Mounted = {
    api,
    calls,
    async setProps(p) {
      props = { ...props, ...p };
      render();
      await new Promise((r) => setTimeout(r, 20));
    },
    unmount() {
      root.unmount();
      box.remove();
    },
  };
  handle.canvases[name] = mounted;
  return mounted;
}

export interface TestHandle {
  createRenderer: typeof createDevelopRenderer;
  createLutTexture: typeof createLutTexture;
  getSplineLUT: typeof getSplineLUT;
  buildCurvesTable: typeof buildCurvesTable;
  buildRecipeCurves: typeof buildRecipeCurves;
  invoke: typeof invoke;
  giveBackBytes: typeof giveBackBytes;
  mountCanvas: typeof mountCanvas;
  mountEditor: typeof mountEditor;
  canvases: Record<string, Mounted>;
  bitmapRefCount: typeof refCount;
  peekArchive: typeof peekArchive;
  takeArchive: typeof takeArchive;
  fabric: typeof fabric;
  // The layer filter program: whether it is up, and a reset (optionally refusing it from then on).
  webglFilter: { available: typeof isWebGLFilterAvailable; reset: typeof resetWebGLFilterForTests };
  // The parameter store the mounted documents read their layers' parameters from.
  params: typeof useParamStore;
}

declare global {
  interface Window {
    __qsCanvasTest?: TestHandle;
  }
}

const handle: TestHandle = {
  createRenderer: createDevelopRenderer,
  createLutTexture,
  getSplineLUT,
  buildCurvesTable,
  buildRecipeCurves,
  invoke,
  giveBackBytes,
  mountCanvas,
  mountEditor,
  canvases: {},
  bitmapRefCount: refCount,
  peekArchive,
  takeArchive,
  fabric,
  webglFilter: { available: isWebGLFilterAvailable, reset: resetWebGLFilterForTests },
  params: useParamStore,
};

export function install(): TestHandle {
  window.__qsCanvasTest = handle;
  window.dispatchEvent(new Event('qs:canvas-test-handle-ready'));
  return handle;
}
