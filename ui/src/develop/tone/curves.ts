// The curve model and the tables every part builds from it: one curve's 256-entry table, the
// 1,024-byte RGBA table the renderer draws with, and the 768-byte `curves_lut` of the recipe.

export interface CurvePoint {
  x: number;
  y: number;
}

export const CURVE_CHANNELS = ['RGB', 'Red', 'Green', 'Blue'] as const;
export type CurveChannel = (typeof CURVE_CHANNELS)[number];
export type Curves = Partial<Record<CurveChannel, CurvePoint[]>>;

export function defaultCurvePoints(): CurvePoint[] {
  return [
    { x: 0, y: 0 },
    { x: 255, y: 255 },
  ];
}

const clampByte = (v: number): number => (v < 0 ? 0 : v > 255 ? 255 : v);
// Half up, as Math.round does for every value (also negative ones).
const roundHalfUp = (v: number): number => Math.floor(v + 0.5);

function identityTable(): Uint8Array {
  const t = new Uint8Array(256);
  for (let i = 0; i < 256; i++) t[i] = i;
  return t;
}

const isPoint = (p: unknown): p is CurvePoint =>
  typeof p === 'object' && p !== null && Number.isFinite((p as CurvePoint).x) && Number.isFinite((p as CurvePoint).y);

// Monotone-leaning cubic Hermite through the points; 256 outputs for inputs 0..255. Never fails:
// fewer than two usable points give the identity.
export function getSplineLUT(points: readonly CurvePoint[] | null | undefined): Uint8Array {
  const pts = (Array.isArray(points) ? points.filter(isPoint) : []).slice().sort((a, b) => a.x - b.x);
  const n = pts.length;
  if (n < 2) return identityTable();
  const out = new Uint8Array(256);

  if (n === 2) {
    const [{ x: x0, y: y0 }, { x: x1, y: y1 }] = pts;
    for (let i = 0; i < 256; i++) {
      if (i <= x0) out[i] = clampByte(roundHalfUp(y0));
      else if (i >= x1) out[i] = clampByte(roundHalfUp(y1));
      else out[i] = clampByte(roundHalfUp(y0 + ((i - x0) / (x1 - x0)) * (y1 - y0)));
    }
    return out;
  }

  const h = new Float64Array(n - 1);
  const d = new Float64Array(n - 1);
  for (let k = 0; k < n - 1; k++) {
    h[k] = pts[k + 1].x - pts[k].x;
    // Two points at one x: a flat segment of width 0, not an infinite slope.
    d[k] = h[k] === 0 ? 0 : (pts[k + 1].y - pts[k].y) / h[k];
  }
  const m = new Float64Array(n);
  m[0] = d[0];
  for (let k = 1; k < n - 1; k++) m[k] = (d[k - 1] + d[k]) / 2;
  m[n - 1] = d[n - 2];
  for (let k = 0; k < n - 1; k++) {
    if (d[k] === 0) {
      m[k] = 0;
      m[k + 1] = 0;
      continue;
    }
    const a = m[k] / d[k];
    const b = m[k + 1] / d[k];
    const s = Math.sqrt(a * a + b * b);
    if (s > 3) {
      m[k] = ((3 * a) / s) * d[k];
      m[k + 1] = ((3 * b) / s) * d[k];
    }
  }

  let k = 0;
  for (let i = 0; i < 256; i++) {
    while (k < n - 2 && pts[k + 1].x < i) k++;
    const hk = h[k];
    let v: number;
    if (hk === 0) {
      v = pts[k].y;
    } else {
      const t = (i - pts[k].x) / hk;
      const t2 = t * t;
      const t3 = t2 * t;
      v =
        (2 * t3 - 3 * t2 + 1) * pts[k].y +
        (t3 - 2 * t2 + t) * hk * m[k] +
        (-2 * t3 + 3 * t2) * pts[k + 1].y +
        (t3 - t2) * hk * m[k + 1];
    }
    out[i] = clampByte(roundHalfUp(v));
  }
  return out;
}

function channelTable(curves: Curves, channel: CurveChannel): Uint8Array {
  const pts = curves[channel];
  if (pts === undefined || pts === null) return identityTable();
  if (!Array.isArray(pts) || !pts.every(isPoint)) throw new Error(`malformed ${channel} curve`);
  return getSplineLUT(pts);
}

// Entry i is (red[master[i]], green[master[i]], blue[master[i]]).
function compositeColumns(curves: Curves): [Uint8Array, Uint8Array, Uint8Array] {
  const master = channelTable(curves, 'RGB');
  const chans = [channelTable(curves, 'Red'), channelTable(curves, 'Green'), channelTable(curves, 'Blue')];
  const cols: [Uint8Array, Uint8Array, Uint8Array] = [new Uint8Array(256), new Uint8Array(256), new Uint8Array(256)];
  for (let i = 0; i < 256; i++) for (let c = 0; c < 3; c++) cols[c][i] = chans[c][master[i]];
  return cols;
}

// The composite RGBA table (1,024 bytes) of a curves object, or null when it is the identity or
// cannot be built (the renderer's curves step is then off).
export function buildCurvesTable(curves: Curves | null | undefined): Uint8Array | null {
  if (curves === null || curves === undefined || typeof curves !== 'object') return null;
  try {
    const cols = compositeColumns(curves);
    const table = new Uint8Array(1024);
    let identity = true;
    for (let i = 0; i < 256; i++) {
      table[4 * i] = cols[0][i];
      table[4 * i + 1] = cols[1][i];
      table[4 * i + 2] = cols[2][i];
      table[4 * i + 3] = 255;
      if (cols[0][i] !== i || cols[1][i] !== i || cols[2][i] !== i) identity = false;
    }
    return identity ? null : table;
  } catch {
    return null;
  }
}

// The recipe's `curves_lut`: the composite's red column, then green, then blue; always 768 bytes,
// the identity when there are no curves or they cannot be read.
export function buildRecipeCurves(curves: Curves | null | undefined): Uint8Array {
  const out = new Uint8Array(768);
  let cols: Uint8Array[];
  try {
    cols = compositeColumns(curves && typeof curves === 'object' ? curves : {});
  } catch {
    cols = [identityTable(), identityTable(), identityTable()];
  }
  for (let c = 0; c < 3; c++) out.set(cols[c], 256 * c);
  return out;
}
