#!/usr/bin/env bash
# Fuzzes the PSD reader for a short while with libFuzzer and AddressSanitizer (clang), starting
# from documents written by ag-psd and ImageMagick (16-bit, grayscale, CMYK, ZIP).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
seconds="${ORVELO_FUZZ_SECONDS:-30}"
work="$here/build/fuzz-psd"
mkdir -p "$work"

if [ ! -d tests/psd/node_modules/ag-psd ]; then (cd tests/psd && npm ci --no-audit --no-fund); fi

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Iengine/include tests/fuzz/psd_reader.cc src/commands/psd_reader.cpp src/core/memory_budget.cpp \
  src/core/large_memory.cpp -lz -o "$work/psd_reader"

seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$work/corpus"
node tests/psd/make_fuzz_seeds.mjs "$seeds"
convert -size 7x4 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel "PNG32:$work/layer.png"
i=0
for opts in "-depth 16 -compress zip" "-colorspace gray" "-colorspace cmyk -depth 16" "-compress none"; do
  # shellcheck disable=SC2086
  convert "$work/layer.png" "$work/layer.png" $opts "$seeds/im-$i.psd"
  i=$((i + 1))
done

"$work/psd_reader" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" 2>&1 | tail -n 12
