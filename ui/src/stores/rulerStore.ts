// Ruler visibility and unit, kept under "qs:ruler" (version 1).
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistStorage } from './storage';

export const RULER_UNITS = ['px', 'cm', 'in'] as const;
export type RulerUnit = (typeof RULER_UNITS)[number];

// Document pixels per unit.
export const PIXELS_PER_UNIT: Record<RulerUnit, number> = { px: 1, cm: 96 / 2.54, in: 96 };

export interface RulerState {
  visible: boolean;
  unit: RulerUnit;
  setVisible(v: boolean): void;
  toggleVisible(): void;
  setUnit(u: string): void;
  cycleUnit(): void;
}

const isUnit = (u: unknown): u is RulerUnit => typeof u === 'string' && (RULER_UNITS as readonly string[]).includes(u);

export function createRulerStore() {
  return create<RulerState>()(
    persist(
      (set, get) => ({
        visible: true,
        unit: 'px',
        setVisible: (v) => set({ visible: !!v }),
        toggleVisible: () => set({ visible: !get().visible }),
        setUnit: (u) => {
          if (isUnit(u)) set({ unit: u });
        },
        cycleUnit: () => set({ unit: RULER_UNITS[(RULER_UNITS.indexOf(get().unit) + 1) % RULER_UNITS.length] }),
      }),
      {
        name: 'qs:ruler',
        version: 1,
        storage: persistStorage(),
        partialize: (s) => ({ visible: s.visible, unit: s.unit }),
        merge: (stored, current) => {
          const s = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>;
          return { ...current, visible: typeof s.visible === 'boolean' ? s.visible : true, unit: isUnit(s.unit) ? s.unit : 'px' };
        },
      },
    ),
  );
}

export const useRulerStore = createRulerStore();
