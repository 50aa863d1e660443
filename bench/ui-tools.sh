#!/usr/bin/env bash
# Tool benchmarks in Chromium (headless, SwiftShader) and in WebKitGTK (the desktop program under
# Xvfb, software GL). Each line: name, ours, peer, ratio (ours / peer), in ms; no target ratio.
#   liquify_drag_24mp_*, brush_stroke_24mp_*, eraser_stroke_24mp_*: one pointer move of a drag
#     on a 6000 x 4000 layer (the tool's work and a canvas redraw); peer: a redraw with nothing
#     changed.
#   filter_chain_4_masks_1440x900_*: the layer filters with four masks on a 1440 x 900 layer;
#     peer: copying the same pixels once through a 2D canvas.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/orvelo-bench-tools-XXXXXX)"
trap 'rm -rf "$work"' EXIT

print() {
  tee -a "$work/lines.txt" | grep '^BENCH ' | while read -r _ name ours peer; do
    awk -v n="$name" -v o="$ours" -v p="$peer" 'BEGIN { printf "%s %s %s %.2f\n", n, o, p, (p > 0 ? o / p : 0) }'
  done
}

(cd "$here/ui" && node bench/tools.mjs) | print

mkdir -p "$work/data" "$work/config"
ORVELO_SMOKE_PHASE=script ORVELO_SMOKE_REPORT="$work/report.txt" ORVELO_SMOKE_DIR="$work" \
ORVELO_SMOKE_JS="$here/ui/bench/tools-page.js" GTK_MODULES="$here/build/liborvelo_smoke_module.so" \
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  timeout -k 5 300 xvfb-run -a -s "-screen 0 1920x1080x24" "$here/build/bin/orvelo" >"$work/out.txt" 2>"$work/err.txt" || true
print <"$work/report.txt"
grep -q '^BENCH liquify_drag' "$work/report.txt" || { echo "webkitgtk run failed:"; cat "$work/report.txt"; tail -20 "$work/err.txt"; exit 1; }
grep "^INFO" "$work/lines.txt" >&2 || true
