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
    return this.tiles.get(ty * this.cols + tx)!;
  }

  // Reads the tiles under the region not kept yet, in one read back of the box around them.
  private fetch(x: number, y: number, w: number, h: number): void {
    const S = STROKE_TILE;
    const missing: [number, number][] = [];
    for (let ty = Math.floor(y / S); ty * S < y + h; ty++) {
      for (let tx = Math.floor(x / S); tx * S < x + w; tx++) if (!this.tiles.has(ty * this.cols + tx)) missing.push([tx, ty]);
    }
    if (!missing.length) return;
    const x0 = Math.min(...missing.map(([tx]) => tx)) * S;
    const y0 = Math.min(...missing.map(([, ty]) => ty)) * S;
    const x1 = Math.min(this.canvas.width, (Math.max(...missing.map(([tx]) => tx)) + 1) * S);
    const y1 = Math.min(this.canvas.height, (Math.max(...missing.map(([, ty]) => ty)) + 1) * S);
    const box = this.g.getImageData(x0, y0, x1 - x0, y1 - y0);
    for (const [tx, ty] of missing) {
      const ox = tx * S;
      const oy = ty * S;
      const t = new ImageData(Math.min(S, this.canvas.width - ox), Math.min(S, this.canvas.height - oy));
      const n = t.width * 4;
      for (let row = 0; row < t.height; row++) {
        const bi = ((oy - y0 + row) * box.width + (ox - x0)) * 4;
        t.data.set(box.data.subarray(bi, bi + n), row * n);
      }
      this.tiles.set(ty * this.cols + tx, t);
    }
  }

  // Copies between the region (x, y, w, h) of the kept pixels and `img`, row by row.
  private each(img: ImageData, x: number, y: number, toTiles: boolean): void {
    const { width: w, height: h } = img;
    this.fetch(x, y, w, h);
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

  // Reads the tiles under a region now, so the kept pixels are those from before a later write
  // to the canvas by someone else (a stroke that reads from the canvas it paints on).
  keep(x: number, y: number, w: number, h: number): void {
    const x0 = Math.max(0, Math.floor(x));
    const y0 = Math.max(0, Math.floor(y));
    const x1 = Math.min(this.canvas.width, Math.ceil(x + w));
    const y1 = Math.min(this.canvas.height, Math.ceil(y + h));
    if (x1 > x0 && y1 > y0) this.fetch(x0, y0, x1 - x0, y1 - y0);
  }

  // The pixels of a region inside the canvas.
  read(x: number, y: number, w: number, h: number): ImageData {
    const img = new ImageData(w, h);
    this.each(img, x, y, false);
    return img;
  }

  // Writes a region read from here back, onto the canvas and into the kept pixels; `img` then
  // holds what the canvas keeps. The canvas keeps translucent pixels premultiplied, so those are
  // kept as it gives them back: the first time by reading them back, then by how that read
  // showed this canvas rounds, so later dabs read nothing back.
  write(img: ImageData, x: number, y: number): void {
    this.g.putImageData(img, x, y);
    const d = img.data;
    let opaque = true;
    for (let i = 3; i < d.length; i += 4) {
      if (d[i] !== 255) {
        opaque = false;
        break;
      }
    }
    if (!opaque) {
      // Every so often the canvas is read back again to check the rounding still holds.
      const check = this.rounding ? ++this.unchecked >= RECHECK_WRITES : true;
      if (!check) roundAs(this.rounding!, d);
      else {
        const real = this.g.getImageData(x, y, img.width, img.height).data;
        if (this.rounding === undefined) this.rounding = roundingOf(this.canvas, d, real);
        else if (this.rounding) {
          const guess = d.slice();
          roundAs(this.rounding, guess);
          if (!sameBytes(guess, real)) this.rounding = null;
        }
        this.unchecked = 0;
        d.set(real);
      }
    }
    this.each(img, x, y, true);
  }

  // How this canvas rounds translucent pixels; undefined until its first translucent write, null
  // when the rounding learnt for it does not match it.
  private rounding: Rounding | null | undefined = undefined;
  private unchecked = 0;
}

const RECHECK_WRITES = 16;

// A copy of an image as it was when the copy was made, taken tile by tile: a tile is copied the
// first time it is drawn from, or before the image is painted there (`keep`). Drawing a tile
// canvas at a whole-pixel offset gives the same bytes as drawing a full copy would.
export class PressCopy {
  private readonly tiles = new Map<number, HTMLCanvasElement>();
  private readonly cols: number;

  constructor(private readonly src: CanvasImageSource, readonly width: number, readonly height: number) {
    this.cols = Math.ceil(width / STROKE_TILE);
  }

  // Tile canvases copied so far (for tests and benchmarks that count the work).
  get tileCount(): number {
    return this.tiles.size;
  }

  private tile(tx: number, ty: number): HTMLCanvasElement {
    const k = ty * this.cols + tx;
    let t = this.tiles.get(k);
    if (t) return t;
    const ox = tx * STROKE_TILE;
    const oy = ty * STROKE_TILE;
    t = document.createElement('canvas');
    t.width = Math.min(STROKE_TILE, this.width - ox);
    t.height = Math.min(STROKE_TILE, this.height - oy);
    const g = t.getContext('2d', { willReadFrequently: true })!;
    g.drawImage(this.src, ox, oy, t.width, t.height, 0, 0, t.width, t.height);
    // Drawn at once: a pending draw would hold on to the source's pixels, and the source's next
    // change would then copy all of them.
    g.getImageData(0, 0, 1, 1);
    this.tiles.set(k, t);
    return t;
  }

  private eachTile(x: number, y: number, w: number, h: number, fn: (tx: number, ty: number) => void): void {
    const x0 = Math.max(0, Math.floor(x));
    const y0 = Math.max(0, Math.floor(y));
    const x1 = Math.min(this.width, Math.ceil(x + w));
    const y1 = Math.min(this.height, Math.ceil(y + h));
    if (x1 <= x0 || y1 <= y0) return;
    for (let ty = Math.floor(y0 / STROKE_TILE); ty * STROKE_TILE < y1; ty++) for (let tx = Math.floor(x0 / STROKE_TILE); tx * STROKE_TILE < x1; tx++) fn(tx, ty);
  }

  keep(x: number, y: number, w: number, h: number): void {
    this.eachTile(x, y, w, h, (tx, ty) => this.tile(tx, ty));
  }

  // Draws the copy's region (x, y, w, h) shifted by (dx, dy) into `g` (its clip applies).
  draw(g: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, dx: number, dy: number): void {
    this.eachTile(x, y, w, h, (tx, ty) => g.drawImage(this.tile(tx, ty), tx * STROKE_TILE + dx, ty * STROKE_TILE + dy));
  }
}

// What a canvas gives back for each colour value and alpha it was handed, by channel (index
// alpha * 256 + value). Canvases do not all round alike (a canvas that has drawn some images
// rounds as those do), so each is learnt on a scratch canvas that drew the canvas in question.
type Rounding = Uint8Array[];
const roundings: Rounding[] = [];

function learnRounding(like: HTMLCanvasElement): Rounding {
  const c = document.createElement('canvas');
  c.width = 256;
  c.height = 256;
  const g = c.getContext('2d', { willReadFrequently: true })!;
  g.drawImage(like, 0, 0, 1, 1, 0, 0, 1, 1);
  const img = new ImageData(256, 256);
  for (let a = 0; a < 256; a++) {
    for (let v = 0; v < 256; v++) {
      const i = (a * 256 + v) * 4;
      img.data[i] = img.data[i + 1] = img.data[i + 2] = v;
      img.data[i + 3] = a;
    }
  }
  g.putImageData(img, 0, 0);
  const back = g.getImageData(0, 0, 256, 256).data;
  return [0, 1, 2, 3].map((ch) => {
    const t = new Uint8Array(65536);
    for (let i = 0; i < 65536; i++) t[i] = back[i * 4 + ch];
    return t;
  });
}

// `put` as the canvas gives it back.
function roundAs([r, g, b, al]: Rounding, put: Uint8ClampedArray): void {
  for (let i = 0; i < put.length; i += 4) {
    const a = put[i + 3];
    if (a === 255) continue;
    const k = a << 8;
    put[i] = r[k | put[i]];
    put[i + 1] = g[k | put[i + 1]];
    put[i + 2] = b[k | put[i + 2]];
    put[i + 3] = al[k | a];
  }
}

// The rounding of `canvas`, learnt on a scratch canvas that drew it, when it turns `put` into
// `real` (what the canvas gave back for it); else null.
function roundingOf(canvas: HTMLCanvasElement, put: Uint8ClampedArray, real: Uint8ClampedArray): Rounding | null {
  const learnt = learnRounding(canvas);
  const d = put.slice();
  roundAs(learnt, d);
  if (!sameBytes(d, real)) return null;
  const same = roundings.find((t) => t.every((ch, i) => sameBytes(ch, learnt[i])));
  if (same) return same;
  roundings.push(learnt);
  return learnt;
}

export function sameBytes(a: ArrayLike<number>, b: ArrayLike<number>): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
