// Whether the document of each pane has a stored clone or healing source, for the tool bar's
// hint. The sources themselves live with the pane's canvas document.
import { create } from 'zustand';

export type SourceTool = 'stamp' | 'healing';

interface RetouchSources {
  byPane: Record<string, Partial<Record<SourceTool, boolean>>>;
  setSourceSet(paneId: string, tool: SourceTool, set: boolean): void;
}

export const useRetouchSources = create<RetouchSources>((set, get) => ({
  byPane: {},
  setSourceSet(paneId, tool, on) {
    if (!!get().byPane[paneId]?.[tool] === on) return;
    set((s) => ({ byPane: { ...s.byPane, [paneId]: { ...s.byPane[paneId], [tool]: on } } }));
  },
}));
