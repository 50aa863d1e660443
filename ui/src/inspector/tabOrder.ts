// The inspector's tabs in order, and the keyboard moves of its tab bar.
import type { InspectorTab } from '../stores/tools';

export const INSPECTOR_TABS: readonly InspectorTab[] = ['layers', 'properties', 'adjust', 'color', 'lut', 'looks', 'history', 'browse'];

// Arrow Right/Down: next, Arrow Left/Up: previous (both wrap), Home: first, End: last.
export function tabAfterKey(current: InspectorTab, key: string): InspectorTab | null {
  const i = Math.max(0, INSPECTOR_TABS.indexOf(current));
  const n = INSPECTOR_TABS.length;
  if (key === 'ArrowRight' || key === 'ArrowDown') return INSPECTOR_TABS[(i + 1) % n];
  if (key === 'ArrowLeft' || key === 'ArrowUp') return INSPECTOR_TABS[(i - 1 + n) % n];
  if (key === 'Home') return INSPECTOR_TABS[0];
  if (key === 'End') return INSPECTOR_TABS[n - 1];
  return null;
}
