// The LUT of each document: kept here while the document lives, and handed to the renderer of
// the active pane. Textures are made with the renderer's own LUT texture maker in that pane's
// WebGL2 context, so the renderer can make them again after a context restore.
import { create } from 'zustand';
import type { CanvasApi } from '../canvas/canvasApi';
import { createLutTexture } from '../develop/renderer/lutTexture';
import { activePaneKey, getActiveCanvasApi } from '../shell/activeCanvas';
import { useTabStore } from '../stores/tabStore';

export interface LutChoice {
  size: number;
  title: string | null;
  rgba8: Uint8Array;
  intensity: number;
}

export interface LutPreset {
  id: string;
  filename: string;
  title: string;
  size: number;
  rgba8: Uint8Array;
}

export function clampIntensity(v: unknown): number {
  const n = typeof v === 'number' ? v : NaN;
  return Number.isNaN(n) ? 0 : Math.min(1, Math.max(0, n));
}

export const bytesOf = (v: unknown): Uint8Array => (v instanceof Uint8Array ? v : Array.isArray(v) ? Uint8Array.from(v as number[]) : new Uint8Array(0));

// The document a LUT belongs to: the active tab, else the active pane's canvas.
export const documentKey = (): string => useTabStore.getState().activeTabId ?? `pane:${activePaneKey()}`;

interface LutState {
  byDocument: Record<string, LutChoice>;
  presets: LutPreset[] | null;
  set(key: string, choice: LutChoice | null): void;
  setIntensity(key: string, v: unknown): void;
  setPresets(list: LutPreset[]): void;
  forgetMissing(liveKeys: ReadonlySet<string>): void;
}

export const useLutStore = create<LutState>()((set, get) => ({
  byDocument: {},
  presets: null,
  set: (key, choice) => {
    const next = { ...get().byDocument };
    if (choice) next[key] = choice;
    else delete next[key];
    set({ byDocument: next });
  },
  setIntensity: (key, v) => {
    const cur = get().byDocument[key];
    if (cur) set({ byDocument: { ...get().byDocument, [key]: { ...cur, intensity: clampIntensity(v) } } });
  },
  setPresets: (presets) => set({ presets }),
  forgetMissing: (live) => {
    const cur = get().byDocument;
    const kept = Object.fromEntries(Object.entries(cur).filter(([k]) => k.startsWith('pane:') || live.has(k)));
    if (Object.keys(kept).length !== Object.keys(cur).length) set({ byDocument: kept });
  },
}));

export function lutContext(api: Pick<CanvasApi, 'getWebGLContext' | 'getWebGLCanvas'> | null): WebGL2RenderingContext | null {
  if (!api) return null;
  const own = api.getWebGLContext?.();
  if (own) return own;
  const canvas = api.getWebGLCanvas?.();
  return (canvas?.getContext('webgl2', { alpha: false, premultipliedAlpha: false }) as WebGL2RenderingContext | null) ?? null;
}

export function supports3dTextures(gl: WebGL2RenderingContext): boolean {
  return typeof gl.texImage3D === 'function' && typeof gl.TEXTURE_3D === 'number';
}

// What each canvas currently shows, so that a repeated sync only changes the strength.
const bound = new WeakMap<object, { choice: LutChoice; texture: WebGLTexture }>();

export type SyncResult = 'none' | 'set' | 'intensity' | 'cleared' | 'no-context';

export function syncRendererLut(api: CanvasApi | null, choice: LutChoice | null): SyncResult {
  if (!api) return 'none';
  const had = bound.get(api);
  if (!choice) {
    if (!had) return 'none';
    bound.delete(api);
    api.clearLUT();
    return 'cleared';
  }
  if (had && had.choice.rgba8 === choice.rgba8 && had.choice.size === choice.size) {
    bound.set(api, { choice, texture: had.texture });
    api.setLUTIntensity(choice.intensity);
    return 'intensity';
  }
  const gl = lutContext(api);
  if (!gl || gl.isContextLost()) return 'no-context';
  // The renderer deletes the texture it holds when cleared.
  if (had) api.clearLUT();
  const texture = createLutTexture(gl, choice.size, choice.rgba8);
  if (!texture) return 'no-context';
  bound.set(api, { choice, texture });
  api.setLUT(texture);
  api.setLUTIntensity(choice.intensity);
  return 'set';
}

export function syncActiveLut(): SyncResult {
  return syncRendererLut(getActiveCanvasApi(), useLutStore.getState().byDocument[documentKey()] ?? null);
}

// A LUT file's path must be a full path: a bare name would resolve against the working folder.
export function isFullPath(p: unknown): p is string {
  return typeof p === 'string' && (p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\'));
}

export const PRESET_ICONS: Record<string, string> = {
  kodak_portra_400: '🌅',
  fuji_velvia_50: '🌄',
  ilford_hp5_bw: '⚫',
  cinematic_teal_orange: '🎬',
  vintage_70s_fade: '📷',
  identity: '🔘',
};
export const presetIcon = (id: string) => PRESET_ICONS[id] ?? '🎞️';
