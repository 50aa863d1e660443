#!/usr/bin/env bash
# Render recipe throughput (megapixels per second on one core) against a plain memory copy of the
# same 16-bit RGB buffer, the bandwidth limit. The ratio says how many copies one pass costs.
set -euo pipefail
bin="$(cd "$(dirname "$0")/.." && pwd)/build/bin/bench_recipe"
copy=$("$bin" copy)
for pass in sharpen tone full; do
  ours=$("$bin" "$pass")
  awk -v p="$pass" -v o="$ours" -v c="$copy" 'BEGIN{printf "recipe_%s_mp_per_s_per_core %s %s %.2fx\n", p, o, c, c/o}'
done
