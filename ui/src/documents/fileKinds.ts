// File kinds by the lower-cased extension, the dialog filters and the size limit of layers.
import type { TabKind } from '../stores/tabStore';

export const RAW_EXTENSIONS = [
  'raw', 'arw', 'cr2', 'cr3', 'nef', 'nrw', 'orf', 'raf', 'dng', 'rw2', 'pef',
  'sr2', 'srf', 'srw', 'x3f', 'iiq', 'erf', 'mos', 'crw', 'kdc', 'dcs', 'mrw',
] as const;
export const PSD_EXTENSIONS = ['psd', 'psb'] as const;
export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif'] as const;

// Wider or taller than this, a standard image opens as a tile pyramid.
export const PYRAMID_THRESHOLD = 4096;
export const PYRAMID_TILE_SIZE = 512;

export function extensionOf(path: string): string {
  const name = path.replace(/\\/g, '/').split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function kindOfPath(path: string): Exclude<TabKind, 'pyramid'> {
  const ext = extensionOf(path);
  if ((RAW_EXTENSIONS as readonly string[]).includes(ext)) return 'raw';
  if ((PSD_EXTENSIONS as readonly string[]).includes(ext)) return 'psd';
  return 'std';
}

export const isRawPath = (path: string): boolean => kindOfPath(path) === 'raw';

export function isDroppable(path: string): boolean {
  const ext = extensionOf(path);
  return [...IMAGE_EXTENSIONS, ...RAW_EXTENSIONS, ...PSD_EXTENSIONS].includes(ext as never);
}

export const OPEN_FILTERS = [
  { name: 'Images', extensions: [...IMAGE_EXTENSIONS] },
  { name: 'RAW Photos', extensions: [...RAW_EXTENSIONS] },
  { name: 'Photoshop Documents', extensions: [...PSD_EXTENSIONS] },
  { name: 'All Files', extensions: ['*'] },
];

export const ADD_LAYER_FILTERS = [OPEN_FILTERS[0], OPEN_FILTERS[3]];

export const PROJECT_FILTERS = [{ name: 'Orvelo Project', extensions: ['qsproj'] }];
