#!/usr/bin/env bash
# Denoise of a 12 MP image at the three strengths: ours on all cores against OpenCV's bilateralFilter
# (Debian python3-opencv, all cores) at the same radius and sigmas. Prints "name ours peer ratio" (ratio = ours / peer).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
/usr/bin/python3 -c 'import cv2' 2>/dev/null || { echo "denoise: python3-opencv missing (ORVELO_SETUP_BENCH=1 scripts/setup)" >&2; exit 1; }
"$here/build/bin/bench_denoise" "${ORVELO_BENCH_REPS:-5}" "$here/bench/denoise_peer.py"
