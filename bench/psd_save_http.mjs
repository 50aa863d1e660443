// psd_save_command through the dev host's HTTP transport as the page sends it: the five layers
// read from RAW_FILE go in one binary frame; prints the milliseconds from reading the layers to
// the answer (the server is started before the clock runs).
//   node psd_save_http.mjs DEVHOST HOME DATA RAW_FILE OUT_PSD
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';
import { W, H, LAYERS, blendOf } from './psd_save_pixels.mjs';

const [devhost, home, data, rawFile, outPsd] = process.argv.slice(2);
const proc = spawn(devhost, ['--http', '0', '--home', home, '--data-dir', data], { stdio: ['ignore', 'pipe', 'ignore'] });
const url = await new Promise((resolve) =>
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    const m = /^listening (\S+)$/.exec(l);
    if (m) resolve(new URL(m[1]));
  }),
);
const t0 = performance.now();
const raw = readFileSync(rawFile);
const layers = [];
const parts = [];
for (let l = 0; l < LAYERS; l++) {
  parts.push(raw.subarray(l * W * H * 4, (l + 1) * W * H * 4));
  layers.push({ name: `Layer ${l + 1}`, opacity: l === 0 ? 1 : 0.6, blendMode: blendOf(l), bounds: { left: 0, top: 0, width: W, height: H }, pixels: { $bytes: l } });
}
const json = Buffer.from(JSON.stringify({ path: outPsd, width: W, height: H, layers }));
const head = Buffer.alloc(8 + 4 * LAYERS);
head.writeUInt32LE(json.length, 0);
head.writeUInt32LE(LAYERS, 4);
parts.forEach((p, i) => head.writeUInt32LE(p.length, 8 + 4 * i));
const res = await fetch(`${url.origin}/invoke/psd_save_command`, {
  method: 'POST',
  headers: { 'X-Orvelo-Token': url.searchParams.get('token'), 'Content-Type': 'application/x-orvelo-frame' },
  body: Buffer.concat([head, json, ...parts]),
});
const answer = await res.text();
const ms = Math.round(performance.now() - t0);
proc.kill('SIGTERM');
if (res.status !== 200) {
  console.error(`psd_save over HTTP failed: ${answer.slice(0, 300)}`);
  process.exit(1);
}
console.log(ms);
