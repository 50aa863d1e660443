// Pixels of image sources through 2D canvases: scaled reads, canvases from bytes.
export interface ScaledPixels {
  rgba: Uint8Array;
  width: number;
  height: number;
  sourceWidth: number;
  sourceHeight: number;
}

export function sourceSize(el: CanvasImageSource): { width: number; height: number } {
  const e = el as { naturalWidth?: number; naturalHeight?: number; videoWidth?: number; videoHeight?: number; width?: number; height?: number };
  const width = e.naturalWidth || e.videoWidth || Number(e.width) || 0;
  const height = e.naturalHeight || e.videoHeight || Number(e.height) || 0;
  return { width, height };
}

// The size that fits `maxSide` on the longer side (never enlarged).
export function fitSize(width: number, height: number, maxSide: number): { width: number; height: number } {
  const scale = Math.min(1, maxSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function makeCanvas(width: number, height: number): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  return c;
}

function context2d(c: HTMLCanvasElement): CanvasRenderingContext2D {
  const ctx = c.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('2D canvas unavailable');
  return ctx;
}

// A canvas kept in memory for reading back, with `src` drawn into it at width x height. Chromium
// moves a canvas to the GPU for good once it draws an image held there (an accelerated canvas, a
// bitmap made from one), and every read of it then waits for the GPU process: a 2D canvas that
// may be accelerated is copied by its pixels instead.
export function memoryCanvas(src: CanvasImageSource, width: number, height: number): HTMLCanvasElement {
  const c = makeCanvas(Math.max(1, width), Math.max(1, height));
  const ctx = context2d(c);
  const from = accelerated2d(src, width, height);
  if (from) ctx.putImageData(from.getImageData(0, 0, width, height), 0, 0);
  else ctx.drawImage(src, 0, 0, width, height);
  return c;
}

// `src` itself, or a copy in memory of a 2D canvas that may be accelerated (a bitmap made from
// one would be held on the GPU as well).
export function memorySource(src: CanvasImageSource): CanvasImageSource {
  const { width, height } = sourceSize(src);
  return accelerated2d(src, width, height) ? memoryCanvas(src, width, height) : src;
}

// The 2D context of a canvas of that size that was not made for reading back.
function accelerated2d(src: CanvasImageSource, width: number, height: number): CanvasRenderingContext2D | null {
  if (typeof HTMLCanvasElement === 'undefined' || !(src instanceof HTMLCanvasElement) || src.width !== width || src.height !== height) return null;
  const g = src.getContext('2d');
  return g && g.getContextAttributes?.().willReadFrequently !== true ? g : null;
}

export function drawScaled(src: CanvasImageSource, width: number, height: number, quality: ImageSmoothingQuality = 'low'): HTMLCanvasElement {
  const c = makeCanvas(width, height);
  const ctx = context2d(c);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = quality;
  ctx.drawImage(src, 0, 0, width, height);
  return c;
}

export function readScaledPixels(src: CanvasImageSource, maxSide: number, quality: ImageSmoothingQuality = 'low'): ScaledPixels {
  const { width: sourceWidth, height: sourceHeight } = sourceSize(src);
  if (!(sourceWidth > 0 && sourceHeight > 0)) throw new Error('image source has no size');
  const { width, height } = fitSize(sourceWidth, sourceHeight, maxSide);
  const c = drawScaled(src, width, height, quality);
  const data = context2d(c).getImageData(0, 0, width, height).data;
  return { rgba: new Uint8Array(data.buffer, data.byteOffset, data.byteLength), width, height, sourceWidth, sourceHeight };
}

export function canvasFromRgba(rgba: Uint8Array, width: number, height: number): HTMLCanvasElement {
  const c = makeCanvas(width, height);
  const data = new Uint8ClampedArray(width * height * 4);
  data.set(rgba.subarray(0, data.length));
  const img = new ImageData(data, width, height);
  context2d(c).putImageData(img, 0, 0);
  return c;
}

// Multiplies each pixel's alpha by the mask value under it; the mask (w x h) is stretched over
// the image (W x H) by nearest sampling.
export function multiplyAlphaByMask(rgba: Uint8Array | Uint8ClampedArray, W: number, H: number, mask: ArrayLike<number>, w: number, h: number): void {
  for (let y = 0; y < H; y++) {
    const my = Math.floor((y * h) / H) * w;
    for (let x = 0; x < W; x++) {
      const m = mask[my + Math.floor((x * w) / W)];
      const i = (y * W + x) * 4 + 3;
      rgba[i] = Math.round((rgba[i] * m) / 255);
    }
  }
}

// The source at full size with its alpha cut by the mask.
export function cutOut(src: CanvasImageSource, mask: Uint8Array, w: number, h: number): HTMLCanvasElement {
  const { width: W, height: H } = sourceSize(src);
  const c = makeCanvas(W, H);
  const ctx = context2d(c);
  ctx.drawImage(src, 0, 0);
  const img = ctx.getImageData(0, 0, W, H);
  multiplyAlphaByMask(img.data, W, H, mask, w, h);
  ctx.putImageData(img, 0, 0);
  return c;
}
