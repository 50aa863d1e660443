// Stored paint-mask images: PNGs whose red, green and blue equal the mask's alpha. Decoded
// alphas wait here under their image key ("mask:" + layer id + ":" + mask id) until a layer
// takes them; PNGs not decoded yet wait as data URLs.

export interface DecodedMask {
  data: Uint8Array;
  width: number;
  height: number;
}

const waiting = new Map<string, DecodedMask>();
const pending = new Map<string, string>();

export const paintMaskKey = (layerId: string, maskId: string): string => `mask:${layerId}:${maskId}`;

export function encodePaintMaskPng(alpha: Uint8Array, width: number, height: number): string | null {
  try {
    if (typeof document === 'undefined' || !(width > 0) || !(height > 0) || alpha.length < width * height) return null;
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const ctx = c.getContext('2d')!;
    const img = ctx.createImageData(width, height);
    for (let i = 0; i < width * height; i++) {
      const a = alpha[i];
      img.data[4 * i] = a;
      img.data[4 * i + 1] = a;
      img.data[4 * i + 2] = a;
      img.data[4 * i + 3] = 255;
    }
    ctx.putImageData(img, 0, 0);
    return c.toDataURL('image/png');
  } catch (e) {
    console.warn('[T-147] encodePaintMaskPng failed:', e);
    return null;
  }
}

export function decodePaintMaskPng(dataUrl: string): Promise<DecodedMask | null> {
  return new Promise((resolve) => {
    try {
      const img = new Image();
      img.onload = () => {
        try {
          const w = img.naturalWidth;
          const h = img.naturalHeight;
          if (!(w > 0) || !(h > 0)) return resolve(null);
          const c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          const ctx = c.getContext('2d', { willReadFrequently: true })!;
          ctx.drawImage(img, 0, 0);
          const px = ctx.getImageData(0, 0, w, h).data;
          const data = new Uint8Array(w * h);
          for (let i = 0; i < w * h; i++) data[i] = px[4 * i];
          resolve({ data, width: w, height: h });
        } catch (e) {
          console.warn('[T-147] decodePaintMaskPng failed:', e);
          resolve(null);
        }
      };
      img.onerror = () => resolve(null);
      img.src = dataUrl;
    } catch (e) {
      console.warn('[T-147] decodePaintMaskPng failed:', e);
      resolve(null);
    }
  });
}

export const putPendingMasks = (entries: Iterable<[string, string]>) => {
  for (const [k, v] of entries) pending.set(k, v);
};
export const takePendingMask = (key: string): string | undefined => {
  const v = pending.get(key);
  pending.delete(key);
  return v;
};
export const peekPendingMask = (key: string): string | undefined => pending.get(key);
export const putWaitingMask = (key: string, m: DecodedMask) => void waiting.set(key, m);
export const peekWaitingMask = (key: string): DecodedMask | undefined => waiting.get(key);
export const takeWaitingMask = (key: string): DecodedMask | undefined => {
  const v = waiting.get(key);
  waiting.delete(key);
  return v;
};

export function remapPaintMaskKeys(oldLayerId: string, newLayerId: string): number {
  if (!oldLayerId || !newLayerId || oldLayerId === newLayerId) return 0;
  const prefix = `mask:${oldLayerId}:`;
  let moved = 0;
  for (const store of [waiting, pending] as Map<string, unknown>[]) {
    for (const [k, v] of [...store]) {
      if (!k.startsWith(prefix)) continue;
      store.delete(k);
      store.set(`mask:${newLayerId}:${k.slice(prefix.length)}`, v);
      moved++;
    }
  }
  return moved;
}
