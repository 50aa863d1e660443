// Chromium half of the develop benchmarks: runs ui/bench/develop-page.js in the dev host's page.
// Usage: node ui/bench/develop.mjs [pyramid.jpg]  (the file is copied into the dev host's home)
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { runBenchPage } from './run-page.mjs';

await runBenchPage('develop-page.js', (host) => {
  if (!process.argv[2]) return {};
  const pyramidFile = path.join(host.home, 'pyramid.jpg');
  copyFileSync(process.argv[2], pyramidFile);
  return { pyramidFile };
});
