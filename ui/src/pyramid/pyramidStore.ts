// The web side's record of the tile pyramids the native side holds for large images: which image
// ids have one, their metadata, and which id is active. A pyramid's image id is its tab's id.
import { create } from 'zustand';
import { invoke } from '../platform';
import { getActiveTab, useTabStore } from '../stores/tabStore';

export const DEFAULT_IMAGE_ID = '__default';
export const DEFAULT_TILE_SIZE = 512;

export interface PyramidMetaResponse {
  original_width: number;
  original_height: number;
  tile_size: number;
  num_levels: number;
}

export interface LevelMetaResponse {
  level: number;
  width: number;
  height: number;
  cols: number;
  rows: number;
  [key: string]: unknown;
}

export interface PyramidState {
  metas: Map<string, PyramidMetaResponse>;
  loading: Map<string, boolean>;
  errors: Map<string, string | null>;
  activeImageId: string;
}

export const usePyramidStore = create<PyramidState>()(() => ({
  metas: new Map(),
  loading: new Map(),
  errors: new Map(),
  activeImageId: DEFAULT_IMAGE_ID,
}));

const state = () => usePyramidStore.getState();

function withEntry<V>(map: Map<string, V>, id: string, value: V): Map<string, V> {
  const next = new Map(map);
  next.set(id, value);
  return next;
}

function withoutEntry<V>(map: Map<string, V>, id: string): Map<string, V> {
  const next = new Map(map);
  next.delete(id);
  return next;
}

// Pixels travel as one binary buffer. A list holding anything but bytes goes as it is, so the
// native side answers its argument error instead of the page wrapping values silently.
function asBytes(pixels: ArrayLike<number>): Uint8Array | ArrayLike<number> {
  if (pixels instanceof Uint8Array || pixels instanceof Uint8ClampedArray) return pixels;
  const out = new Uint8Array(pixels.length);
  for (let i = 0; i < pixels.length; i++) {
    const v = pixels[i];
    if (!Number.isInteger(v) || v < 0 || v > 255) return Array.from(pixels);
    out[i] = v;
  }
  return out;
}

const idOr = (id: string | null | undefined): string => id || state().activeImageId || DEFAULT_IMAGE_ID;

// An id whose tab is open but not active must not take over the renderer's active image.
function tabAllowsActivation(id: string): boolean {
  const tabs = useTabStore.getState().tabs;
  const owner = tabs.find((t) => t.imageId === id);
  return !owner || getActiveTab()?.imageId === id;
}

// After the active pyramid went away: the active tab's own pyramid, else one that no open tab
// owns, else the default id. Another tab's pyramid is never promoted.
function nextActiveAfterDrop(metas: Map<string, PyramidMetaResponse>): string {
  const active = getActiveTab()?.imageId;
  if (active && metas.has(active)) return active;
  const owned = new Set(useTabStore.getState().tabs.map((t) => t.imageId));
  for (const id of metas.keys()) if (!owned.has(id)) return id;
  return DEFAULT_IMAGE_ID;
}

export function errorMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export const pyramidStore = {
  setActiveImage(id: string | null | undefined): void {
    usePyramidStore.setState({ activeImageId: id || DEFAULT_IMAGE_ID });
  },

  async loadFromPath(filePath: string, imageId = DEFAULT_IMAGE_ID, tileSize = DEFAULT_TILE_SIZE): Promise<PyramidMetaResponse> {
    return load(imageId, () => invoke<PyramidMetaResponse>('create_pyramid_from_path_with_id_command', { imageId, filePath, tileSize }));
  },

  async loadFromPixels(
    pixels: ArrayLike<number>,
    width: number,
    height: number,
    imageId = DEFAULT_IMAGE_ID,
    channels = 4,
    tileSize = DEFAULT_TILE_SIZE,
  ): Promise<PyramidMetaResponse> {
    return load(imageId, () =>
      invoke<PyramidMetaResponse>('create_pyramid_with_id_command', { imageId, pixels: asBytes(pixels), width, height, channels, tileSize }),
    );
  },

  async fetchTile(level: number, col: number, row: number, imageId?: string): Promise<Uint8Array> {
    const v = await invoke<Uint8Array | number[]>('get_tile_with_id_command', { imageId: idOr(imageId), level, col, row });
    return v instanceof Uint8Array ? v : Uint8Array.from(v);
  },

  fetchLevelMeta(level: number, imageId?: string): Promise<LevelMetaResponse> {
    return invoke<LevelMetaResponse>('get_level_meta_with_id_command', { imageId: idOr(imageId), level });
  },

  fetchMeta(imageId?: string): Promise<PyramidMetaResponse> {
    return invoke<PyramidMetaResponse>('get_pyramid_meta_with_id_command', { imageId: idOr(imageId) });
  },

  fetchHistogram(downsample = 4, imageId?: string): Promise<unknown> {
    return invoke('compute_pyramid_histogram_with_id_command', { imageId: idOr(imageId), downsample });
  },

  async drop(imageId: string): Promise<void> {
    try {
      await invoke('drop_pyramid_with_id_command', { imageId });
    } catch {
      // the local record goes in any case
    }
    const s = state();
    const metas = withoutEntry(s.metas, imageId);
    usePyramidStore.setState({
      metas,
      loading: withoutEntry(s.loading, imageId),
      errors: withoutEntry(s.errors, imageId),
      activeImageId: s.activeImageId === imageId ? nextActiveAfterDrop(metas) : s.activeImageId,
    });
  },

  async dropAll(): Promise<void> {
    const ids = [...state().metas.keys()];
    for (const imageId of ids) {
      try {
        await invoke('drop_pyramid_with_id_command', { imageId });
      } catch {
        // ignored
      }
    }
    usePyramidStore.setState({ metas: new Map(), loading: new Map(), errors: new Map(), activeImageId: DEFAULT_IMAGE_ID });
  },

  hasMeta: (imageId: string): boolean => state().metas.has(imageId),
  meta: (imageId: string): PyramidMetaResponse | null => state().metas.get(imageId) ?? null,
};

async function load(imageId: string, call: () => Promise<PyramidMetaResponse>): Promise<PyramidMetaResponse> {
  usePyramidStore.setState((s) => ({ loading: withEntry(s.loading, imageId, true), errors: withEntry(s.errors, imageId, null) }));
  try {
    const meta = await call();
    usePyramidStore.setState((s) => ({
      metas: withEntry(s.metas, imageId, meta),
      loading: withEntry(s.loading, imageId, false),
      activeImageId: tabAllowsActivation(imageId) ? imageId : s.activeImageId,
    }));
    return meta;
  } catch (e) {
    usePyramidStore.setState((s) => ({ errors: withEntry(s.errors, imageId, errorMessage(e)), loading: withEntry(s.loading, imageId, false) }));
    throw e;
  }
}
