// Hands the document operations, the pyramid queries, the tab strip and the recent-files
// popover to the shell.
import { provide, provideOverlay, provideView } from '../stores/integrations';
import { pyramidStore } from '../pyramid/pyramidStore';
import { TabStrip } from '../tabs/TabStrip';
import { activateTabQueued, closeTabInShell, inCanvasQueue, refreshActiveDirty, reopenTabInShell } from '../tabs/tabActions';
import { RecentFilesPopover } from '../autosave/RecentFilesPopover';
import { addLayerFromFile, createBlankDocument, openFile, openImage, openImageAsNewTab, openInPane } from './openers';
import { exportPsd, loadProject, quickSave, saveProject } from './saving';
import { autoEnhance } from './autoEnhance';
import { DocumentsRuntime } from './DocumentsRuntime';

provide({
  documents: {
    openFile,
    openInPane,
    openImageAsNewTab: (path: string, paneId?: string) => openImageAsNewTab(path, paneId),
    quickSave,
    saveProject,
    loadProject,
    exportPsd,
    createBlankDocument,
    addLayerFromFile,
    autoEnhance,
    reopenTab: () => inCanvasQueue(() => reopenTabInShell((path) => openImage(path))),
    closeTab: closeTabInShell,
    activateTab: (tabId: string) => activateTabQueued(tabId),
    refreshActiveTabDirty: refreshActiveDirty,
  },
  pyramids: {
    hasMeta: (imageId) => pyramidStore.hasMeta(imageId),
    originalSize: (imageId) => {
      const m = pyramidStore.meta(imageId);
      return m ? { width: m.original_width, height: m.original_height } : null;
    },
    dropAll: () => void pyramidStore.dropAll(),
  },
});

provideView('tabStrip', TabStrip);
provideOverlay('documentsRuntime', DocumentsRuntime);
provideOverlay('recentFiles', RecentFilesPopover);
