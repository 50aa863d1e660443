#!/usr/bin/env bash
# Brief libFuzzer run of the .cube parser (ASan + UBSan), seeded with tests/fuzz/corpus/cube_parser.
# Without clang's libFuzzer, the plain replay build runs over the seeds instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${ORVELO_FUZZ_SECONDS:-20}"
work="$here/build/fuzz"
seeds="$here/tests/fuzz/corpus/cube_parser"
mkdir -p "$work"

if command -v clang++ >/dev/null && echo 'int main(){}' | clang++ -x c++ -fsanitize=fuzzer-no-link - -o /dev/null 2>/dev/null; then
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here/engine/include" -I"$here/engine/src" \
    "$here/tests/fuzz/cube_parser.cc" "$here/engine/src/lut_cube.cpp" "$here/engine/src/lut_len.cpp" "$here/engine/src/file_read.cpp" -o "$work/cube_parser"
  corpus="$work/corpus-cube_parser"
  mkdir -p "$corpus"
  echo "fuzzing cube_parser for ${seconds}s"
  "$work/cube_parser" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=0 \
    -artifact_prefix="$work/cube_parser-" "$corpus" "$seeds" 2>"$work/cube_parser.log" || { tail -n 40 "$work/cube_parser.log"; exit 1; }
  grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$work/cube_parser.log" | tail -n 1 || true
else
  echo "clang with libFuzzer not found: replaying the seeds through the plain build"
  "$here/build/bin/fuzz_cube_parser" "$seeds"
fi
