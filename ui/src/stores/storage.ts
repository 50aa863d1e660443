// Local storage for the persisted stores. Access failures are swallowed: reads answer nothing,
// writes are skipped (private modes, full quotas and missing storage all look the same here).
import { createJSONStorage, type StateStorage } from 'zustand/middleware';

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const safeLocalStorage: StateStorage = {
  getItem(name) {
    try {
      return local()?.getItem(name) ?? null;
    } catch {
      return null;
    }
  },
  setItem(name, value) {
    try {
      local()?.setItem(name, value);
    } catch {
      // skipped
    }
  },
  removeItem(name) {
    try {
      local()?.removeItem(name);
    } catch {
      // skipped
    }
  },
};

export const persistStorage = <S>() => createJSONStorage<S>(() => safeLocalStorage);

// Raw JSON reads and writes of keys that are not zustand stores.
export function readJson(key: string): unknown {
  const text = safeLocalStorage.getItem(key) as string | null;
  if (text == null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): void {
  safeLocalStorage.setItem(key, JSON.stringify(value));
}
