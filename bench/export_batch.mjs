// Drives one batch export through the dev host: every JPEG of IN_DIR to OUT_DIR at long edge 2048,
// quality 92, sharpen 30. Prints the wall time in milliseconds from the submit to job_done.
// usage: node export_batch.mjs DEVHOST HOME IN_DIR OUT_DIR [POOL_THREADS]
import { spawn } from 'node:child_process';
import { readdirSync, mkdtempSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { tmpdir } from 'node:os';

const [devhost, home, inDir, outDir, poolThreads] = process.argv.slice(2);
const items = readdirSync(inDir).filter((f) => f.endsWith('.jpg')).sort().map((f) => ({
  input: path.join(inDir, f),
  output: path.join(outDir, f),
  params: { develop: { sharpen: 30 }, jpeg_quality: 92 },
  options: { resize: { mode: 'long_edge', pixels: 2048 }, metadata: { policy: 'remove_all' } },
}));
const args = ['--stdio', '--home', home, '--data-dir', mkdtempSync(path.join(tmpdir(), 'bench-data-'))];
if (poolThreads) args.push('--export-pool-threads', poolThreads);
const dh = spawn(devhost, args,
  { stdio: ['pipe', 'pipe', 'ignore'] });
let started = 0;
readline.createInterface({ input: dh.stdout }).on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.err) throw new Error(msg.err);
  if (msg.event !== 'export-progress') return;
  const p = msg.payload;
  if (p.type === 'item_failed') throw new Error(p.error);
  if (p.type === 'job_done') {
    console.log(String(Math.round(performance.now() - started)));
    dh.stdin.end();
  }
});
started = performance.now();
dh.stdin.write(JSON.stringify({ id: 1, cmd: 'submit_export_job', args: { job: { job_id: 'bench', items } } }) + '\n');
