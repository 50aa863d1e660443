// Chromium half of the tool benchmarks: runs ui/bench/tools-page.js in the dev host's page.
// Usage: node ui/bench/tools.mjs
import { runBenchPage } from './run-page.mjs';

// BENCH_ONLY=WORD runs only the lines whose names hold WORD (see bench/ui-tools.sh).
await runBenchPage('tools-page.js', () => (process.env.BENCH_ONLY ? { only: process.env.BENCH_ONLY } : {}));
