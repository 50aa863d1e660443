#!/usr/bin/env bash
# Fuzzes the .cube parser briefly with libFuzzer (clang, address and undefined-behaviour sanitizers),
# starting from the seeds in tests/fuzz/corpus/cube_parser. ORVELO_FUZZ_SECONDS sets the time (default 20).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
out="$here/build/fuzz"
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/engine/include" -I"$here/engine/src" \
  "$here/tests/fuzz/cube_parser.cc" "$here/engine/src/lut_cube.cpp" "$here/engine/src/lut_len.cpp" \
  -o "$out/cube_parser"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here/tests/fuzz/corpus/cube_parser/"* "$work/"
"$out/cube_parser" -max_total_time="${ORVELO_FUZZ_SECONDS:-20}" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/cube_parser-" "$work" 2>&1 | tail -n 3
