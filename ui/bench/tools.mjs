// Chromium half of the tool benchmarks: runs ui/bench/tools-page.js in the dev host's page.
// Usage: node ui/bench/tools.mjs
import { runBenchPage } from './run-page.mjs';

await runBenchPage('tools-page.js');
