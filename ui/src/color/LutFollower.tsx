// Keeps the active pane's renderer on the active document's LUT: after a tab switch, a new
// canvas, or a change of the LUT or its strength. Draws nothing.
import { useEffect } from 'react';
import { useCanvasRegistryVersion } from '../shell/activeCanvas';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { syncActiveLut, useLutStore } from './lutState';

export function LutFollower() {
  const registry = useCanvasRegistryVersion();
  const activeTab = useTabStore((s) => s.activeTabId);
  const tabIds = useTabStore((s) => s.tabs.map((t) => t.tabId).join('\n'));
  const pane = useShellStore((s) => `${s.layoutMode}:${s.activePaneId}`);
  const luts = useLutStore((s) => s.byDocument);
  useEffect(() => {
    useLutStore.getState().forgetMissing(new Set(tabIds ? tabIds.split('\n') : []));
  }, [tabIds]);
  useEffect(() => {
    syncActiveLut();
  }, [registry, activeTab, pane, luts]);
  return null;
}
