// The automatic enhancement: exposure, contrast and saturation from the image's histogram.
import { invoke } from '../platform';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore } from '../develop/layersStore';
import type { HistogramData } from '../canvas/canvasApi';
import { tabCanvas } from '../tabs/tabActions';
import { usePyramidStore, DEFAULT_IMAGE_ID } from '../pyramid/pyramidStore';

export interface Enhancement {
  exposure: number;
  contrast: number;
  saturation: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const sum = (a: ArrayLike<number>) => Array.from(a).reduce((s, v) => s + v, 0);

export function enhancementOf(h: Pick<HistogramData, 'r' | 'g' | 'b'>): Enhancement | null {
  const sr = sum(h.r);
  const sg = sum(h.g);
  const sb = sum(h.b);
  if (!sr || !sg || !sb) return null;
  const m = Array.from({ length: 256 }, (_, i) => Math.round(((h.r[i] ?? 0) + (h.g[i] ?? 0) + (h.b[i] ?? 0)) / 3));
  const w = sum(m);
  if (!w) return null;
  const percentile = (p: number) => {
    let run = 0;
    for (let i = 0; i < 256; i++) {
      run += m[i];
      if (run >= w * p) return i;
    }
    return 255;
  };
  const lo = percentile(0.01);
  const hi = percentile(0.99);
  if (hi <= lo) return null;
  const mean = (a: ArrayLike<number>, s: number) => Array.from(a).reduce((acc, v, i) => acc + i * v, 0) / s;
  const mr = mean(h.r, sr);
  const mg = mean(h.g, sg);
  const mb = mean(h.b, sb);
  const B = (mr + mg + mb) / 3;
  return {
    exposure: clamp(Math.log2(250 / Math.max(hi, 1)), -2, 2),
    contrast: clamp(0.4 * (1 - (hi - lo) / 255), -0.2, 0.5),
    saturation: clamp((Math.abs(B - mr) / 128 + Math.abs(B - mb) / 128) * 0.3, 0, 0.3),
  };
}

let running = false;

export async function autoEnhance(): Promise<Enhancement | null> {
  if (running) return null;
  running = true;
  try {
    const api = tabCanvas();
    let hist: Pick<HistogramData, 'r' | 'g' | 'b'> | null = null;
    try {
      if (api?.isPyramidMode()) {
        const id = usePyramidStore.getState().activeImageId || DEFAULT_IMAGE_ID;
        hist = await invoke<HistogramData>('compute_pyramid_histogram_with_id_command', { downsample: 4, imageId: id });
      } else {
        hist = api?.getHistogramData() ?? null;
      }
    } catch {
      hist = null;
    }
    if (!hist) {
      console.warn('[Auto-Enhance] histogram unavailable, skipping');
      return null;
    }
    const e = enhancementOf(hist);
    if (!e) return null;
    const params = useParamStore.getState();
    params.setGlobalParam('exposure', e.exposure);
    api?.setWebGLExposure(e.exposure);
    const layerId = useLayersStore.getState().activeLayerId;
    if (layerId) {
      params.setLayerParam(layerId, 'contrast', e.contrast);
      params.setLayerParam(layerId, 'saturation', e.saturation);
    }
    useParamStore.getState().pushSnapshot('Auto-Enhance');
    const layer = layerId ? api?.getObjects().find((o) => o.id === layerId) : undefined;
    const p = layerId ? useParamStore.getState().perLayer[layerId] : undefined;
    if (api && layer && p) api.applyFilters(layer, p);
    return e;
  } finally {
    running = false;
  }
}
