// WebP bytes: the header test, and a lossless (VP8L) encoder for web views whose canvas encoder
// answers PNG when asked for WebP. The encoder uses the subtract-green and predictor transforms
// and one set of prefix codes, without backward references or a colour cache.

export function isWebpBytes(b: Uint8Array): boolean {
  return b.length >= 12 && b[0] === 0x52 && b[1] === 0x49 && b[2] === 0x46 && b[3] === 0x46 && b[8] === 0x57 && b[9] === 0x45 && b[10] === 0x42 && b[11] === 0x50;
}

class BitWriter {
  buf = new Uint8Array(1 << 16);
  pos = 0;
  acc = 0;
  n = 0;
  write(value: number, bits: number): void {
    while (bits > 0) {
      const take = Math.min(bits, 16);
      this.acc |= (value & ((1 << take) - 1)) << this.n;
      this.n += take;
      value >>>= take;
      bits -= take;
      while (this.n >= 8) {
        this.byte(this.acc & 0xff);
        this.acc >>>= 8;
        this.n -= 8;
      }
    }
  }
  private byte(v: number): void {
    if (this.pos === this.buf.length) {
      const next = new Uint8Array(this.buf.length * 2);
      next.set(this.buf);
      this.buf = next;
    }
    this.buf[this.pos++] = v;
  }
  finish(): Uint8Array {
    if (this.n > 0) this.byte(this.acc & 0xff);
    this.acc = 0;
    this.n = 0;
    return this.buf.subarray(0, this.pos);
  }
}

// Huffman code lengths of `counts`, none longer than `limit`; unused symbols get 0.
export function codeLengths(counts: ArrayLike<number>, limit: number): Uint8Array {
  const n = counts.length;
  const lengths = new Uint8Array(n);
  let work = Array.from(counts, (c) => c);
  for (;;) {
    const used: number[] = [];
    for (let i = 0; i < n; i++) if (work[i] > 0) used.push(i);
    if (used.length === 0) return lengths;
    if (used.length === 1) {
      lengths[used[0]] = 1;
      return lengths;
    }
    // Nodes: leaves first, then inner nodes; a simple sorted merge keeps it O(n log n).
    type Node = { w: number; sym: number; left?: Node; right?: Node };
    const leaves: Node[] = used.map((s) => ({ w: work[s], sym: s })).sort((a, b) => a.w - b.w || a.sym - b.sym);
    const inner: Node[] = [];
    let li = 0;
    let ii = 0;
    const take = (): Node => {
      if (li < leaves.length && (ii >= inner.length || leaves[li].w <= inner[ii].w)) return leaves[li++];
      return inner[ii++];
    };
    while (leaves.length - li + inner.length - ii > 1) {
      const a = take();
      const b = take();
      inner.push({ w: a.w + b.w, sym: -1, left: a, right: b });
    }
    const root = inner[inner.length - 1];
    let tooLong = false;
    const walk = (node: Node, depth: number) => {
      if (node.sym >= 0) {
        lengths[node.sym] = depth;
        if (depth > limit) tooLong = true;
        return;
      }
      walk(node.left!, depth + 1);
      walk(node.right!, depth + 1);
    };
    walk(root, 0);
    if (!tooLong) return lengths;
    lengths.fill(0);
    work = work.map((c) => (c > 0 ? Math.max(1, c >> 1) : 0));
  }
}

// Canonical codes of the lengths, bit-reversed for the LSB-first stream.
function canonicalCodes(lengths: Uint8Array): Uint32Array {
  const maxLen = Math.max(0, ...lengths);
  const blCount = new Uint32Array(maxLen + 1);
  for (const l of lengths) if (l) blCount[l]++;
  const next = new Uint32Array(maxLen + 2);
  let code = 0;
  for (let bits = 1; bits <= maxLen; bits++) {
    code = (code + blCount[bits - 1]) << 1;
    next[bits] = code;
  }
  const codes = new Uint32Array(lengths.length);
  for (let s = 0; s < lengths.length; s++) {
    const l = lengths[s];
    if (!l) continue;
    let c = next[l]++;
    let r = 0;
    for (let i = 0; i < l; i++) {
      r = (r << 1) | (c & 1);
      c >>>= 1;
    }
    codes[s] = r;
  }
  return codes;
}

const CODE_LENGTH_ORDER = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15];

interface PrefixCode {
  lengths: Uint8Array;
  codes: Uint32Array;
  // a code of one symbol costs no bits
  single: boolean;
}

function writePrefixCode(w: BitWriter, counts: ArrayLike<number>): PrefixCode {
  const lengths = codeLengths(counts, 15);
  const used: number[] = [];
  for (let i = 0; i < lengths.length; i++) if (lengths[i]) used.push(i);
  if (used.length <= 1) {
    const sym = used[0] ?? 0;
    w.write(1, 1); // simple code
    w.write(0, 1); // one symbol
    if (sym < 2) {
      w.write(0, 1);
      w.write(sym, 1);
    } else {
      w.write(1, 1);
      w.write(sym, 8);
    }
    return { lengths, codes: new Uint32Array(lengths.length), single: true };
  }
  // Tokens: literal lengths 0..15, 17 (3..10 zeros), 18 (11..138 zeros).
  const tokens: [number, number][] = [];
  for (let i = 0; i < lengths.length; ) {
    const l = lengths[i];
    if (l !== 0) {
      tokens.push([l, 0]);
      i++;
      continue;
    }
    let run = 0;
    while (i + run < lengths.length && lengths[i + run] === 0) run++;
    i += run;
    while (run > 0) {
      if (run >= 11) {
        const r = Math.min(run, 138);
        tokens.push([18, r - 11]);
        run -= r;
      } else if (run >= 3) {
        tokens.push([17, run - 3]);
        run = 0;
      } else {
        tokens.push([0, 0]);
        run--;
      }
    }
  }
  const clCounts = new Uint32Array(19);
  for (const [s] of tokens) clCounts[s]++;
  const clLengths = codeLengths(clCounts, 7);
  const clUsed = clLengths.reduce((a, l) => a + (l ? 1 : 0), 0);
  const clCodes = canonicalCodes(clLengths);
  let numCodes = 19;
  while (numCodes > 4 && clLengths[CODE_LENGTH_ORDER[numCodes - 1]] === 0) numCodes--;
  w.write(0, 1); // normal code
  w.write(numCodes - 4, 4);
  for (let i = 0; i < numCodes; i++) w.write(clLengths[CODE_LENGTH_ORDER[i]], 3);
  w.write(0, 1); // every symbol's length follows
  for (const [s, extra] of tokens) {
    if (clUsed > 1) w.write(clCodes[s], clLengths[s]);
    if (s === 17) w.write(extra, 3);
    else if (s === 18) w.write(extra, 7);
  }
  return { lengths, codes: canonicalCodes(lengths), single: false };
}

function emit(w: BitWriter, code: PrefixCode, sym: number): void {
  if (!code.single) w.write(code.codes[sym], code.lengths[sym]);
}

// Writes an image of ARGB words with one set of five prefix codes (no colour cache).
function writeImageData(w: BitWriter, argb: Uint32Array, withMetaBit: boolean): void {
  w.write(0, 1); // no colour cache
  if (withMetaBit) w.write(0, 1); // one set of prefix codes
  const g = new Uint32Array(256 + 24);
  const r = new Uint32Array(256);
  const b = new Uint32Array(256);
  const a = new Uint32Array(256);
  for (let i = 0; i < argb.length; i++) {
    const p = argb[i];
    g[(p >>> 8) & 0xff]++;
    r[(p >>> 16) & 0xff]++;
    b[p & 0xff]++;
    a[p >>> 24]++;
  }
  const cg = writePrefixCode(w, g);
  const cr = writePrefixCode(w, r);
  const cb = writePrefixCode(w, b);
  const ca = writePrefixCode(w, a);
  writePrefixCode(w, new Uint32Array(40));
  for (let i = 0; i < argb.length; i++) {
    const p = argb[i];
    emit(w, cg, (p >>> 8) & 0xff);
    emit(w, cr, (p >>> 16) & 0xff);
    emit(w, cb, p & 0xff);
    emit(w, ca, p >>> 24);
  }
}

const BLOCK_BITS = 4;
const MODES = [1, 2, 7, 12] as const;

function predict(mode: number, L: number, T: number, TL: number): number {
  let out = 0;
  for (let sh = 0; sh < 32; sh += 8) {
    const l = (L >>> sh) & 0xff;
    const t = (T >>> sh) & 0xff;
    let v: number;
    if (mode === 1) v = l;
    else if (mode === 2) v = t;
    else if (mode === 7) v = (l + t) >> 1;
    else v = Math.min(255, Math.max(0, l + t - ((TL >>> sh) & 0xff)));
    out |= v << sh;
  }
  return out >>> 0;
}

function residual(p: number, q: number): number {
  let out = 0;
  for (let sh = 0; sh < 32; sh += 8) out |= (((p >>> sh) - (q >>> sh)) & 0xff) << sh;
  return out >>> 0;
}

function cost(res: number): number {
  let c = 0;
  for (let sh = 0; sh < 32; sh += 8) {
    const v = (res >>> sh) & 0xff;
    c += v < 128 ? v : 256 - v;
  }
  return c;
}

export function encodeWebpLossless(rgba: Uint8Array | Uint8ClampedArray, width: number, height: number): Uint8Array {
  if (!(width >= 1 && width <= 16384 && height >= 1 && height <= 16384)) throw new Error(`WebP size out of range: ${width}x${height}`);
  const n = width * height;
  if (rgba.length < n * 4) throw new Error('WebP pixels are shorter than width x height');
  const px = new Uint32Array(n);
  let alphaUsed = 0;
  for (let i = 0; i < n; i++) {
    const R = rgba[4 * i];
    const G = rgba[4 * i + 1];
    const B = rgba[4 * i + 2];
    const A = rgba[4 * i + 3];
    if (A !== 255) alphaUsed = 1;
    // subtract green
    px[i] = ((A << 24) | (((R - G) & 0xff) << 16) | (G << 8) | ((B - G) & 0xff)) >>> 0;
  }
  const bw = (width + (1 << BLOCK_BITS) - 1) >> BLOCK_BITS;
  const bh = (height + (1 << BLOCK_BITS) - 1) >> BLOCK_BITS;
  const modes = new Uint8Array(bw * bh);
  const out = new Uint32Array(n);
  const neighbourPrediction = (x: number, y: number, mode: number): number => {
    const i = y * width + x;
    if (y === 0) return x === 0 ? 0xff000000 : px[i - 1];
    if (x === 0) return px[i - width];
    return predict(mode, px[i - 1], px[i - width], px[i - width - 1]);
  };
  for (let by = 0; by < bh; by++) {
    for (let bx = 0; bx < bw; bx++) {
      const x0 = bx << BLOCK_BITS;
      const y0 = by << BLOCK_BITS;
      const x1 = Math.min(width, x0 + (1 << BLOCK_BITS));
      const y1 = Math.min(height, y0 + (1 << BLOCK_BITS));
      let best: number = MODES[0];
      let bestCost = Infinity;
      for (const mode of MODES) {
        let c = 0;
        for (let y = y0; y < y1 && c < bestCost; y++) for (let x = x0; x < x1; x++) c += cost(residual(px[y * width + x], neighbourPrediction(x, y, mode)));
        if (c < bestCost) {
          bestCost = c;
          best = mode;
        }
      }
      modes[by * bw + bx] = best;
      for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) out[y * width + x] = residual(px[y * width + x], neighbourPrediction(x, y, best));
    }
  }
  const w = new BitWriter();
  w.write(0x2f, 8);
  w.write(width - 1, 14);
  w.write(height - 1, 14);
  w.write(alphaUsed, 1);
  w.write(0, 3);
  w.write(1, 1);
  w.write(2, 2); // subtract green
  w.write(1, 1);
  w.write(0, 2); // predictor
  w.write(BLOCK_BITS - 2, 3);
  const modeImage = new Uint32Array(bw * bh);
  for (let i = 0; i < modes.length; i++) modeImage[i] = (0xff000000 | (modes[i] << 8)) >>> 0;
  writeImageData(w, modeImage, false);
  w.write(0, 1); // no more transforms
  writeImageData(w, out, true);
  const data = w.finish();
  const padded = data.length + (data.length & 1);
  const file = new Uint8Array(20 + padded);
  const view = new DataView(file.buffer);
  const ascii = (at: number, s: string) => [...s].forEach((ch, k) => (file[at + k] = ch.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 12 + padded, true);
  ascii(8, 'WEBP');
  ascii(12, 'VP8L');
  view.setUint32(16, data.length, true);
  file.set(data, 20);
  return file;
}
