// ag-psd set up for Node without a canvas: pixels travel as plain image data objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let agpsd;
try {
  agpsd = require('ag-psd');
} catch {
  throw new Error('ag-psd is not installed: run scripts/setup (or npm ci in tests/psd)');
}

agpsd.initializeCanvas(
  () => { throw new Error('no canvas in these tests: read with useImageData'); },
  (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
);

export const { readPsd, writePsdBuffer } = agpsd;

// An RGBA image of w x h whose pixel (x, y) is f(x, y) = [r, g, b, a].
export function image(w, h, f) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data.set(f(x, y), (y * w + x) * 4);
  return { width: w, height: h, data };
}
