// Tab records for the gate tests.
import type { TabRecord } from '../stores/tabStore';

export function tab(tabId: string, dirty = false): TabRecord {
  return { tabId, imageId: tabId, filePath: null, name: tabId, kind: 'std', dirty, revision: dirty ? 1 : 0, createdAt: 0, fabricSnapshot: null };
}
