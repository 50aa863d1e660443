// The canvas API of each pane, and the active one: pane 0 in the single layout, else the active
// pane; when that pane has no API yet, the one registered last.
import { useSyncExternalStore } from 'react';
import type { CanvasApi } from '../canvas/canvasApi';
import { useShellStore } from '../stores/shellStore';
import { PANE_0 } from '../stores/tools';

declare global {
  interface Window {
    __QS_CANVAS_API__?: CanvasApi | null;
  }
}

const apis = new Map<string, CanvasApi>();
const listeners = new Set<() => void>();
let version = 0;

function changed() {
  version++;
  for (const l of [...listeners]) l();
}

export function registerCanvasApi(paneId: string, api: CanvasApi | null): void {
  if (api) {
    apis.set(paneId, api);
    if (typeof window !== 'undefined') window.__QS_CANVAS_API__ = api;
  } else {
    apis.delete(paneId);
  }
  changed();
}

export function getPaneCanvasApi(paneId: string): CanvasApi | null {
  return apis.get(paneId) ?? null;
}

export function activePaneKey(): string {
  const { layoutMode, activePaneId } = useShellStore.getState();
  return layoutMode === 'single' ? PANE_0 : activePaneId;
}

export function getActiveCanvasApi(): CanvasApi | null {
  const api = apis.get(activePaneKey());
  if (api) return api;
  return (typeof window !== 'undefined' ? window.__QS_CANVAS_API__ : null) ?? null;
}

// Calls the same-named method of the active canvas at call time; nothing without one.
export const activeCanvasForwarder = new Proxy({} as CanvasApi, {
  get(_target, name) {
    return (...args: unknown[]) => {
      const api = getActiveCanvasApi() as unknown as Record<PropertyKey, unknown> | null;
      const fn = api?.[name];
      return typeof fn === 'function' ? (fn as (...a: unknown[]) => unknown).apply(api, args) : undefined;
    };
  },
});

export function useCanvasRegistryVersion(): number {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => version,
  );
}
