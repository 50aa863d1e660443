// The user's language, kept under "qs:language".
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistStorage } from '../stores/storage';

export type Language = 'en' | 'zh';

export interface LanguageState {
  language: Language;
  setLanguage(language: Language): void;
}

export const useLanguageStore = create<LanguageState>()(
  persist(
    (set) => ({
      language: 'en',
      setLanguage: (language) => set({ language: language === 'zh' ? 'zh' : 'en' }),
    }),
    {
      name: 'qs:language',
      version: 1,
      storage: persistStorage(),
      partialize: (s) => ({ language: s.language }),
      merge: (stored, current) => {
        const language = (stored as { language?: unknown } | null)?.language;
        return { ...current, language: language === 'zh' ? 'zh' : 'en' };
      },
    },
  ),
);
