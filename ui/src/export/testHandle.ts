// A handle for browser tests, installed only when local storage holds "qs:testHandle:v1" = "1":
// it sets up what the editor cannot make on its own yet (a tab record for an opened file, a
// pyramid of the active tab, the LUT panel's LUT) and reaches the WebP encoder.
import { invoke, listen } from '../platform';
import { useParamStore } from '../develop/paramStore';
import { integrations, provide } from '../stores/integrations';
import { useTabStore, type TabRecord } from '../stores/tabStore';
import { pyramidStore } from '../pyramid/pyramidStore';
import { encodeWebpLossless } from './webp';
import { buildRenderRecipe, defaultExportOptions } from './recipe';

const metas = new Map<string, { original_width: number; original_height: number }>();

export interface ExportTestHandle {
  openTab(tab: Partial<TabRecord> & { tabId: string }): void;
  loadPyramid(imageId: string, filePath: string): Promise<unknown>;
  setGlobalParam(key: string, value: unknown): void;
  setLut(lut: { size: number; rgba8: number[]; strength: number } | null): void;
  encodeWebpLossless: typeof encodeWebpLossless;
  invoke: typeof invoke;
  listen: typeof listen;
  buildRenderRecipe: typeof buildRenderRecipe;
  defaultExportOptions: typeof defaultExportOptions;
}

declare global {
  interface Window {
    __qsExportTest?: ExportTestHandle;
  }
}

const handle: ExportTestHandle = {
  openTab(tab) {
    const record: TabRecord = { imageId: tab.tabId, filePath: null, name: tab.tabId, kind: 'std', dirty: false, revision: 0, createdAt: Date.now(), fabricSnapshot: null, ...tab };
    useTabStore.setState((s) => ({ tabs: [...s.tabs.filter((x) => x.tabId !== record.tabId), record], activeTabId: record.tabId }));
  },
  async loadPyramid(imageId, filePath) {
    // The editor's own pyramid store when it is there, so the shell's queries see the pyramid.
    if (integrations.pyramids) return pyramidStore.loadFromPath(filePath, imageId);
    const meta = await invoke<{ original_width: number; original_height: number }>('create_pyramid_from_path_with_id_command', { imageId, filePath, tileSize: 512 });
    metas.set(imageId, meta);
    {
      provide({
        pyramids: {
          hasMeta: (id) => metas.has(id),
          originalSize: (id) => {
            const m = metas.get(id);
            return m ? { width: m.original_width, height: m.original_height } : null;
          },
          dropAll: () => metas.clear(),
        },
      });
    }
    return meta;
  },
  setGlobalParam: (key, value) => useParamStore.getState().setGlobalParam(key, value),
  setLut(lut) {
    provide({ lut: lut ? { activeLut: () => lut } : null });
  },
  encodeWebpLossless,
  invoke,
  listen,
  buildRenderRecipe,
  defaultExportOptions,
};

export function install(): ExportTestHandle {
  window.__qsExportTest = handle;
  return handle;
}
