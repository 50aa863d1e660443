// The ICC panel's rules: the profile record, and the checks of the pixels before a conversion.
export interface IccProfile {
  path: string;
  filename: string;
  bytes: number[];
  description: string;
  size: number;
  source?: string;
}

export interface IccTarget {
  tabId: string | null | undefined;
  layerId: string | null | undefined;
}

export const fallbackDescription = (count: number) => `ICC Profile (${count} bytes)`;

export function embeddedProfile(detail: unknown, t: (key: string, p?: Record<string, unknown>) => string): IccProfile | null {
  const d = (detail && typeof detail === 'object' ? detail : {}) as { bytes?: unknown; description?: unknown; source?: unknown };
  const raw = d.bytes;
  const bytes = raw instanceof Uint8Array ? Array.from(raw) : Array.isArray(raw) ? (raw as number[]) : [];
  if (bytes.length === 0) return null;
  const source = typeof d.source === 'string' && d.source ? d.source : 'embedded';
  return {
    path: '(auto-detected from JPEG)',
    filename: t('icc.embeddedFilename', { source }),
    bytes,
    description: typeof d.description === 'string' && d.description ? d.description : `Embedded ICC Profile (${bytes.length} bytes)`,
    size: bytes.length,
    source,
  };
}

// The first fault of a pixel buffer as the text to show, or null when it can be converted.
export function pixelFault(px: unknown, t: (key: string) => string): string | null {
  if (!px || typeof px !== 'object') return t('icc.noPixelObject');
  const { rgba, width, height } = px as { rgba?: unknown; width?: unknown; height?: unknown };
  if (!(rgba instanceof Uint8Array || rgba instanceof Uint8ClampedArray)) return t('icc.notUint8');
  const whole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v > 0;
  if (!whole(width) || !whole(height)) return t('icc.badDimensions');
  const need = width * height * 4;
  if (rgba.length !== need) return `Pixel buffer does not match dimensions: ${width}×${height} RGBA needs ${need} bytes, got ${rgba.length}.`;
  return null;
}

export const targetText = (tg: IccTarget | null) => (tg && tg.tabId && tg.layerId ? `${tg.tabId}/${tg.layerId}` : '—');
export const sameTarget = (a: IccTarget | null, b: IccTarget | null) => !!a && !!b && a.tabId === b.tabId && a.layerId === b.layerId;
