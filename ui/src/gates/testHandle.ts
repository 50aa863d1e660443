// A page-level handle for tests of the gates, installed only when local storage holds
// "qs:testHandle:v1" = "1": the stores a test sets up and the slot for document operations.
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { provide } from '../stores/integrations';
import { useUpdateGate } from './updateGate';
import { useExitGuard } from './exitGuard';
import { withPathGrant } from './pathGrant';
import { readFile } from '../platform';

declare global {
  interface Window {
    __qsGatesTest?: Record<string, unknown>;
  }
}

export function install(): void {
  window.__qsGatesTest = {
    tabs: useTabStore, shell: useShellStore, updateGate: useUpdateGate, exitGuard: useExitGuard, provide,
    // reads a file as an opener does, with the grant flow on a refusal; answers its size or null
    readWithGrant: async (path: string) => (await withPathGrant(path, readFile))?.byteLength ?? null,
  };
}
