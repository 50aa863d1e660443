#!/usr/bin/env bash
# JSON byte arrays (16,000,000 elements): our streaming reader and table writer vs nlohmann's DOM.
set -euo pipefail
bin="$(cd "$(dirname "$0")/.." && pwd)/build/bin/bench_json_bytes"
for op in parse write; do
  best_ours=""; best_dom=""; mem_ours=""; mem_dom=""
  for i in 1 2 3; do  # alternate the two, keep the best time
    read -r t m < <("$bin" "$op" ours); { [ -z "$best_ours" ] || awk "BEGIN{exit !($t < $best_ours)}"; } && best_ours=$t; mem_ours=$m
    read -r t m < <("$bin" "$op" dom);  { [ -z "$best_dom" ] || awk "BEGIN{exit !($t < $best_dom)}"; } && best_dom=$t; mem_dom=$m
  done
  awk -v op="$op" -v o="$best_ours" -v d="$best_dom" 'BEGIN{printf "json_bytes_%s_16M_ms %s %s %.2fx\n", op, o, d, d/o}'
  awk -v op="$op" -v o="$mem_ours" -v d="$mem_dom" 'BEGIN{printf "json_bytes_%s_peak_bytes_per_element %s %s %s\n", op, o, d, (o>0? sprintf("%.1fx", d/o) : "inf")}'
done
