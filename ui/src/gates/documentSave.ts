// The project save as the update gate and the exit guard rely on it: a save only counts when
// every open tab is clean and was among the saved ones.
import { errorText } from '../stores/alert';
import { anyTabDirty, useTabStore } from '../stores/tabStore';
import { integrations, type SaveResult } from '../stores/integrations';

export const GATE_TEXT = {
  noSaveHandler: 'No save handler is wired — unsaved changes would be discarded by the update. Save your documents first, then retry.',
  noUsableResult: 'Save returned no usable result — documents may have unsaved changes. Save them first, then retry the update.',
  changedDuringSave: 'Documents changed during save — save again, then retry the update.',
} as const;

// True when the saved answer is clean and covers every open tab, none of them dirty.
export function coversAllTabs(result: Extract<SaveResult, { status: 'saved' }>): boolean {
  if (!result.clean) return false;
  const saved = new Set(result.tabIds ?? []);
  return useTabStore.getState().tabs.every((t) => !t.dirty && saved.has(t.tabId));
}

export function verifyDocumentsClean(): { status: 'dirty' | 'clean' } {
  return { status: anyTabDirty() ? 'dirty' : 'clean' };
}

let saving = false;

// One at a time: a second call while one runs answers busy. With nothing dirty there is nothing
// to save, so no save dialog opens.
export async function ensureDocumentsSaved(): Promise<SaveResult> {
  if (saving) return { status: 'busy' };
  saving = true;
  try {
    if (!anyTabDirty()) return { status: 'saved', path: null, tabIds: [], clean: true };
    const save = integrations.documents.saveProject;
    if (!save) return { status: 'error', error: GATE_TEXT.noSaveHandler };
    const answer = (await save()) as SaveResult | undefined | null;
    if (!answer || typeof answer !== 'object' || !('status' in answer) || !answer.status) {
      return anyTabDirty() ? { status: 'error', error: GATE_TEXT.noUsableResult } : { status: 'saved', path: null, tabIds: [], clean: true };
    }
    if (answer.status !== 'saved') return answer;
    if (!coversAllTabs(answer)) return { status: 'error', error: GATE_TEXT.changedDuringSave };
    return answer;
  } catch (e) {
    return { status: 'error', error: errorText(e) };
  } finally {
    saving = false;
  }
}
