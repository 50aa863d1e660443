// Text lookup: the current language, then English, then the key itself; placeholders
// ("{name}" or "{{name}}") are filled from params when params has that name.
import { useCallback } from 'react';
import { en } from './en';
import { zh } from './zh';
import { useLanguageStore, type Language } from './languageStore';

export type { Language } from './languageStore';
export { useLanguageStore } from './languageStore';

export type TextParams = Record<string, unknown>;

export const TABLES: Record<Language, Record<string, string>> = { en, zh };

const PLACEHOLDER = /\{\{(\w+)\}\}|\{(\w+)\}/g;

export function fill(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, double: string | undefined, single: string | undefined) => {
    const name = (double ?? single) as string;
    return Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole;
  });
}

export function translate(language: Language, key: string, params?: TextParams): string {
  const text = TABLES[language]?.[key] ?? en[key];
  if (typeof text !== 'string') return key;
  return fill(text, params);
}

// The text in the user's current language (for code outside components).
export function t(key: string, params?: TextParams): string {
  return translate(useLanguageStore.getState().language, key, params);
}

// For components: re-renders when the language changes.
export function useT() {
  const language = useLanguageStore((s) => s.language);
  const setLanguage = useLanguageStore((s) => s.setLanguage);
  const tr = useCallback((key: string, params?: TextParams) => translate(language, key, params), [language]);
  return { t: tr, language, setLanguage };
}
