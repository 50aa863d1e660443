// ag-psd's writer on the same five 4000 x 3000 layers as bench_psd_save; prints milliseconds
// of writePsdBuffer plus the file write.
import { readFileSync, writeFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { writePsdBuffer } from '../tests/psd/agpsd.mjs';
import { layerPixels, W, H, LAYERS, blendOf } from './psd_save_pixels.mjs';

const out = process.argv[2] ?? '/tmp/orvelo-bench-peer.psd';
// With a raw file (the layers' bytes one after the other) the pixels are read, not computed.
const raw = process.argv[3] ? readFileSync(process.argv[3]) : null;
const pixelsOf = (l) => (raw ? new Uint8ClampedArray(raw.buffer, raw.byteOffset + l * W * H * 4, W * H * 4) : layerPixels(l));
const children = [];
for (let l = 0; l < LAYERS; l++)
  children.push({ name: `Layer ${l + 1}`, left: 0, top: 0, opacity: l === 0 ? 1 : 0.6, blendMode: blendOf(l),
    imageData: { width: W, height: H, data: pixelsOf(l) } });
const t0 = performance.now();
writeFileSync(out, writePsdBuffer({ width: W, height: H, children }, { noBackground: true }));
console.log(Math.round(performance.now() - t0));
