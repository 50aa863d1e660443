// Starts orvelo-devhost --stdio in a fresh home and data folder and talks JSON lines to it.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const devhostBin = process.env.ORVELO_DEVHOST ?? path.join(repoRoot, 'build/bin/orvelo-devhost');

// A folder outside the home folder and outside /tmp (both are allowed roots), wherever the
// repository itself lives.
export function outsideDir(prefix = 'outside-') {
  const base = '/var/tmp/orvelo-test-outside';
  mkdirSync(base, { recursive: true });
  return mkdtempSync(path.join(base, prefix));
}

export class Devhost {
  // `wrap`: a command line the dev host runs under, e.g. ['prlimit', '--as=...', '--'].
  constructor({ home, dataDir, models, extraArgs = [], wrap = [] } = {}) {
    this.root = mkdtempSync(path.join(tmpdir(), 'orvelo-devhost-'));
    this.home = home ?? path.join(this.root, 'home');
    this.dataDir = dataDir ?? path.join(this.root, 'data');
    mkdirSync(this.home, { recursive: true });
    const args = ['--stdio', '--home', this.home, '--data-dir', this.dataDir, ...extraArgs];
    if (models) args.push('--models', models);
    this.proc = wrap.length
      ? spawn(wrap[0], [...wrap.slice(1), devhostBin, ...args], { stdio: ['pipe', 'pipe', 'pipe'] })
      : spawn(devhostBin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.nextId = 1;
    this.waiting = new Map();
    this.events = [];
    this.eventWaiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.ended = null; // why the process ended, once it has
    // 'close' comes after the last output line has been read.
    this.exited = new Promise((resolve) => this.proc.on('close', (code, signal) => {
      this.ended = `the dev host ended (${signal ?? `exit code ${code}`}); its last output: ${this.stderr.slice(-2000)}`;
      for (const w of this.waiting.values()) w({ err: this.ended });
      this.waiting.clear();
      for (const w of this.eventWaiters) w(null);
      this.eventWaiters = [];
      resolve(code);
    }));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.#onLine(line));
  }

  #onLine(line) {
    const msg = JSON.parse(line);
    if ('event' in msg) {
      this.events.push(msg);
      this.eventWaiters = this.eventWaiters.filter((w) => !w(msg));
      return;
    }
    const w = this.waiting.get(msg.id);
    if (!w) return;
    this.waiting.delete(msg.id);
    w(msg);
  }

  // Resolves to {ok: value} or {err: sentence}.
  call(cmd, args = {}) {
    const id = this.nextId++;
    if (this.ended) return Promise.resolve({ err: this.ended });
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.proc.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  // Resolves to the value, rejects with the error sentence.
  async invoke(cmd, args = {}) {
    const r = await this.call(cmd, args);
    if ('err' in r) throw new Error(r.err);
    return r.ok;
  }

  // Waits for an event matching `pred` (already received ones count).
  waitEvent(pred, timeoutMs = 20000) {
    const found = this.events.find(pred);
    if (found) return Promise.resolve(found);
    if (this.ended) return Promise.reject(new Error(this.ended));
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('timed out waiting for event')), timeoutMs);
      this.eventWaiters.push((m) => {
        if (m === null) {
          clearTimeout(t);
          reject(new Error(this.ended));
          return true;
        }
        if (!pred(m)) return false;
        clearTimeout(t);
        resolve(m);
        return true;
      });
    });
  }

  async close() {
    this.proc.stdin.end();
    const code = await this.exited;
    rmSync(this.root, { recursive: true, force: true });
    return code;
  }
}

// Starts orvelo-devhost --http 0 in a fresh home and data folder; resolves once it listens.
export async function startHttpDevhost() {
  const root = mkdtempSync(path.join(tmpdir(), 'orvelo-http-'));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const proc = spawn(devhostBin, ['--http', '0', '--home', home, '--data-dir', path.join(root, 'data')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    proc.on('exit', (c) => reject(new Error(`the dev host exited (${c})`)));
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      const m = /^listening (\S+)$/.exec(l);
      if (m) resolve(new URL(m[1]));
    });
  });
  const close = async () => {
    proc.kill('SIGTERM');
    // A host still held by a failed test's open connections is killed, so the suite never hangs.
    const kill = setTimeout(() => proc.kill('SIGKILL'), 15000);
    await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
    clearTimeout(kill);
    rmSync(root, { recursive: true, force: true });
  };
  return { proc, root, home, origin: url.origin, port: Number(url.port), token: url.searchParams.get('token'), close };
}
