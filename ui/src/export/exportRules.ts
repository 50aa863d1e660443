// The export dialog's rules that hold no state: output size, watermark placement, RAW sources,
// formats and the user's export templates.
import { readJson, writeJson } from '../stores/storage';
import { defaultExportOptions, type ExportOptions, type ResizeOptions, type WatermarkPosition } from './recipe';

export const RAW_EXTENSIONS = ['raw', 'arw', 'cr2', 'cr3', 'nef', 'nrw', 'orf', 'raf', 'dng', 'rw2', 'pef', 'sr2', 'srf', 'srw', 'x3f', 'iiq', 'erf', 'mos', 'crw', 'kdc', 'dcs', 'mrw'];

export function isRawPath(path: string | null | undefined): boolean {
  if (!path) return false;
  const m = /\.([^./\\]+)$/.exec(path);
  return !!m && RAW_EXTENSIONS.includes(m[1].toLowerCase());
}

export function outputSize(w: number, h: number, resize?: Partial<ResizeOptions> | null): { width: number; height: number } {
  const r = resize ?? { mode: 'original', prevent_upscale: true };
  const prevent = r.prevent_upscale !== false;
  let factor = 1;
  if (r.mode === 'percentage') factor = (r.percent ?? 100) / 100;
  else if (r.mode === 'long_edge') factor = (r.pixels ?? 1) / Math.max(w, h);
  else if (r.mode === 'short_edge') factor = (r.pixels ?? 1) / Math.min(w, h);
  if (prevent) factor = Math.min(factor, 1);
  let width = Math.max(1, Math.round(w * factor));
  let height = Math.max(1, Math.round(h * factor));
  if (r.mode === 'exact') {
    width = r.width ? r.width : w;
    height = r.height ? r.height : h;
    if (prevent) {
      width = Math.min(width, w);
      height = Math.min(height, h);
    }
  }
  return { width, height };
}

export const WATERMARK_POSITIONS: WatermarkPosition[] = ['top_left', 'top', 'top_right', 'left', 'center', 'right', 'bottom_left', 'bottom', 'bottom_right'];

// Font size and top-left corner of a watermark text t pixels wide in a W x H picture.
export function watermarkFontSize(width: number, scalePercent: number | undefined, textLength: number): number {
  return Math.max(12, Math.round((width * (scalePercent || 15)) / 100 / Math.max(0.6 * textLength, 1)));
}

export function watermarkOrigin(position: string, W: number, H: number, t: number, f: number, m: number): [number, number] {
  switch (position) {
    case 'top_left': return [m, m];
    case 'top': return [(W - t) / 2, m];
    case 'top_right': return [W - t - m, m];
    case 'left': return [m, (H - f) / 2];
    case 'center': return [(W - t) / 2, (H - f) / 2];
    case 'right': return [W - t - m, (H - f) / 2];
    case 'bottom_left': return [m, H - f - m];
    case 'bottom': return [(W - t) / 2, H - f - m];
    default: return [W - t - m, H - f - m];
  }
}

// Canvas chain encodings.
export function canvasEncoding(format: string): { ext: string; mime: string } {
  const f = format.toLowerCase();
  if (f === 'jpg' || f === 'jpeg') return { ext: 'jpg', mime: 'image/jpeg' };
  if (f === 'webp') return { ext: 'webp', mime: 'image/webp' };
  return { ext: 'png', mime: 'image/png' };
}

// Full-resolution chain: png, jpg or tiff; anything else (WebP) exports JPEG.
export function fullResFormat(format: string): { format: 'png' | 'jpg' | 'tiff'; filter: string } {
  if (format === 'png') return { format: 'png', filter: 'PNG' };
  if (format === 'tiff') return { format: 'tiff', filter: 'TIFF' };
  return { format: 'jpg', filter: 'JPEG' };
}

export interface ExportTemplate {
  id: string;
  nameKey?: string;
  name?: string;
  format: string;
  quality: number;
  options: ExportOptions;
}

function withResize(patch: Partial<ResizeOptions>): ExportOptions {
  const o = defaultExportOptions();
  Object.assign(o.resize, patch);
  return o;
}

export const BUILT_IN_TEMPLATES: readonly ExportTemplate[] = Object.freeze([
  { id: 'original', nameKey: 'export.template.original', format: 'jpg', quality: 92, options: defaultExportOptions() },
  { id: 'web2048', nameKey: 'export.template.web2048', format: 'jpg', quality: 88, options: withResize({ mode: 'long_edge', pixels: 2048 }) },
  { id: 'instagram', nameKey: 'export.template.instagram', format: 'jpg', quality: 90, options: withResize({ mode: 'exact', width: 1080, height: 1080 }) },
  { id: 'story', nameKey: 'export.template.story', format: 'jpg', quality: 90, options: withResize({ mode: 'exact', width: 1080, height: 1920 }) },
]);

export const TEMPLATES_KEY = 'qs:exportTemplates';
export const USER_TEMPLATE_LIMIT = 20;

export function loadUserTemplates(): ExportTemplate[] {
  const list = readJson(TEMPLATES_KEY);
  return Array.isArray(list) ? (list.filter((t) => t && typeof t === 'object' && typeof t.id === 'string') as ExportTemplate[]) : [];
}

export function saveUserTemplate(t: { name: string; format: string; quality: number; options: ExportOptions }, now = Date.now()): ExportTemplate[] {
  const list = loadUserTemplates().filter((x) => x.name !== t.name);
  list.push({ name: t.name, format: t.format, quality: t.quality, options: JSON.parse(JSON.stringify(t.options)), id: `custom-${now}` });
  const kept = list.slice(-USER_TEMPLATE_LIMIT);
  writeJson(TEMPLATES_KEY, kept);
  return loadUserTemplates();
}
