// Looks: named sets of develop parameters, their `.look` file text and the rules for reading one.
import { isPlainObject, isWholeNumber, jsonCopy } from '../develop/jsonCopy';
import { createMask, newMaskId, type LocalMask, type MaskType } from '../develop/layerParams';

export interface Look {
  id: string;
  name: string;
  createdAt?: string;
  created_at?: string;
  params: Record<string, unknown>;
  tags: string[];
  [key: string]: unknown;
}

export const LOOK_NAME_LIMIT = 60;

export function newLookId(now = Date.now(), random = Math.random): string {
  let tail = '';
  while (tail.length < 7) tail += Math.floor(random() * 36).toString(36);
  return `look_${now.toString(36)}_${tail}`;
}

const MASK_TYPES: readonly MaskType[] = ['linear', 'radial', 'ai', 'paint'];
const unit = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : d);

// A mask list as a look holds it: known types only, the first four, no pixel data, every field
// laid over a fresh mask of its type.
export function normalizeMaskList(raw: unknown): LocalMask[] {
  if (!Array.isArray(raw)) return [];
  const out: LocalMask[] = [];
  for (const item of raw) {
    if (!isPlainObject(item) || !MASK_TYPES.includes(item.type as MaskType)) continue;
    if (out.length === 4) break;
    const type = item.type as MaskType;
    const { alpha: _a, runtimeAlpha: _r, ...stored } = item;
    const id = typeof stored.id === 'string' && stored.id ? stored.id : newMaskId(type);
    const fresh = createMask(type, id);
    const m: LocalMask = { ...fresh, ...jsonCopy(stored), id, type };
    m.enabled = stored.enabled !== false;
    m.invert = !!stored.invert;
    m.feather = unit(stored.feather, 0.15);
    m.adjustments = { ...fresh.adjustments, ...(isPlainObject(stored.adjustments) ? jsonCopy(stored.adjustments) : {}) };
    if (type === 'ai') {
      m.source = stored.source === 'background' ? 'background' : 'subject';
      m.modelId = typeof stored.modelId === 'string' && stored.modelId ? stored.modelId : 'u2netp';
      m.algorithm = 'u2net';
    }
    if (type === 'paint') {
      m.paintedAlphaRef = typeof stored.paintedAlphaRef === 'string' ? stored.paintedAlphaRef : '';
      m.paintedRev = isWholeNumber(stored.paintedRev) && stored.paintedRev >= 0 ? stored.paintedRev : 0;
    }
    out.push(m);
  }
  return out;
}

// A look's parameters: a deep copy with the masks normalised and without paint masks, and no
// adjustment scope.
export function normalizeLookParams(raw: unknown): Record<string, unknown> {
  const p = isPlainObject(raw) ? (jsonCopy(raw) as Record<string, unknown>) : {};
  delete p.adjustScope;
  if ('masks' in p) p.masks = normalizeMaskList(p.masks).filter((m) => m.type !== 'paint');
  return p;
}

export function defaultLookParams(): Record<string, unknown> {
  return {
    lut: { id: 'identity', intensity: 1 },
    exposure: 0,
    contrast: 0,
    saturation: 0,
    brightness: 0,
    levels: { inBlack: 0, inGamma: 1, inWhite: 1, outBlack: 0, outWhite: 1 },
    shadowHighlight: { shadowAmount: 0, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50 },
  };
}

export class LookParseError extends Error {}

// Reads a `.look` text. Only `createdAt` is taken over; a file with `created_at` instead gets
// the import time.
export function parseLookText(text: string, now: () => Date = () => new Date()): Look {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new LookParseError(e instanceof Error ? e.message : String(e));
  }
  if (doc === null || typeof doc !== 'object') throw new LookParseError('Invalid look JSON');
  const o = (Array.isArray(doc) ? {} : doc) as Record<string, unknown>;
  const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
  return {
    id: str(o.id) ?? newLookId(),
    name: str(o.name) ?? 'Imported Look',
    createdAt: str(o.createdAt) ?? now().toISOString(),
    params: isPlainObject(o.params) ? normalizeLookParams(o.params) : defaultLookParams(),
    tags: Array.isArray(o.tags) ? o.tags.filter((x): x is string => typeof x === 'string') : [],
  };
}

// The file text: two-space JSON; a look made or imported here in its own key order, a built-in
// look with the keys the native side sent.
export function lookFileText(look: Look): string {
  if (look.created_at !== undefined && look.createdAt === undefined) return JSON.stringify(look, null, 2);
  return JSON.stringify({ id: look.id, name: look.name, createdAt: look.createdAt, params: normalizeLookParams(look.params), tags: look.tags }, null, 2);
}

export function lookExportName(look: Pick<Look, 'name'>): string {
  return `${(look.name || 'look').replace(/[^\p{L}\p{N}_-]+/gu, '_').toLowerCase()}.look`;
}

const ICON_BY_ID: Record<string, string> = { cinematic_warm: '🎬', bw_classic: '⚫', vintage_fade: '📷', punchy_landscape: '🌄' };
const ICON_BY_TAG: [string[], string][] = [
  [['bw', 'monochrome'], '⚫'],
  [['vintage', 'film'], '📷'],
  [['landscape', 'vivid'], '🌄'],
  [['cinematic', 'portrait'], '🎬'],
];

export function lookIcon(look: Pick<Look, 'id' | 'tags'>): string {
  if (ICON_BY_ID[look.id]) return ICON_BY_ID[look.id];
  const tags = Array.isArray(look.tags) ? look.tags : [];
  for (const [names, icon] of ICON_BY_TAG) if (tags.some((t) => names.includes(t))) return icon;
  return '🎨';
}

const signed = (v: unknown) => {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  return `${n > 0 ? '+' : ''}${n.toFixed(2)}`;
};

export function lookLutLine(params: Record<string, unknown>): string {
  const lut = isPlainObject(params?.lut) ? params.lut : {};
  const id = typeof lut.id === 'string' && lut.id ? lut.id : 'identity';
  const intensity = typeof lut.intensity === 'number' ? lut.intensity : 1;
  return `${id} · ${Math.round(intensity * 100)}%`;
}

export function lookValuesLine(params: Record<string, unknown>): string {
  return `exp ${signed(params?.exposure)} con ${signed(params?.contrast)} sat ${signed(params?.saturation)}`;
}
