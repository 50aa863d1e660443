// Local masks follow a crop of their layer: mask coordinates are fractions of the layer's
// source, so a crop to the box (x0, y0, w, h) of a W x H source maps them onto the new source,
// and raster alphas are cut to the same box.
import type { LocalMask } from '../develop/layerParams';

export interface CropBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

// A linear or radial mask's geometry on the cropped source; other masks unchanged.
export function cropMaskGeometry(m: LocalMask, W: number, H: number, box: CropBox): LocalMask {
  const u = (v: unknown, full: number, off: number, size: number) => (typeof v === 'number' ? (v * full - off) / size : v);
  const k = (v: unknown, full: number, size: number) => (typeof v === 'number' ? (v * full) / size : v);
  if (m.type === 'linear')
    return { ...m, startX: u(m.startX, W, box.x, box.w), startY: u(m.startY, H, box.y, box.h), endX: u(m.endX, W, box.x, box.w), endY: u(m.endY, H, box.y, box.h) } as LocalMask;
  if (m.type === 'radial')
    return { ...m, centerX: u(m.centerX, W, box.x, box.w), centerY: u(m.centerY, H, box.y, box.h), radiusX: k(m.radiusX, W, box.w), radiusY: k(m.radiusY, H, box.h) } as LocalMask;
  return m;
}

// The box of a W x H alpha raster, resampled (nearest) when the raster has another size than
// the source it belongs to (sw x sh).
export function cropAlpha(data: Uint8Array, W: number, H: number, sw: number, sh: number, box: CropBox): Uint8Array {
  const out = new Uint8Array(box.w * box.h);
  const kx = W / sw;
  const ky = H / sh;
  for (let y = 0; y < box.h; y++) {
    const sy = Math.min(H - 1, Math.max(0, Math.floor((box.y + y + 0.5) * ky)));
    for (let x = 0; x < box.w; x++) {
      const sx = Math.min(W - 1, Math.max(0, Math.floor((box.x + x + 0.5) * kx)));
      out[y * box.w + x] = data[sy * W + sx];
    }
  }
  return out;
}
