// A handle for browser tests and benchmarks, installed only when local storage holds
// "qs:testHandle:v1" = "1" (tests set it before the page loads). It gives page-level access to
// the renderer, the curve tables and the canvas documents mounted in the page.
import { invoke } from '../platform';
import { createDevelopRenderer } from '../develop/renderer/DevelopRenderer';
import { createLutTexture } from '../develop/renderer/lutTexture';
import { buildCurvesTable, buildRecipeCurves, getSplineLUT } from '../develop/tone/curves';

export const TEST_HANDLE_KEY = 'qs:testHandle:v1';

export interface TestHandle {
  createRenderer: typeof createDevelopRenderer;
  createLutTexture: typeof createLutTexture;
  getSplineLUT: typeof getSplineLUT;
  buildCurvesTable: typeof buildCurvesTable;
  buildRecipeCurves: typeof buildRecipeCurves;
  invoke: typeof invoke;
}

declare global {
  interface Window {
    __qsCanvasTest?: TestHandle;
  }
}

export function install(): TestHandle {
  const handle: TestHandle = {
    createRenderer: createDevelopRenderer,
    createLutTexture,
    getSplineLUT,
    buildCurvesTable,
    buildRecipeCurves,
    invoke,
  };
  window.__qsCanvasTest = handle;
  window.dispatchEvent(new Event('qs:canvas-test-handle-ready'));
  return handle;
}

export function testHandleWanted(): boolean {
  try {
    return localStorage.getItem(TEST_HANDLE_KEY) === '1';
  } catch {
    return false;
  }
}
