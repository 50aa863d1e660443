#!/usr/bin/env bash
# RAW decoding of a 24 MP Bayer DNG against LibRaw's own dcraw_emu (same library, same parameters,
# both reading from memory), and 16-bit JPEG encoding of 96 MP against vips jpegsave.
# Prints one line per benchmark: name, ours (s), peer (s), ratio ours/peer. Medians of alternating runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
data="$here/build/bench-data"
runs="${ORVELO_BENCH_RUNS:-5}"
mkdir -p "$data"

dng="$data/raw-6000x4000.dng"
[ -s "$dng" ] || /usr/bin/python3 "$here/tests/fixtures/make_dng.py" "$dng" --kind bayer --width 6000 --height 4000 --pattern gradient \
  --make Zentra --model Z7 --iso 200 --fnumber 4 --exposure 1/125 --focal 35 --datetime "2024:05:01 10:00:00"

now() { date +%s.%N; }
# Wall seconds of one run of a command, output discarded.
wall() {
  local s e
  s=$(now)
  "$@" >/dev/null 2>&1
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f\n", e - s }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
line() { awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%s %.3f %.3f %.2f\n", n, o, p, o / p }'; }

# bench NAME -- OURS... -- PEER...
bench() {
  local name="$1"; shift; shift
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done; shift
  peer=("$@")
  local o=() p=()
  "${ours[@]}" >/dev/null 2>&1 && "${peer[@]}" >/dev/null 2>&1  # warm the page cache
  for _ in $(seq "$runs"); do
    o+=("$(wall "${ours[@]}")")
    p+=("$(wall "${peer[@]}")")
  done
  line "$name" "$(printf '%s\n' "${o[@]}" | median)" "$(printf '%s\n' "${p[@]}" | median)"
}

bench raw_preview_24mp -- "$bin/bench_raw_bench" preview "$dng" -- dcraw_emu -mem -h -o 1 -q 0 -Z - "$dng"
bench raw_preview_json_24mp -- "$bin/bench_raw_bench" preview-json "$dng" -- dcraw_emu -mem -h -o 1 -q 0 -Z - "$dng"
bench raw_rgb16_24mp -- "$bin/bench_raw_bench" rgb16 "$dng" -- dcraw_emu -mem -6 -o 1 -q 0 -Z - "$dng"

# 16-bit JPEG: ours is the encode alone (in-process), the peer a whole vips run on a mapped .v file.
if command -v vips >/dev/null; then
  w=12000 h=8000
  v="$data/rgb16-${w}x${h}.v"
  if [ ! -s "$v" ]; then
    "$bin/bench_raw_bench" rgb16-raw "$w" "$h" "$data/rgb16.raw"
    vips rawload "$data/rgb16.raw" "$v" "$w" "$h" 3 --format ushort --interpretation rgb16
    rm -f "$data/rgb16.raw"
  fi
  o=() p=()
  for _ in $(seq "$runs"); do
    o+=("$("$bin/bench_raw_bench" jpeg16 "$w" "$h" 90 2>/dev/null)")
    p+=("$(wall vips jpegsave "$v" "$data/peer.jpg" --Q 90)")
  done
  rm -f "$data/peer.jpg"
  line jpeg16_encode_96mp "$(printf '%s\n' "${o[@]}" | median)" "$(printf '%s\n' "${p[@]}" | median)"
fi
