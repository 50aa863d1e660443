// The browser's thumbnails by path, where each cell listens to its own path only: an answer wakes
// one cell instead of asking every cell of a large folder whether it changed.
export interface ThumbnailMap {
  get(path: string): string | undefined;
  has(path: string): boolean;
  set(path: string, value: string): void;
  clear(): void;
  subscribe(path: string, listener: () => void): () => void;
}

export function createThumbnailMap(): ThumbnailMap {
  let values = new Map<string, string>();
  const listeners = new Map<string, Set<() => void>>();
  const notify = (path: string) => {
    for (const l of [...(listeners.get(path) ?? [])]) l();
  };
  return {
    get: (path) => values.get(path),
    has: (path) => values.has(path),
    set(path, value) {
      if (values.get(path) === value) return;
      values.set(path, value);
      notify(path);
    },
    clear() {
      const old = values;
      values = new Map();
      for (const path of old.keys()) notify(path);
    },
    subscribe(path, listener) {
      let set = listeners.get(path);
      if (!set) listeners.set(path, (set = new Set()));
      set.add(listener);
      return () => {
        set.delete(listener);
        if (set.size === 0 && listeners.get(path) === set) listeners.delete(path);
      };
    },
  };
}
