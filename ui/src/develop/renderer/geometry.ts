// Placement maths of the develop renderer: quads in clip space, the pyramid level for a view,
// the tiles a view needs, and the fit of a pyramid into the canvas. No GL here.

// [a, b, c, d, e, f]: X = a x + c y + e, Y = b x + d y + f.
export type Matrix = [number, number, number, number, number, number];
export const IDENTITY: Matrix = [1, 0, 0, 1, 0, 0];

// An image's placement in canvas units.
export interface ImageTransform {
  left: number;
  top: number;
  scaleX: number;
  scaleY: number;
  width: number;
  height: number;
}

export interface LevelMeta {
  level: number;
  width: number;
  height: number;
  cols: number;
  rows: number;
}

export interface PyramidMeta {
  original_width: number;
  original_height: number;
  tile_size: number;
  num_levels: number;
  levels: LevelMeta[];
}

export interface TileRef {
  col: number;
  row: number;
}

export const tileKey = (level: number, col: number, row: number): string => `${level}:${col}:${row}`;

// Four vertices (clip x, clip y, u, v) in the order top-left, top-right, bottom-left,
// bottom-right, for the canvas-unit rectangle (x0, y0)-(x1, y1) seen through the viewport.
export function quadVertices(
  out: Float32Array,
  x0: number,
  y0: number,
  x1: number,
  y1: number,
  uv: [number, number, number, number],
  m: Matrix,
  W: number,
  H: number,
): Float32Array {
  const corners: [number, number, number, number][] = [
    [x0, y0, uv[0], uv[1]],
    [x1, y0, uv[2], uv[1]],
    [x0, y1, uv[0], uv[3]],
    [x1, y1, uv[2], uv[3]],
  ];
  corners.forEach(([x, y, u, v], i) => {
    const X = m[0] * x + m[2] * y + m[4];
    const Y = m[1] * x + m[3] * y + m[5];
    out[4 * i] = (2 * X) / W - 1;
    out[4 * i + 1] = 1 - (2 * Y) / H;
    out[4 * i + 2] = u;
    out[4 * i + 3] = v;
  });
  return out;
}

// The level the viewport zoom alone asks for: s = max(|a|, |d|) (an entry of 0 counts as 1).
export function levelForZoom(m: Matrix, numLevels: number): number {
  const a = m[0] === 0 ? 1 : Math.abs(m[0]);
  const d = m[3] === 0 ? 1 : Math.abs(m[3]);
  const s = Math.max(a, d, 0.001);
  const level = Math.floor(Math.log2(1 / s));
  return Math.min(Math.max(level, 0), Math.max(numLevels - 1, 0));
}

// Tiles of one level that the canvas (W x H CSS pixels) shows, row by row.
export function visibleTiles(m: Matrix, W: number, H: number, t: ImageTransform, lm: LevelMeta, tileSize: number): TileRef[] {
  const det = m[0] * m[3] - m[1] * m[2];
  if (!(Math.abs(det) >= 0.000001) || !(tileSize > 0) || !(lm.width > 0) || !(lm.height > 0)) return [];
  const inv = (X: number, Y: number): [number, number] => {
    const x = X - m[4];
    const y = Y - m[5];
    return [(m[3] * x - m[2] * y) / det, (-m[1] * x + m[0] * y) / det];
  };
  const pts = [inv(0, 0), inv(W, 0), inv(0, H), inv(W, H)];
  const bx0 = Math.min(...pts.map((p) => p[0]));
  const bx1 = Math.max(...pts.map((p) => p[0]));
  const by0 = Math.min(...pts.map((p) => p[1]));
  const by1 = Math.max(...pts.map((p) => p[1]));
  const iw = t.width * t.scaleX;
  const ih = t.height * t.scaleY;
  const ix0 = Math.max(bx0, Math.min(t.left, t.left + iw));
  const ix1 = Math.min(bx1, Math.max(t.left, t.left + iw));
  const iy0 = Math.max(by0, Math.min(t.top, t.top + ih));
  const iy1 = Math.min(by1, Math.max(t.top, t.top + ih));
  if (!(ix1 > ix0) || !(iy1 > iy0) || iw === 0 || ih === 0) return [];
  const lx = (x: number) => ((x - t.left) / iw) * lm.width;
  const ly = (y: number) => ((y - t.top) / ih) * lm.height;
  const [px0, px1] = [lx(ix0), lx(ix1)].sort((p, q) => p - q);
  const [py0, py1] = [ly(iy0), ly(iy1)].sort((p, q) => p - q);
  const clamp = (v: number, hi: number) => Math.min(Math.max(v, 0), hi);
  const c0 = clamp(Math.floor(px0 / tileSize), lm.cols - 1);
  const c1 = clamp(Math.floor(px1 / tileSize), lm.cols - 1);
  const r0 = clamp(Math.floor(py0 / tileSize), lm.rows - 1);
  const r1 = clamp(Math.floor(py1 / tileSize), lm.rows - 1);
  const out: TileRef[] = [];
  for (let row = r0; row <= r1; row++) for (let col = c0; col <= c1; col++) out.push({ col, row });
  return out;
}

// The level a frame draws and its tiles. The zoom level comes first; a view that shows the
// image through a small image transform scale (the fit of a large image) does not need a finer
// level than its on-screen scale, and the visible set must fit the tile cache, or the frame
// would evict tiles it draws and fetch them again without end.
export function chooseFrameLevel(
  m: Matrix,
  W: number,
  H: number,
  t: ImageTransform,
  meta: PyramidMeta,
  capacity: number,
): { level: number; tiles: TileRef[] } | null {
  const n = meta.num_levels;
  if (!(n > 0)) return null;
  let level = levelForZoom(m, n);
  const zoom = Math.max(Math.abs(m[0]), Math.abs(m[3]));
  const screenScale = zoom * Math.max(Math.abs(t.scaleX), Math.abs(t.scaleY));
  if (screenScale > 0 && Number.isFinite(screenScale)) {
    const byScreen = Math.floor(Math.log2(1 / Math.max(screenScale, 1e-9)));
    level = Math.min(Math.max(level, byScreen), n - 1);
  }
  for (;;) {
    const lm = meta.levels[level];
    if (!lm) return null;
    const tiles = visibleTiles(m, W, H, t, lm, meta.tile_size);
    if (tiles.length <= capacity || level >= n - 1) return { level, tiles: tiles.slice(0, capacity) };
    level++;
  }
}

// Pixel size of a tile: edge tiles are narrower or shorter.
export function tileExtent(lm: LevelMeta, tileSize: number, col: number, row: number): [number, number] {
  return [Math.min(tileSize, lm.width - col * tileSize), Math.min(tileSize, lm.height - row * tileSize)];
}

// The fit of a w x h image into W x H, never enlarged; null for a non-positive size.
export function fitTransform(w: number, h: number, W: number, H: number): ImageTransform | null {
  if (!(w > 0) || !(h > 0)) return null;
  const scale = Math.min(W / w, H / h, 1);
  return { left: (W - w * scale) / 2, top: (H - h * scale) / 2, scaleX: scale, scaleY: scale, width: w, height: h };
}
