// Identifiers of document objects, the page background and canvas history stacks.

export type IdPrefix = 'image' | 'layer' | 'group';

export function objectId(prefix: IdPrefix, paneId: string | undefined, n: number, now = Date.now()): string {
  return [prefix, paneId || 'pane', now, n].join('_');
}

export function backgroundId(paneId: string | undefined, now = Date.now()): string {
  return `canvas_bg_${paneId || 'pane'}_${now}`;
}

export function stackId(n: number, now = Date.now()): string {
  return `cs_${now.toString(36)}_${n}`;
}
