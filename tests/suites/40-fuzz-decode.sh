#!/usr/bin/env bash
# Fuzzes the pyramid image path (header probe, decode budget, stb decoding, small builds and their
# readers) with libFuzzer and the address sanitizer for a short while.
#   ORVELO_FUZZ_SECONDS  run time (default 25)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
out="$here/build/fuzz-clang"
seconds="${ORVELO_FUZZ_SECONDS:-25}"
command -v clang++ >/dev/null || { echo "clang++ not found (scripts/setup installs clang)"; exit 1; }
mkdir -p "$out/seeds" "$out/corpus"

sources=(
  "$here/tests/fuzz/image_decode_fuzz.cc"
  "$here"/engine/src/image_decode*.cpp
  "$here"/engine/src/pyramid*.cpp
  "$here/engine/src/codec.cpp"
  "$here/engine/src/file_read.cpp"
)
bin="$out/image_decode_fuzz"
rebuild=0
[ -x "$bin" ] || rebuild=1
for s in "${sources[@]}" "$here"/engine/src/*.h "$here"/engine/include/orvelo/*.h; do
  [ "$s" -nt "$bin" ] && rebuild=1
done
if [ $rebuild = 1 ]; then
  echo "building $bin"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address -ffp-contract=off -DORVELO_PLAIN_ALLOC \
    -I"$here/engine/include" -I"$here/engine/src" -I/usr/include/stb "${sources[@]}" -lturbojpeg -ljpeg -lpng -ltbb -o "$bin"
fi

# Seeds: one small image per format the decoder reads, plus formats it must refuse.
if [ -z "$(ls -A "$out/seeds")" ]; then
  convert -size 37x23 gradient:red-blue -depth 8 "$out/seeds/g.png"
  for fmt in jpg gif bmp tga ppm pgm psd hdr webp tiff; do convert "$out/seeds/g.png" "$out/seeds/g.$fmt"; done
  for fmt in png ppm pgm psd; do convert "$out/seeds/g.png" -depth 16 "$out/seeds/d16.$fmt"; done
  convert "$out/seeds/g.png" -interlace PNG "$out/seeds/i.png"
  convert "$out/seeds/g.png" -interlace JPEG "$out/seeds/p.jpg"
  convert "$out/seeds/g.png" -colorspace gray "$out/seeds/grey.jpg"
  convert "$out/seeds/g.png" -colors 16 "$out/seeds/pal.png"
  convert -size 20x10 xc:red -alpha on -channel A -fx 0.5 "$out/seeds/a.png"
  convert -size 300x200 plasma:fractal -depth 8 "$out/seeds/plasma.jpg"
fi

# Each run writes its current input to a file here.
export ORVELO_FUZZ_TMP="$out/inputs"
mkdir -p "$ORVELO_FUZZ_TMP"
trap 'rm -rf "$ORVELO_FUZZ_TMP"' EXIT

# Inputs that once failed. Some read memory the decoder never initialised, which the address
# sanitizer only notices by chance, so the plain build also replays them under valgrind.
regressions="$here/tests/fuzz/regressions"
"$bin" -timeout=20 -close_fd_mask=2 "$regressions"/* 2>&1 | tail -n 3
replay="$here/build/bin/fuzz_image_decode_fuzz"
if [ -x "$replay" ] && command -v valgrind >/dev/null; then
  valgrind -q --error-exitcode=9 "$replay" "$regressions"/* >/dev/null 2>"$out/valgrind.log" || { cat "$out/valgrind.log"; exit 1; }
  echo "valgrind replay of $(ls "$regressions" | wc -l) regression inputs: clean"
fi

# The decoder's refusal lines would flood the log; libFuzzer keeps its own reports on stderr.
"$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -close_fd_mask=2 -artifact_prefix="$out/" -print_final_stats=1 \
  "$out/corpus" "$out/seeds" "$regressions" 2>&1 | tail -n 6
exit "${PIPESTATUS[0]}"
