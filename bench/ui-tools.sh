#!/usr/bin/env bash
# Tool benchmarks in Chromium (headless, SwiftShader) and in WebKitGTK (the desktop program under
# Xvfb, software GL). Each line: name, ours, peer, ratio (ours / peer), in ms; no target ratio.
#   liquify_drag_24mp_*, brush_stroke_24mp_*, eraser_stroke_24mp_*: one pointer move of a drag
#     on a 6000 x 4000 layer (the tool's work and a canvas redraw); peer: a redraw with nothing
#     changed.
#   filter_chain_4_masks_1440x900_*: the layer filters with four masks on a 1440 x 900 layer, up
#     to a pixel read of the pane (deferred drawing finishes, as in the peer); peer: copying the
#     same pixels once through a 2D canvas.
#   mask_slider_step_24mp_vs_1000x750_*: one step of a local mask's Exposure on a fitted
#     6000 x 4000 layer, up to a pixel read of the pane; peer: the same step on a fitted
#     1000 x 750 layer.
#   liquify_move_100pct_24mp_vs_1000x750_*: the median liquify move at 100 % on 6000 x 4000
#     (bound 16 ms); peer: the same move on 1000 x 750 at 100 %.
#   *_move_p95_100pct_24mp_vs_1000x750_*: the 95th-percentile move of a stroke at 100 %, first
#     reads of tiles included (bound 50 ms); peer: the same on 1000 x 750.
#   paint_mask_{move,release,first_release}_24mp_vs_1000x750_*: a move, the median release and
#     the median first release (over three new masks) of mask-brush strokes on a 6000 x 4000
#     layer; peer: the same on 1000 x 750 (see ui/bench/tools-page.js).
# BENCH_ONLY=WORD runs only the lines whose names hold WORD (and those measured with them), e.g.
# BENCH_ONLY=paint_mask or BENCH_ONLY=filter_chain.
set -euo pipefail
. "$(dirname "$0")/../tests/suites/lib/desktop.sh"
. "$(dirname "$0")/lib/lines.sh"
desktop_setup bench-tools

(cd "$here/ui" && node bench/tools.mjs) | bench_lines

report="$work/report-script.txt"
only="$work/only.js"
if [ -n "${BENCH_ONLY:-}" ]; then printf 'const BENCH_ONLY = %s;\n' "'$BENCH_ONLY'" >"$only"; else : >"$only"; fi
desktop_run script "$(desktop_page "$here/ui/bench/page-helpers.js" "$only" "$here/ui/bench/tools-page.js")" 300 >"$work/run.txt" || true
bench_lines <"$report"
grep -q "^BENCH [^ ]*${BENCH_ONLY:-liquify_drag}" "$report" || { echo "webkitgtk run failed:"; cat "$work/run.txt"; exit 1; }
grep "^INFO" "$work/lines.txt" >&2 || true
