// The status bar's EXIF chip: what the native side read, summed up in one line.
export interface ExifInfo {
  camera?: string | null;
  lens?: string | null;
  iso?: number | string | null;
  aperture?: number | null;
  shutter?: string | null;
  focal_length?: number | null;
  taken_at?: string | null;
  width?: number | null;
  height?: number | null;
}

export const RAW_EXTENSIONS = [
  'raw', 'arw', 'cr2', 'cr3', 'nef', 'nrw', 'orf', 'raf', 'dng', 'rw2', 'pef',
  'sr2', 'srf', 'srw', 'x3f', 'iiq', 'erf', 'mos', 'crw', 'kdc', 'dcs', 'mrw',
];

export function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export const isRawPath = (path: string) => RAW_EXTENSIONS.includes(extensionOf(path));

const present = (v: unknown) => v !== null && v !== undefined && v !== '';

const FIELDS = ['camera', 'lens', 'iso', 'aperture', 'shutter', 'focal_length', 'taken_at', 'width', 'height'] as const;

export function hasUsefulExif(e: ExifInfo | null | undefined): boolean {
  return !!e && FIELDS.some((k) => present(e[k]));
}

// Positive, finite numbers only: an integer as is, else one decimal without trailing zeros.
export function formatExifNumber(v: unknown): string | null {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return null;
  if (Number.isInteger(v)) return String(v);
  return v.toFixed(1).replace(/\.?0+$/, '');
}

export function exifSummary(e: ExifInfo | null | undefined): string | null {
  if (!e) return null;
  const parts: string[] = [];
  const aperture = formatExifNumber(e.aperture);
  if (aperture) parts.push(`ƒ/${aperture}`);
  if (present(e.shutter)) parts.push(String(e.shutter));
  if (present(e.iso)) parts.push(`ISO ${e.iso}`);
  const focal = formatExifNumber(e.focal_length);
  if (focal) parts.push(`${focal}mm`);
  if (parts.length < 4 && present(e.camera)) parts.push(String(e.camera));
  if (parts.length === 0 && present(e.width) && present(e.height)) parts.push(`${e.width}×${e.height}`);
  return parts.length ? parts.join(' · ') : null;
}

// The hover table: [text key, value] for every field that is present.
export function exifRows(e: ExifInfo): [string, string][] {
  const rows: [string, string][] = [];
  if (present(e.camera)) rows.push(['exif.camera', String(e.camera)]);
  if (present(e.lens)) rows.push(['exif.lens', String(e.lens)]);
  const aperture = formatExifNumber(e.aperture);
  if (aperture) rows.push(['exif.aperture', `ƒ/${aperture}`]);
  if (present(e.shutter)) rows.push(['exif.shutter', String(e.shutter)]);
  if (present(e.iso)) rows.push(['exif.iso', String(e.iso)]);
  const focal = formatExifNumber(e.focal_length);
  if (focal) rows.push(['exif.focalLength', `${focal}mm`]);
  if (present(e.taken_at)) rows.push(['exif.takenAt', String(e.taken_at)]);
  if (present(e.width) && present(e.height)) rows.push(['exif.size', `${e.width}×${e.height}`]);
  return rows;
}

type Invoke = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

// read_exif_command first; for RAW files, or an answer without a useful field, the RAW reader too.
export async function fetchExif(path: string, invoke: Invoke): Promise<ExifInfo | null> {
  let info: ExifInfo | null = null;
  try {
    info = await invoke<ExifInfo>('read_exif_command', { path });
  } catch (e) {
    console.warn('EXIF fetch failed:', e);
  }
  if (isRawPath(path) || !hasUsefulExif(info)) {
    try {
      const raw = await invoke<ExifInfo>('read_raw_exif_command', { path });
      if (hasUsefulExif(raw)) info = raw;
    } catch (e) {
      console.warn('RAW EXIF fetch failed:', e);
    }
  }
  return hasUsefulExif(info) ? info : null;
}
