// The three skins, the weekday pick and the skin store kept under "qs:skin" (version 3).
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistStorage } from './storage';

export type SkinId = 'carbon' | 'riso' | 'sumi';
export type SkinMode = 'auto' | 'manual';

export interface SkinInfo {
  id: SkinId;
  name: string;
  nameZh: string;
  description: string;
  descriptionZh: string;
  headlineFont: string;
  bodyFont: string;
  monoFont: string;
  swatch: string;
  accent: string;
}

const MONO = 'JetBrains Mono, ui-monospace, monospace';

// Menu order.
export const SKINS: readonly SkinInfo[] = [
  {
    id: 'carbon',
    name: 'Carbon Graphite',
    nameZh: '碳石',
    description: 'Digital darkroom · matte graphite · cool blue accent',
    descriptionZh: '数字暗房 · 哑光石墨 · 冷蓝点缀',
    headlineFont: 'Inter, sans-serif',
    bodyFont: 'Inter, sans-serif',
    monoFont: MONO,
    swatch: 'linear-gradient(135deg, #121216 0%, #1c1c22 100%)',
    accent: '#5e8cff',
  },
  {
    id: 'riso',
    name: 'Risograph Press',
    nameZh: '孔版',
    description: 'Risograph zine · rice paper · fluorescent orange',
    descriptionZh: '孔版印刷 · 宣纸质感 · 荧光橙',
    headlineFont: 'Inter, sans-serif',
    bodyFont: 'Inter, sans-serif',
    monoFont: MONO,
    swatch: 'linear-gradient(135deg, #f4eee0 0%, #e8dec8 100%)',
    accent: '#e84e1a',
  },
  {
    id: 'sumi',
    name: 'Sumi Observatory',
    nameZh: '墨観',
    description: 'Ink wash observatory · sumi black · cinnabar accent',
    descriptionZh: '水墨观象台 · 墨黑 · 朱红点缀',
    headlineFont: "'Times New Roman', Georgia, serif",
    bodyFont: 'Inter, sans-serif',
    monoFont: MONO,
    swatch: 'linear-gradient(135deg, #0e0e10 0%, #1a1818 100%)',
    accent: '#c83830',
  },
];

export function skinInfo(id: string): SkinInfo {
  return SKINS.find((s) => s.id === id) ?? SKINS[0];
}

// Local day of week, Sunday first.
const WEEKDAY_SKINS: readonly SkinId[] = ['riso', 'carbon', 'riso', 'sumi', 'carbon', 'riso', 'sumi'];
export const WEEKDAY_SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export const WEEKDAY_SHORT_ZH = ['日', '一', '二', '三', '四', '五', '六'];

export function weekdayPick(date: Date = new Date()): SkinId {
  return WEEKDAY_SKINS[date.getDay()];
}

export interface SkinState {
  skin: string;
  mode: SkinMode;
  setSkin(id: string): void;
  setAutoMode(): void;
  syncAutoSkin(): void;
}

type Stored = { skin?: unknown; mode?: unknown } | null | undefined;

// A state stored under another version.
export function migrateSkinState(stored: Stored, version: number, today: SkinId): { skin: string; mode: SkinMode } {
  const s = (stored && typeof stored === 'object' ? stored : {}) as { skin?: unknown; mode?: unknown };
  const hasSkin = typeof s.skin === 'string' && s.skin !== '';
  const hasMode = s.mode === 'auto' || s.mode === 'manual';
  if (version < 2 && !hasSkin) return { skin: 'riso', mode: 'auto' };
  if (version < 3 && !hasMode) return { skin: hasSkin ? (s.skin as string) : today, mode: 'manual' };
  const mode: SkinMode = s.mode === 'manual' ? 'manual' : 'auto';
  const skin = hasSkin ? (s.skin as string) : today;
  return mode === 'auto' ? { skin: today, mode } : { skin, mode };
}

export function createSkinStore(now: () => Date = () => new Date()) {
  return create<SkinState>()(
    persist(
      (set, get) => ({
        skin: weekdayPick(now()),
        mode: 'auto',
        setSkin: (id) => set({ skin: id, mode: 'manual' }),
        setAutoMode: () => set({ mode: 'auto', skin: weekdayPick(now()) }),
        syncAutoSkin: () => {
          const pick = weekdayPick(now());
          if (get().mode === 'auto' && get().skin !== pick) set({ skin: pick });
        },
      }),
      {
        name: 'qs:skin',
        version: 3,
        storage: persistStorage(),
        partialize: (s) => ({ skin: s.skin, mode: s.mode }),
        migrate: (stored, version) => migrateSkinState(stored as Stored, version, weekdayPick(now())),
      },
    ),
  );
}

export const useSkinStore = createSkinStore();

// The page root carries the skin; the three font variables follow it.
export function applySkin(id: string, root: HTMLElement = document.documentElement): void {
  const info = skinInfo(id);
  root.setAttribute('data-skin', id);
  root.style.setProperty('--font-headline', info.headlineFont);
  root.style.setProperty('--font-body', info.bodyFont);
  root.style.setProperty('--font-mono', info.monoFont);
}
