// The look store: the user's looks and imported ones (kept under "qs:looks"), and the built-in
// looks served by the native side (loaded on demand).
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { invoke } from '../platform';
import { persistStorage } from '../stores/storage';
import { LOOK_NAME_LIMIT, lookFileText, newLookId, normalizeLookParams, parseLookText, type Look } from './lookFile';

export interface LookState {
  myLooks: Look[];
  imported: Look[];
  builtIn: Look[];
  loadBuiltIn(): Promise<void>;
  saveLook(args: { name?: string; params: unknown; tags?: string[] }): Look;
  deleteLook(id: string): void;
  deleteImported(id: string): void;
  importLook(path: string): Promise<Look>;
  exportLookFile(look: Look, path: string): Promise<void>;
  applyLook(id: string, target?: string): { look: Look; target: string } | null;
  getLookById(id: string): Look | null;
}

const looksOf = (v: unknown): Look[] => (Array.isArray(v) ? v.filter((l): l is Look => !!l && typeof l === 'object' && typeof (l as Look).id === 'string') : []);

export function createLookStore() {
  return create<LookState>()(
    persist(
      (set, get) => ({
        myLooks: [],
        imported: [],
        builtIn: [],
        loadBuiltIn: async () => {
          try {
            const list = await invoke<unknown>('list_look_presets');
            set({ builtIn: Array.isArray(list) ? (list as Look[]) : [] });
          } catch (e) {
            console.warn('[useLookStore] list_look_presets failed:', e);
            set({ builtIn: [] });
          }
        },
        saveLook: ({ name, params, tags = [] }) => {
          const look: Look = {
            id: newLookId(),
            name: (name || 'Untitled Look').slice(0, LOOK_NAME_LIMIT),
            createdAt: new Date().toISOString(),
            params: normalizeLookParams(params),
            tags,
          };
          set({ myLooks: [look, ...get().myLooks] });
          return look;
        },
        deleteLook: (id) => set({ myLooks: get().myLooks.filter((l) => l.id !== id) }),
        deleteImported: (id) => set({ imported: get().imported.filter((l) => l.id !== id) }),
        importLook: async (path) => {
          const text = await invoke<string>('import_look_file', { path });
          const look = parseLookText(String(text));
          if (!get().imported.some((l) => l.id === look.id)) set({ imported: [look, ...get().imported] });
          return look;
        },
        exportLookFile: async (look, path) => {
          await invoke('export_look_file', { path, json: lookFileText(look) });
        },
        applyLook: (id, target = 'store') => {
          const look = get().getLookById(id);
          return look ? { look, target } : null;
        },
        getLookById: (id) => {
          const s = get();
          return s.builtIn.find((l) => l.id === id) ?? s.imported.find((l) => l.id === id) ?? s.myLooks.find((l) => l.id === id) ?? null;
        },
      }),
      {
        name: 'qs:looks',
        version: 0,
        storage: persistStorage(),
        partialize: (s) => ({ myLooks: s.myLooks, imported: s.imported }),
        merge: (stored, current) => {
          const s = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>;
          return { ...current, myLooks: looksOf(s.myLooks), imported: looksOf(s.imported) };
        },
      },
    ),
  );
}

export const useLookStore = createLookStore();
