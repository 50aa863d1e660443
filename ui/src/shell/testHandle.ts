// In a page served by the dev host (tests and tools only), the stores are reachable from the
// page's scripts so a test can set up state the editor has no document for yet.
import { useLanguageStore } from '../i18n';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { useRulerStore } from '../stores/rulerStore';
import { useShellStore } from '../stores/shellStore';
import { useSkinStore } from '../stores/skinStore';
import { useTabStore } from '../stores/tabStore';
import { useWorkspaceStore } from '../stores/workspaceStore';
import { registerCanvasApi } from './activeCanvas';
import { provide } from '../stores/integrations';

declare global {
  interface Window {
    __qsTest?: Record<string, unknown>;
  }
}

export function installTestHandle(): void {
  window.__qsTest = {
    stores: {
      language: useLanguageStore,
      params: useParamStore,
      layers: useLayersStore,
      ruler: useRulerStore,
      shell: useShellStore,
      skin: useSkinStore,
      tabs: useTabStore,
      workspace: useWorkspaceStore,
    },
    registerCanvasApi,
    provide,
  };
}
