#!/usr/bin/env bash
# LUT application on a 24 MP image (33-point table): ours on all cores against ffmpeg's lut3d (trilinear),
# 16-bit RGB (rgb48le) and 8-bit RGBA. Prints "name ours peer ratio" (ratio = ours / peer).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
command -v ffmpeg >/dev/null || { echo "lut: ffmpeg missing (ORVELO_SETUP_BENCH=1 scripts/setup)" >&2; exit 1; }
"$here/build/bin/bench_lut" "${ORVELO_BENCH_REPS:-5}"
