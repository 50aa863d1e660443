#!/usr/bin/env bash
# ICC conversion of a 24 MP RGBA8 buffer from Adobe RGB (1998) to sRGB, perceptual: ours in place in
# memory against Little CMS's own tificc on the same pixels as an uncompressed RGBA TIFF in tmpfs
# (the peer's figure includes its TIFF read and write). One line: name, ours (s), peer (s), ratio.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
runs="${ORVELO_BENCH_RUNS:-5}"
profile=/usr/share/color/icc/colord/AdobeRGB1998.icc
w=6000 h=4000
tmp="$(mktemp -d /dev/shm/orvelo-icc-XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$bin/bench_icc_bench" "$profile" "$w" "$h" "$tmp/in.tif"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
o=() p=()
for _ in $(seq "$runs"); do
  o+=("$("$bin/bench_icc_bench" "$profile" "$w" "$h")")
  s=$(now)
  tificc -t0 "-i$profile" "-o*sRGB" "$tmp/in.tif" "$tmp/out.tif" >/dev/null 2>&1
  e=$(now)
  p+=("$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f\n", e - s }')")
done
awk -v o="$(printf '%s\n' "${o[@]}" | median)" -v p="$(printf '%s\n' "${p[@]}" | median)" \
  'BEGIN { printf "icc_rgba8_24mp %.3f %.3f %.2f\n", o, p, o / p }'
