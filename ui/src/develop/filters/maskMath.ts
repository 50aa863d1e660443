// The rules of a layer's filters that both filter paths and the looks share: which masks take
// effect, their weights, the blur distance, whether a layer needs the filter program at all, and
// how stored mask lists are normalised.
import { createMask, type LayerParams, type LocalMask, type MaskAdjustments } from '../layerParams';

export const MAX_ACTIVE_MASKS = 4;
export const BLUR_MAX_PX = 32;

export const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The stored 0..1 blur as a sample distance in source pixels: the full range reaches the
// program's 32 pixel limit. Both filter paths use this one mapping.
export function blurPixels(blur: unknown): number {
  return Math.min(Math.max(num(blur) * BLUR_MAX_PX, 0), BLUR_MAX_PX);
}

const hasAdjustment = (a: Partial<MaskAdjustments> | undefined) =>
  !!a && (num(a.exposure) !== 0 || num(a.temperature) !== 0 || num(a.tint) !== 0 || num(a.contrast) !== 0 || num(a.saturation) !== 0);

export function usedMasks(masks: readonly LocalMask[] | undefined): LocalMask[] {
  return (masks ?? []).filter((m) => m && m.enabled !== false && hasAdjustment(m.adjustments)).slice(0, MAX_ACTIVE_MASKS);
}

export function needsProgram(p: Partial<LayerParams> | null | undefined): boolean {
  if (!p) return false;
  return num(p.brightness) !== 0 || num(p.contrast) !== 0 || num(p.saturation) !== 0 || !!p.grayscale || !!p.sepia || !!p.invert || num(p.blur) > 0 || usedMasks(p.masks).length > 0;
}

export function smoothstep(a: number, b: number, x: number): number {
  const t = Math.min(Math.max((x - a) / (b - a), 0), 1);
  return t * t * (3 - 2 * t);
}

// The weight of a linear or radial mask at source coordinate (u, v); AI and paint masks read
// their alpha (0..255) at that place.
export function maskWeight(m: LocalMask, u: number, v: number, alphaAt?: (u: number, v: number) => number): number {
  const f = Math.min(Math.max(num(m.feather), 0.001), 1);
  let w = 0;
  if (m.type === 'linear') {
    const dx = num(m.endX) - num(m.startX);
    const dy = num(m.endY) - num(m.startY);
    const t = ((u - num(m.startX)) * dx + (v - num(m.startY)) * dy) / Math.max(dx * dx + dy * dy, 0.0001);
    w = smoothstep(0, f, t) * (1 - smoothstep(1 - f, 1, t));
  } else if (m.type === 'radial') {
    const rx = Math.max(num(m.radiusX), 0.0001);
    const ry = Math.max(num(m.radiusY), 0.0001);
    const e = Math.hypot((u - num(m.centerX)) / rx, (v - num(m.centerY)) / ry);
    w = 1 - smoothstep(1 - f, 1, e);
  } else {
    w = alphaAt ? alphaAt(u, v) / 255 : 0;
  }
  const flip = !!m.invert !== (m.type === 'ai' && m.source === 'background');
  return flip ? 1 - w : w;
}

// A mask list as stored in looks and documents: known types only, the first four, no alphas,
// every field in its range.
export function normalizeMasks(list: unknown): LocalMask[] {
  if (!Array.isArray(list)) return [];
  const out: LocalMask[] = [];
  for (const raw of list) {
    if (out.length >= MAX_ACTIVE_MASKS) break;
    if (!raw || typeof raw !== 'object') continue;
    const r = { ...(raw as Record<string, unknown>) };
    const type = r.type;
    if (type !== 'linear' && type !== 'radial' && type !== 'ai' && type !== 'paint') continue;
    delete r.alpha;
    delete r.runtimeAlpha;
    const fresh = createMask(type, typeof r.id === 'string' && r.id ? r.id : undefined);
    const m: LocalMask = { ...fresh, ...r, id: fresh.id, type } as LocalMask;
    m.enabled = r.enabled !== false;
    m.invert = !!r.invert;
    m.feather = typeof r.feather === 'number' && Number.isFinite(r.feather) ? Math.min(Math.max(r.feather, 0), 1) : 0.15;
    if (type === 'ai') {
      m.source = r.source === 'background' ? 'background' : 'subject';
      if (typeof r.modelId !== 'string' || !r.modelId) {
        m.modelId = 'u2netp';
        m.algorithm = 'u2net';
      }
    }
    if (type === 'paint') {
      m.paintedAlphaRef = typeof r.paintedAlphaRef === 'string' ? r.paintedAlphaRef : '';
      m.paintedRev = typeof r.paintedRev === 'number' && Number.isInteger(r.paintedRev) && r.paintedRev >= 0 ? r.paintedRev : 0;
    }
    const adj = r.adjustments && typeof r.adjustments === 'object' ? (r.adjustments as Partial<MaskAdjustments>) : {};
    m.adjustments = { ...fresh.adjustments, ...adj };
    out.push(m);
  }
  return out;
}

// What the filter program computes for one colour (0..1 channels), on the CPU: the reference
// the tests hold both paths to.
export function filterColour(rgb: [number, number, number], p: Partial<LayerParams>, weights: number[] = []): [number, number, number] {
  let [r, g, b] = rgb;
  const br = num(p.brightness);
  r += br;
  g += br;
  b += br;
  const k = 1 + num(p.contrast);
  [r, g, b] = [r, g, b].map((c) => (c - 0.5) * k + 0.5) as [number, number, number];
  const grey = (x: number, y: number, z: number) => 0.299 * x + 0.587 * y + 0.114 * z;
  let gy = grey(r, g, b);
  const s = 1 + num(p.saturation);
  [r, g, b] = [r, g, b].map((c) => gy + (c - gy) * s) as [number, number, number];
  if (p.sepia) [r, g, b] = [0.393 * r + 0.769 * g + 0.189 * b, 0.349 * r + 0.686 * g + 0.168 * b, 0.272 * r + 0.534 * g + 0.131 * b];
  if (p.grayscale) {
    gy = grey(r, g, b);
    r = g = b = gy;
  }
  if (p.invert) [r, g, b] = [1 - r, 1 - g, 1 - b];
  usedMasks(p.masks).forEach((m, i) => {
    const w = weights[i] ?? 0;
    const a = m.adjustments;
    const e = Math.pow(2, num(a.exposure));
    const T = num(a.temperature) / 100;
    const N = num(a.tint) / 100;
    let l = [r * e, g * e, b * e];
    l = [l[0] * (1 + T * 0.01 + N * 0.005), l[1] * (1 - N * 0.01), l[2] * (1 - T * 0.01 + N * 0.005)];
    l = l.map((c) => (c - 0.5) * (1 + num(a.contrast)) + 0.5);
    const lg = grey(l[0], l[1], l[2]);
    l = l.map((c) => lg + (c - lg) * (1 + num(a.saturation)));
    r = r + (l[0] - r) * w;
    g = g + (l[1] - g) * w;
    b = b + (l[2] - b) * w;
  });
  const cl = (c: number) => Math.min(Math.max(c, 0), 1);
  return [cl(r), cl(g), cl(b)];
}
