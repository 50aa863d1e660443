import { describe, expect, it } from 'vitest';
import { codeLengths, encodeWebpLossless, isWebpBytes } from './webp';

// Decodes files with OpenCV's libwebp (Debian's python3-opencv), in one interpreter run, and
// answers their RGBA bytes.
// Node's modules, loaded by name so the page's type check needs no Node types.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { execFileSync } = await nodeModule('node:child_process');
const { mkdtempSync, readFileSync, rmSync, writeFileSync } = await nodeModule('node:fs');
const { tmpdir } = await nodeModule('node:os');
const path = (await nodeModule('node:path')).default;

function decodeWithLibwebp(files: { bytes: Uint8Array; w: number; h: number }[]): Uint8Array[] {
  const dir = mkdtempSync(path.join(tmpdir(), 'qs-webp-'));
  try {
    files.forEach((f: { bytes: Uint8Array }, i: number) => writeFileSync(path.join(dir, `${i}.webp`), f.bytes));
    const py = `
import cv2, numpy, sys
for i in range(int(sys.argv[2])):
    img = cv2.imread(f"{sys.argv[1]}/{i}.webp", cv2.IMREAD_UNCHANGED)
    if img.shape[2] == 3:
        img = numpy.dstack([img, numpy.full(img.shape[:2], 255, numpy.uint8)])
    img[:, :, [2, 1, 0, 3]].tofile(f"{sys.argv[1]}/{i}.raw")
`;
    execFileSync('/usr/bin/python3', ['-c', py, dir, String(files.length)]);
    return files.map((_, i) => new Uint8Array(readFileSync(path.join(dir, `${i}.raw`))));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function image(w: number, h: number, kind: string): Uint8Array {
  const px = new Uint8Array(w * h * 4);
  let seed = 7;
  for (let i = 0; i < w * h; i++) {
    const x = i % w;
    const y = Math.floor(i / w);
    seed = (seed * 1103515245 + 12345) >>> 0;
    const rgb = kind === 'noise' ? [seed & 255, (seed >>> 8) & 255, (seed >>> 16) & 255] : kind === 'ramp' ? [x & 255, y & 255, (x + y) & 255] : kind === 'two' ? (x < 8 ? [0, 0, 0] : [255, 128, 1]) : [12, 200, 99];
    px.set([...rgb, kind === 'alpha' ? (x * 37) & 255 : 255], i * 4);
  }
  return px;
}

describe('lossless WebP encoder', () => {
  it('decodes to the same pixels with libwebp', { timeout: 180000 }, () => {
    const cases: [number, number, string][] = [
      [1, 1, 'flat'],
      [37, 23, 'noise'],
      [300, 200, 'ramp'],
      [17, 5, 'two'],
      [64, 48, 'alpha'],
    ];
    const encoded = cases.map(([w, h, kind]) => {
      const px = image(w, h, kind);
      const bytes = encodeWebpLossless(px, w, h);
      expect(isWebpBytes(bytes), kind).toBe(true);
      expect(new TextDecoder().decode(bytes.subarray(12, 16)), kind).toBe('VP8L');
      return { px, bytes, w, h, kind };
    });
    const decoded = decodeWithLibwebp(encoded);
    encoded.forEach(({ px, w, h, kind }, n) => {
      const back = decoded[n];
      expect(back.length, kind).toBe(w * h * 4);
      let worst = 0;
      for (let i = 0; i < back.length; i++) worst = Math.max(worst, Math.abs(back[i] - px[i]));
      expect(worst, kind).toBe(0);
    });
  });

  it('compresses smooth content and refuses bad sizes', () => {
    expect(encodeWebpLossless(image(300, 200, 'ramp'), 300, 200).length).toBeLessThan(300 * 200);
    expect(() => encodeWebpLossless(new Uint8Array(4), 0, 1)).toThrow(/size/);
    expect(() => encodeWebpLossless(new Uint8Array(4), 2, 2)).toThrow(/shorter/);
  });

  it('limits code lengths and keeps every code complete', () => {
    const fib = [1, 1];
    while (fib.length < 30) fib.push(fib[fib.length - 1] + fib[fib.length - 2]);
    const lengths = codeLengths(fib, 15);
    expect(Math.max(...lengths)).toBeLessThanOrEqual(15);
    const kraft = [...lengths].reduce((a, l) => a + (l ? 2 ** -l : 0), 0);
    expect(kraft).toBeCloseTo(1, 12);
  });

  it('tells WebP bytes from PNG bytes', () => {
    expect(isWebpBytes(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13]))).toBe(false);
    expect(isWebpBytes(new TextEncoder().encode('RIFF\0\0\0\0WEBPVP8L'))).toBe(true);
  });
});
