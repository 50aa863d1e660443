// The native export side's records: the `RenderRecipe` built from the editor's develop parameters
// and the default `ExportOptions` the export dialog and the batch panel start from.
import { buildRecipeCurves, type Curves } from '../develop/tone/curves';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import { jsonCopy } from '../develop/jsonCopy';

export type ResizeMode = 'original' | 'long_edge' | 'short_edge' | 'exact' | 'percentage';
export type WatermarkPosition = 'top_left' | 'top' | 'top_right' | 'left' | 'center' | 'right' | 'bottom_left' | 'bottom' | 'bottom_right';
export type MetadataPolicy = 'preserve_all' | 'shooting_only' | 'remove_gps' | 'remove_all';

export interface ResizeOptions {
  mode: ResizeMode;
  width: number;
  height: number;
  pixels: number;
  percent: number;
  prevent_upscale: boolean;
}
export interface WatermarkOptions {
  enabled: boolean;
  text: string;
  logo_path: string;
  position: WatermarkPosition;
  opacity: number;
  margin: number;
  scale_percent: number;
}
export interface MetadataOptions {
  policy: MetadataPolicy;
  artist: string;
  copyright: string;
}
export interface ExportOptions {
  resize: ResizeOptions;
  watermark: WatermarkOptions;
  metadata: MetadataOptions;
  format?: 'jpg' | 'png' | 'tiff';
}

function deepFreeze<T>(o: T): T {
  if (o && typeof o === 'object') {
    for (const v of Object.values(o)) deepFreeze(v);
    Object.freeze(o);
  }
  return o;
}

export const DEFAULT_EXPORT_OPTIONS: Readonly<ExportOptions> = deepFreeze({
  resize: { mode: 'original', width: 0, height: 0, pixels: 2048, percent: 100, prevent_upscale: true },
  watermark: { enabled: false, text: '', logo_path: '', position: 'bottom_right', opacity: 0.65, margin: 32, scale_percent: 15 },
  metadata: { policy: 'remove_gps', artist: '', copyright: '' },
});

export function defaultExportOptions(): ExportOptions {
  return jsonCopy(DEFAULT_EXPORT_OPTIONS) as ExportOptions;
}

export interface RenderRecipe {
  exposure_ev: number;
  levels: { in_black: number; in_gamma: number; in_white: number; out_black: number; out_white: number };
  curves_lut: number[];
  hsl: { h: number; s: number; l: number }[];
  shadow_highlight: { shadow_amount: number; shadow_width: number; highlight_amount: number; highlight_width: number };
  develop: {
    temperature: number;
    tint: number;
    distortion: number;
    chromatic_aberration: number;
    sharpen: number;
    noise_reduction: number;
    vignette: number;
    grain: number;
  };
  lut_size: number;
  lut_rgba8: number[];
  lut_strength: number;
  jpeg_quality: number;
}

export const HSL_BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'] as const;

type Loose = Record<string, unknown>;
const absent = (v: unknown) => v === null || v === undefined;
const obj = (v: unknown): Loose => (v && typeof v === 'object' ? (v as Loose) : {});

// The first present value (camelCase first, then snake_case), as a number; a present value that is
// not a number becomes NaN so the native check refuses it.
function num(o: Loose, keys: string[], fallback: number): number {
  for (const k of keys) {
    const v = o[k];
    if (absent(v)) continue;
    return typeof v === 'number' ? v : NaN;
  }
  return fallback;
}

// White points at most 1 are fractions of the 0..255 scale.
const whitePoint = (v: number) => (v <= 1 ? Math.round(v * 255) : v);

function pick(overrides: Loose, params: Loose, key: string, fallback: unknown): unknown {
  if (!absent(overrides[key])) return overrides[key];
  if (!absent(params[key])) return params[key];
  return fallback;
}

const asNumber = (v: unknown) => (typeof v === 'number' ? v : NaN);

export function buildRenderRecipe(params: unknown, overrides: unknown = {}): RenderRecipe {
  const p = obj(params);
  const o = obj(overrides);
  const lv = obj(p.levels);
  const sh = obj(absent(p.shadowHighlight) ? p.shadow_highlight : p.shadowHighlight);
  const dv = obj(p.develop);
  const hsl = obj(p.hsl);
  const lut = pick(o, p, 'lut_rgba8', []);
  return {
    exposure_ev: num(p, ['exposure_ev', 'exposure'], 0),
    levels: {
      in_black: num(lv, ['inBlack', 'in_black'], 0),
      in_gamma: num(lv, ['inGamma', 'in_gamma'], 1),
      in_white: whitePoint(num(lv, ['inWhite', 'in_white'], 255)),
      out_black: num(lv, ['outBlack', 'out_black'], 0),
      out_white: whitePoint(num(lv, ['outWhite', 'out_white'], 255)),
    },
    curves_lut: Array.from(buildRecipeCurves((p.curves ?? null) as Curves | null)),
    hsl: HSL_BANDS.map((band) => {
      const b = obj(hsl[band]);
      return { h: num(b, ['h'], 0), s: num(b, ['s'], 0), l: num(b, ['l'], 0) };
    }),
    shadow_highlight: {
      shadow_amount: num(sh, ['shadowAmount', 'shadow_amount'], 0),
      shadow_width: num(sh, ['shadowWidth', 'shadow_width'], 50),
      highlight_amount: num(sh, ['highlightAmount', 'highlight_amount'], 0),
      highlight_width: num(sh, ['highlightWidth', 'highlight_width'], 50),
    },
    develop: {
      temperature: num(dv, ['temperature'], 0),
      tint: num(dv, ['tint'], 0),
      distortion: num(dv, ['distortion'], 0),
      chromatic_aberration: num(dv, ['chromaticAberration', 'chromatic_aberration'], 0),
      sharpen: num(dv, ['sharpen'], 0),
      noise_reduction: num(dv, ['noiseReduction', 'noise_reduction'], 0),
      vignette: num(dv, ['vignette'], 0),
      grain: num(dv, ['grain'], 0),
    },
    lut_size: asNumber(pick(o, p, 'lut_size', 0)),
    lut_rgba8: Array.isArray(lut) ? (lut as number[]) : ArrayBuffer.isView(lut) ? Array.from(lut as Uint8Array) : (lut as number[]),
    lut_strength: asNumber(pick(o, p, 'lut_strength', 0)),
    jpeg_quality: asNumber(pick(o, p, 'jpeg_quality', 92)),
  };
}

// The develop parameters as the shell gathers them: the active layer's entry, then exposure,
// levels, hsl, shadow/highlight and develop of the global group, with copies of masks and effects.
export function gatherRecipeParams(): Record<string, unknown> {
  const s = useParamStore.getState();
  const layerId = useLayersStore.getState().activeLayerId;
  const layer = (layerId ? s.perLayer[layerId] : undefined) ?? {};
  const g = s.global;
  return jsonCopy({
    ...layer,
    exposure: g.exposure ?? 0,
    levels: g.levels,
    hsl: g.hsl,
    shadowHighlight: g.shadowHighlight,
    develop: g.develop,
    masks: (layer as Loose).masks ?? [],
    effects: (layer as Loose).effects ?? null,
  }) as Record<string, unknown>;
}
