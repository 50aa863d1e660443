// The canvas chain: the composed document at its own size, resized and watermarked here, encoded
// by the web view (or by our own WebP encoder when the web view writes no WebP) and written by
// the native side.
import { invoke, dialog } from '../platform';
import { withPathGrant } from '../gates/pathGrant';
import { t } from '../i18n';
import { getActiveCanvasApi } from '../shell/activeCanvas';
import { useTabStore } from '../stores/tabStore';
import { canvasEncoding, outputSize, watermarkFontSize, watermarkOrigin } from './exportRules';
import { encodeWebpLossless, isWebpBytes } from './webp';
import type { ExportOptions } from './recipe';

export interface CanvasExportRequest {
  format: string;
  quality: number;
  filename: string;
  options: ExportOptions;
}

export type CanvasExportResult = { status: 'written'; path: string } | { status: 'cancelled' };

export function openSourcePaths(): string[] {
  return useTabStore.getState().tabs.map((tab) => tab.filePath ?? '').filter((p) => p !== '');
}

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Draws the document into the output size with the watermark on top.
export function composeOutput(source: HTMLCanvasElement, format: string, options: ExportOptions): HTMLCanvasElement {
  const { width, height } = outputSize(source.width, source.height, options.resize);
  const out = document.createElement('canvas');
  out.width = width;
  out.height = height;
  const ctx = out.getContext('2d')!;
  const f = format.toLowerCase();
  if (f === 'jpg' || f === 'jpeg') {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, width, height);
  }
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, 0, 0, width, height);
  const wm = options.watermark;
  if (wm?.enabled && wm.text) {
    const size = watermarkFontSize(width, wm.scale_percent, wm.text.length);
    ctx.font = `${size}px sans-serif`;
    ctx.fillStyle = `rgba(255,255,255,${wm.opacity ?? 0.65})`;
    ctx.textBaseline = 'top';
    const margin = wm.margin || 32;
    const textWidth = ctx.measureText(wm.text).width;
    const [x, y] = watermarkOrigin(wm.position, width, height, textWidth, size, margin);
    ctx.fillText(wm.text, x, y);
  }
  return out;
}

// The encoded data URL of the picture; WebP is checked and, when the web view wrote something
// else, encoded here.
export function encodeCanvas(canvas: HTMLCanvasElement, mime: string, quality: number): string {
  const url = canvas.toDataURL(mime, quality / 100);
  if (mime !== 'image/webp') return url;
  const comma = url.indexOf(',');
  const head = base64ToBytes(url.slice(comma + 1, comma + 1 + 16));
  if (isWebpBytes(head)) return url;
  const pixels = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data;
  return `data:image/webp;base64,${bytesToBase64(encodeWebpLossless(pixels, canvas.width, canvas.height))}`;
}

export async function runCanvasExport(req: CanvasExportRequest): Promise<CanvasExportResult> {
  const format = req.format.toLowerCase();
  if (!['png', 'jpg', 'jpeg', 'webp'].includes(format)) throw new Error(t('project.bmpDisabled'));
  const api = getActiveCanvasApi();
  if (api?.isPyramidMode?.()) throw new Error(t('studio.needsDocument'));
  const source = api?.getDocumentCanvas?.() ?? null;
  if (!source) throw new Error(t('studio.needsDocument'));
  const picture = composeOutput(source, format, req.options);
  const { ext, mime } = canvasEncoding(format);
  const dataUrl = encodeCanvas(picture, mime, req.quality);
  const path = await dialog.save({ defaultPath: `${req.filename || 'untitled'}.${ext}`, filters: [{ name: format.toUpperCase(), extensions: [ext] }] });
  if (!path) return { status: 'cancelled' };
  if (!path.toLowerCase().endsWith(`.${ext}`)) throw new Error(t('project.invalidSaveType', { extension: `.${ext}` }));
  const written = await withPathGrant(path, (p) => invoke<string>('export_image_file_command', { dataUrl, outputPath: p, openSourcePaths: openSourcePaths() }), { write: true });
  if (written === null) return { status: 'cancelled' };
  return { status: 'written', path: written };
}
