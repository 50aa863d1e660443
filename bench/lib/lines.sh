# Sourced by the UI benchmarks: turns "BENCH name ours peer" lines on standard input into
# "name ours peer ratio" (ours / peer), keeping every input line in $work/lines.txt.
bench_lines() {
  tee -a "$work/lines.txt" | grep '^BENCH ' | while read -r _ name ours peer; do
    awk -v n="$name" -v o="$ours" -v p="$peer" 'BEGIN { printf "%s %s %s %.2f\n", n, o, p, (p > 0 ? o / p : 0) }'
  done
}
