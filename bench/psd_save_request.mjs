// Writes one dev host request line: psd_save_command with the benchmark layers as JSON arrays
// of numbers, as the web side sends them (streamed: the line is about 900 MB).
import { createWriteStream, writeFileSync } from 'node:fs';
import { layerPixels, W, H, LAYERS, blendOf } from './psd_save_pixels.mjs';

const [file, outPsd, rawFile] = process.argv.slice(2);
const raw = [];
const s = createWriteStream(file);
const write = (t) => new Promise((resolve) => (s.write(t) ? resolve() : s.once('drain', resolve)));
await write(`{"id":1,"cmd":"psd_save_command","args":{"path":${JSON.stringify(outPsd)},"width":${W},"height":${H},"layers":[`);
for (let l = 0; l < LAYERS; l++) {
  const px = layerPixels(l);
  raw.push(Buffer.from(px.buffer));
  await write(`${l ? ',' : ''}{"name":"Layer ${l + 1}","opacity":${l === 0 ? 1 : 0.6},"blendMode":"${blendOf(l)}",` +
    `"bounds":{"left":0,"top":0,"width":${W},"height":${H}},"pixels":[`);
  const rows = 64;
  for (let y = 0; y < H; y += rows) {
    const chunk = px.subarray(y * W * 4, Math.min(H, y + rows) * W * 4);
    await write((y ? ',' : '') + chunk.join(','));
  }
  await write(']}');
}
await write(']}}\n');
s.end();
if (rawFile) writeFileSync(rawFile, Buffer.concat(raw));
