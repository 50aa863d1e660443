// Writes small layered documents with ag-psd as seeds for the PSD reader's fuzz run.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { image, writePsdBuffer } from './agpsd.mjs';

const out = process.argv[2];
mkdirSync(out, { recursive: true });
const doc = () => ({
  width: 9,
  height: 5,
  children: [
    { name: 'Bottom ü', left: 0, top: 0, imageData: image(9, 5, (x, y) => [x * 20, y * 40, (x * y) % 7, x > 6 ? 0 : 255]) },
    {
      name: 'Group', opacity: 0.5, children: [
        { name: 'Run', blendMode: 'multiply', left: 2, top: 1, imageData: image(6, 3, () => [7, 7, 7, 255]) },
        { name: 'Hidden', hidden: true, left: -1, top: 3, imageData: image(3, 2, (x) => [x, 2, 3, 128]) },
      ],
    },
  ],
});
for (const [name, options] of [['plain.psd', {}], ['large.psb', { psb: true }], ['zip.psd', { compress: true }], ['zip.psb', { psb: true, compress: true }]])
  writeFileSync(path.join(out, name), writePsdBuffer(doc(), options));
