// Chromium half of the tool benchmarks: runs ui/bench/tools-page.js in the dev host's page.
// Usage: node ui/bench/tools.mjs
import { runBenchPage } from './run-page.mjs';

// BENCH_ONLY=paint_mask runs only the paint-mask lines, BENCH_ONLY=p95 only the moves at 100 %.
await runBenchPage('tools-page.js', () => (process.env.BENCH_ONLY ? { only: process.env.BENCH_ONLY } : {}));
