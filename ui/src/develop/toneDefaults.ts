// Defaults of the global tone groups.
export interface Levels {
  inBlack: number;
  inGamma: number;
  inWhite: number;
  outBlack: number;
  outWhite: number;
}

export const DEFAULT_LEVELS: Readonly<Levels> = Object.freeze({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });

export const HSL_CHANNELS = [
  { id: 'red', swatch: '#ef4444' },
  { id: 'orange', swatch: '#f97316' },
  { id: 'yellow', swatch: '#eab308' },
  { id: 'green', swatch: '#22c55e' },
  { id: 'aqua', swatch: '#06b6d4' },
  { id: 'blue', swatch: '#3b82f6' },
  { id: 'purple', swatch: '#a855f7' },
  { id: 'magenta', swatch: '#ec4899' },
] as const;

export type HslBand = { h: number; s: number; l: number };
export type Hsl = Record<(typeof HSL_CHANNELS)[number]['id'], HslBand>;

export const DEFAULT_HSL: Readonly<Hsl> = Object.freeze(
  Object.fromEntries(HSL_CHANNELS.map((c) => [c.id, Object.freeze({ h: 0, s: 0, l: 0 })])) as Hsl,
);

export interface ShadowHighlight {
  shadowAmount: number;
  shadowWidth: number;
  highlightAmount: number;
  highlightWidth: number;
}

export const DEFAULT_SHADOW_HIGHLIGHT: Readonly<ShadowHighlight> = Object.freeze({
  shadowAmount: 0,
  shadowWidth: 50,
  highlightAmount: 0,
  highlightWidth: 50,
});

export interface Develop {
  temperature: number;
  tint: number;
  distortion: number;
  chromaticAberration: number;
  sharpen: number;
  noiseReduction: number;
  vignette: number;
  grain: number;
}

export const DEFAULT_DEVELOP: Readonly<Develop> = Object.freeze({
  temperature: 0,
  tint: 0,
  distortion: 0,
  chromaticAberration: 0,
  sharpen: 0,
  noiseReduction: 0,
  vignette: 0,
  grain: 0,
});
