// A canvas' pixels kept for one stroke, read tile by tile where the brush first reaches them: a
// dab reads and writes its region here and puts only that region back on the canvas.
export const STROKE_TILE = 256;

export class StrokePixels {
  private readonly tiles = new Map<number, ImageData>();
  private readonly g: CanvasRenderingContext2D;
  private readonly cols: number;

  constructor(readonly canvas: HTMLCanvasElement) {
    this.g = canvas.getContext('2d', { willReadFrequently: true })!;
    this.cols = Math.ceil(canvas.width / STROKE_TILE);
  }

  private tile(tx: number, ty: number): ImageData {
    const key = ty * this.cols + tx;
    let t = this.tiles.get(key);
    if (!t) {
      const x = tx * STROKE_TILE;
      const y = ty * STROKE_TILE;
      t = this.g.getImageData(x, y, Math.min(STROKE_TILE, this.canvas.width - x), Math.min(STROKE_TILE, this.canvas.height - y));
      this.tiles.set(key, t);
    }
    return t;
  }

  // Copies between the region (x, y, w, h) of the kept pixels and `img`, row by row.
  private each(img: ImageData, x: number, y: number, toTiles: boolean): void {
    const { width: w, height: h } = img;
    for (let ty = Math.floor(y / STROKE_TILE); ty * STROKE_TILE < y + h; ty++) {
      for (let tx = Math.floor(x / STROKE_TILE); tx * STROKE_TILE < x + w; tx++) {
        const t = this.tile(tx, ty);
        const ox = tx * STROKE_TILE;
        const oy = ty * STROKE_TILE;
        const x0 = Math.max(x, ox);
        const x1 = Math.min(x + w, ox + t.width);
        const y0 = Math.max(y, oy);
        const y1 = Math.min(y + h, oy + t.height);
        const n = (x1 - x0) * 4;
        if (n <= 0) continue;
        for (let row = y0; row < y1; row++) {
          const ti = ((row - oy) * t.width + (x0 - ox)) * 4;
          const ii = ((row - y) * w + (x0 - x)) * 4;
          if (toTiles) t.data.set(img.data.subarray(ii, ii + n), ti);
          else img.data.set(t.data.subarray(ti, ti + n), ii);
        }
      }
    }
  }

  // The pixels of a region inside the canvas.
  read(x: number, y: number, w: number, h: number): ImageData {
    const img = new ImageData(w, h);
    this.each(img, x, y, false);
    return img;
  }

  // Writes a region read from here back, onto the canvas and into the kept pixels. The canvas
  // keeps translucent pixels premultiplied, so those are kept as the canvas gives them back.
  write(img: ImageData, x: number, y: number): void {
    this.g.putImageData(img, x, y);
    let opaque = true;
    for (let i = 3; i < img.data.length; i += 4) {
      if (img.data[i] !== 255) {
        opaque = false;
        break;
      }
    }
    this.each(opaque ? img : this.g.getImageData(x, y, img.width, img.height), x, y, true);
  }
}
