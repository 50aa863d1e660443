// The new-document dialog's presets and size rules.
export type DocCategory = 'print' | 'screen' | 'social';
export type Orientation = 'portrait' | 'landscape';

export interface DocPreset {
  id: string;
  category: DocCategory;
  label: string;
  labelKey?: string;
  width: number;
  height: number;
  detail: string;
}

export const DOC_CATEGORIES: readonly { id: DocCategory; labelKey: string }[] = [
  { id: 'print', labelKey: 'newdoc.print' },
  { id: 'screen', labelKey: 'newdoc.screen' },
  { id: 'social', labelKey: 'newdoc.social' },
];

export const DOC_PRESETS: readonly DocPreset[] = [
  { id: 'a4', category: 'print', label: 'A4', width: 2480, height: 3508, detail: '210 × 297 mm (300 DPI)' },
  { id: 'a3', category: 'print', label: 'A3', width: 3508, height: 4960, detail: '297 × 420 mm (300 DPI)' },
  { id: 'a5', category: 'print', label: 'A5', width: 1748, height: 2480, detail: '148 × 210 mm (300 DPI)' },
  { id: 'fhd', category: 'screen', label: 'Web FHD 1080p', width: 1920, height: 1080, detail: '1920 × 1080 px (16:9)' },
  { id: 'uhd', category: 'screen', label: 'Web 4K UHD', width: 3840, height: 2160, detail: '3840 × 2160 px (16:9)' },
  { id: 'hd', category: 'screen', label: 'Web HD 720p', width: 1280, height: 720, detail: '1280 × 720 px (16:9)' },
  { id: 'instaSquare', category: 'social', label: 'Instagram square', labelKey: 'newdoc.instaSquare', width: 1080, height: 1080, detail: '1080 × 1080 px (1:1)' },
  { id: 'instaStory', category: 'social', label: 'Instagram story', labelKey: 'newdoc.instaStory', width: 1080, height: 1920, detail: '1080 × 1920 px (9:16)' },
];

export const MIN_DOC_SIDE = 10;
export const MAX_DOC_SIDE = 32768;

// A preset's sides in an orientation: portrait puts the larger side in the height.
export function presetSize(p: DocPreset, orientation: Orientation): { width: number; height: number } {
  const small = Math.min(p.width, p.height);
  const large = Math.max(p.width, p.height);
  return orientation === 'portrait' ? { width: small, height: large } : { width: large, height: small };
}

// Width and height swapped when they contradict the orientation.
export function orient(width: number, height: number, orientation: Orientation): { width: number; height: number } {
  const contradicts = orientation === 'portrait' ? width > height : height > width;
  return contradicts ? { width: height, height: width } : { width, height };
}

// A typed side: the integer typed (0 when not a number), never below 10.
export function typedSide(text: string): number {
  const n = parseInt(text, 10);
  return Math.max(MIN_DOC_SIDE, Number.isNaN(n) ? 0 : n);
}

export function isPositiveInteger(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v > 0;
}

// A side as typed, checked: an integer (digits, maybe signed) clamped to 10..32768, or null when
// the text is not one.
export function checkedSide(text: string): number | null {
  const s = text.trim();
  if (!/^[+-]?\d+$/.test(s)) return null;
  return Math.max(MIN_DOC_SIDE, Math.min(MAX_DOC_SIDE, Number(s)));
}
