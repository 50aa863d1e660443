#!/usr/bin/env bash
# Develop renderer benchmarks in Chromium (headless, SwiftShader) and in WebKitGTK (the desktop
# program under Xvfb, software GL). Each line: name, ours, peer, ratio (ours / peer), in ms.
#   develop_frame_1440x900_*: one full develop pass (every step on, 33^3 LUT, curves) of a
#     1440 x 900 image; peer: a plain textured quad of the same size in the same browser.
#   pyramid_view_20000x15000_*: from loadPyramid until every visible tile of the fitted view is
#     drawn and the GL work finished (the view's pixels are checked after the timing), on a new
#     renderer whose canvas is already up; tiles are made in the page (20000 x 15000 is beyond the
#     native 150 MP decode budget); peer: uploading the same level's tiles as plain textures on a
#     new context. Views and peers alternate; medians of five. An INFO line gives the same on one
#     renderer and one peer context for all runs (a pane showing one large image after another).
#   pyramid_view_14000x10500_native_*: the same for a real pyramid of a 147 MP JPEG in the native
#     engine, on one renderer, after one untimed view and fetch; peer: fetching the same tiles
#     through the bridge without drawing.
set -euo pipefail
. "$(dirname "$0")/../tests/suites/lib/desktop.sh"
. "$(dirname "$0")/lib/lines.sh"
# The scratch folder: the desktop program may read files only inside its allowed roots.
desktop_setup bench-ui
( cd "$work" && vips perlin p.v 14000 10500 --cell-size 700 --uchar && vips perlin q.v 14000 10500 --cell-size 300 --uchar --seed 2 &&
  vips bandjoin "p.v q.v p.v" rgb.v && vips copy rgb.v "pyramid.jpg[Q=90]" --interpretation srgb && rm -f p.v q.v rgb.v ) >/dev/null

(cd "$here/ui" && node bench/develop.mjs "$work/pyramid.jpg") | bench_lines

report="$work/report-script.txt"
desktop_run script "$(desktop_page "$here/ui/bench/page-helpers.js" "$here/ui/bench/develop-page.js")" 300 >"$work/run.txt" || true
bench_lines <"$report"
grep -q '^BENCH develop_frame' "$report" || { echo "webkitgtk run failed:"; cat "$work/run.txt"; exit 1; }
grep -E "^INFO (pyramid|animation_frame)" "$work/lines.txt" >&2 || true
