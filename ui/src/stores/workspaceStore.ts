// The workspace, the pinned and the recently used commands, kept under "qs:workspace:v1".
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistStorage } from './storage';

export const WORKSPACES = ['studio', 'develop', 'retouch', 'design', 'browse'] as const;
export type WorkspaceId = (typeof WORKSPACES)[number];

export function isWorkspaceId(v: unknown): v is WorkspaceId {
  return typeof v === 'string' && (WORKSPACES as readonly string[]).includes(v);
}

const COMMAND_ID = /^[a-zA-Z0-9.-]{1,80}$/;
export const COMMAND_LIST_LIMIT = 6;

// Valid ids only, first of each duplicate, at most six.
export function cleanCommandIds(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const id of list) {
    if (typeof id !== 'string' || !COMMAND_ID.test(id) || out.includes(id)) continue;
    out.push(id);
    if (out.length === COMMAND_LIST_LIMIT) break;
  }
  return out;
}

export interface WorkspaceState {
  workspace: WorkspaceId;
  pinned: string[];
  recent: string[];
  focus: boolean;
  setWorkspace(id: string): void;
  toggleFocus(): void;
  togglePin(id: string): void;
  recordCommand(id: string): void;
}

export function createWorkspaceStore() {
  return create<WorkspaceState>()(
    persist(
      (set, get) => ({
        workspace: 'studio',
        pinned: [],
        recent: [],
        focus: false,
        setWorkspace: (id) => {
          if (isWorkspaceId(id)) set({ workspace: id, focus: false });
        },
        toggleFocus: () => set({ focus: !get().focus }),
        togglePin: (id) => {
          const pinned = get().pinned;
          set({ pinned: pinned.includes(id) ? pinned.filter((p) => p !== id) : cleanCommandIds([...pinned, id]) });
        },
        recordCommand: (id) => set({ recent: cleanCommandIds([id, ...get().recent.filter((r) => r !== id)]) }),
      }),
      {
        name: 'qs:workspace:v1',
        storage: persistStorage(),
        partialize: (s) => ({ workspace: s.workspace, pinned: s.pinned, recent: s.recent }),
        merge: (stored, current) => {
          const s = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>;
          return {
            ...current,
            workspace: isWorkspaceId(s.workspace) ? s.workspace : 'studio',
            pinned: cleanCommandIds(s.pinned),
            recent: cleanCommandIds(s.recent),
          };
        },
      },
    ),
  );
}

export const useWorkspaceStore = createWorkspaceStore();
