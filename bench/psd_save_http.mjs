// psd_save_command through the dev host's HTTP transport as the page sends it: the five layers
// read from RAW_FILE go in one binary frame; prints the milliseconds from reading the layers to
// the answer (the server is started before the clock runs). The frame goes out piece by piece,
// as a browser streams a request body.
//   node psd_save_http.mjs DEVHOST HOME DATA RAW_FILE OUT_PSD
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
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
// node:http writes the frame's pieces as they are (fetch would first copy the whole body).
const { status, answer } = await new Promise((resolve, reject) => {
  const req = http.request(
    { host: url.hostname, port: url.port, method: 'POST', path: '/invoke/psd_save_command',
      headers: { 'X-Orvelo-Token': url.searchParams.get('token'), 'Content-Type': 'application/x-orvelo-frame',
        'Content-Length': head.length + json.length + parts.reduce((n, p) => n + p.length, 0) } },
    (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, answer: Buffer.concat(chunks).toString() }));
    },
  );
  req.on('error', reject);
  for (const piece of [head, json, ...parts]) req.write(piece);
  req.end();
});
const ms = Math.round(performance.now() - t0);
proc.kill('SIGTERM');
if (status !== 200) {
  console.error(`psd_save over HTTP failed: ${answer.slice(0, 300)}`);
  process.exit(1);
}
console.log(ms);
