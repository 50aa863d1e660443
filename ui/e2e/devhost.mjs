// Starts `orvelo-devhost --http 0` in a fresh home and data folder; resolves to its page URL.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const devhostBin = process.env.ORVELO_DEVHOST ?? path.join(repoRoot, 'build/bin/orvelo-devhost');

export async function startHttpDevhost() {
  const root = mkdtempSync(path.join(tmpdir(), 'orvelo-ui-'));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const proc = spawn(devhostBin, ['--http', '0', '--home', home, '--data-dir', path.join(root, 'data')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('dev host did not start')), 15000);
    proc.on('exit', (code) => reject(new Error(`dev host exited with ${code}`)));
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^listening (http:\/\/\S+)$/.exec(line);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
  });
  const u = new URL(url);
  return {
    url,
    origin: u.origin,
    token: u.searchParams.get('token'),
    home,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium, headless; never a downloaded browser.
export const chromiumOptions = {
  executablePath: process.env.ORVELO_CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--use-angle=swiftshader',
    '--enable-unsafe-swiftshader',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
};
