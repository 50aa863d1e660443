// Tile answer latency through the dev host: one pyramid of FILE at tile size 512, then sequential
// get_tile_with_id_command calls for random full tiles of level 0, timed from the request write to
// the arrival of the whole answer line (parsing the line on this side is timed apart).
//   node pyramid_tile_latency.mjs DEVHOST HOME FILE [COUNT]  ->  "p50 p95 parse_p50 parse_p95" (ms)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [devhost, home, file, countArg] = process.argv.slice(2);
const count = Number(countArg ?? 300);
const data = mkdtempSync(path.join(tmpdir(), 'orvelo-bench-'));
const proc = spawn(devhost, ['--stdio', '--home', home, '--data-dir', data], { stdio: ['pipe', 'pipe', 'ignore'] });
// Answer lines are split from the raw chunks (no string decoding until a line is whole), so the
// figure is the dev host's, not this reader's.
let waiting = null;
let chunks = [];
proc.stdout.on('data', (chunk) => {
  let from = 0;
  for (let nl = chunk.indexOf(10); nl !== -1; nl = chunk.indexOf(10, from)) {
    chunks.push(chunk.subarray(from, nl));
    const at = process.hrtime.bigint();
    const line = Buffer.concat(chunks);
    chunks = [];
    from = nl + 1;
    if (line[2] === 0x65) continue;  // {"event": loading progress and the like
    const w = waiting;
    waiting = null;
    w?.({ line, at });
  }
  if (from < chunk.length) chunks.push(chunk.subarray(from));
});

let nextId = 1;
// Resolves with the answer line and the moment it arrived.
function send(cmd, args) {
  return new Promise((resolve) => {
    waiting = resolve;
    proc.stdin.write(JSON.stringify({ id: nextId++, cmd, args }) + '\n');
  });
}
// Parsing a tile answer builds a million-element array, whose collection would land inside the
// next timed call; so only every tenth tile is parsed (and timed), the others are checked by size.
async function timed(cmd, args, parse = true) {
  const start = process.hrtime.bigint();
  const { line, at } = await send(cmd, args);
  const wait = Number(at - start) / 1e6;
  if (!parse) return { wait, line };
  const t1 = process.hrtime.bigint();
  const msg = JSON.parse(line.toString('latin1'));
  const t2 = process.hrtime.bigint();
  if ('err' in msg) throw new Error(`${cmd}: ${msg.err}`);
  return { value: msg.ok, wait, parse: Number(t2 - t1) / 1e6 };
}

const meta = (await timed('create_pyramid_from_path_with_id_command', { imageId: 'bench', filePath: file, tileSize: 512 })).value;
const level0 = (await timed('get_level_meta_with_id_command', { imageId: 'bench', level: 0 })).value;
let seed = 12345;
const rand = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff; return seed % n; };
const waits = [], parses = [];
const tileBytes = meta.tile_size * meta.tile_size * 4;
for (let i = 0; i < count + 10; i++) {
  const col = rand(level0.cols - 1), row = rand(level0.rows - 1);
  const parse = i % 10 === 0;
  const r = await timed('get_tile_with_id_command', { imageId: 'bench', level: 0, col, row }, parse);
  // A full tile answer holds tileBytes numbers of 1 to 3 digits with commas between them.
  const ok = parse ? r.value.length === tileBytes : r.line.includes('"ok":[') && r.line.length > 2 * tileBytes;
  if (!ok) throw new Error(`bad tile answer ${col},${row}`);
  if (i >= 10) waits.push(r.wait);  // the first few warm the pipes
  if (parse) parses.push(r.parse);
}
proc.stdin.end();
await new Promise((resolve) => proc.on('exit', resolve));
rmSync(data, { recursive: true, force: true });
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
console.log([pct(waits, 0.5), pct(waits, 0.95), pct(parses, 0.5), pct(parses, 0.95)].map((x) => x.toFixed(2)).join(' '));
