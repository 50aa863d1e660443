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
here="$(cd "$(dirname "$0")/.." && pwd)"
# In the temporary folder: the desktop program may read files only inside its allowed roots.
work="$(mktemp -d /tmp/orvelo-bench-ui-XXXXXX)"
trap 'rm -rf "$work"' EXIT
( cd "$work" && vips perlin p.v 14000 10500 --cell-size 700 --uchar && vips perlin q.v 14000 10500 --cell-size 300 --uchar --seed 2 &&
  vips bandjoin "p.v q.v p.v" rgb.v && vips copy rgb.v "pyramid.jpg[Q=90]" --interpretation srgb && rm -f p.v q.v rgb.v ) >/dev/null

print() {
  tee -a "$work/lines.txt" | grep '^BENCH ' | while read -r _ name ours peer; do
    awk -v n="$name" -v o="$ours" -v p="$peer" 'BEGIN { printf "%s %s %s %.2f\n", n, o, p, (p > 0 ? o / p : 0) }'
  done
}

(cd "$here/ui" && node bench/develop.mjs "$work/pyramid.jpg") | print

mkdir -p "$work/data" "$work/config"
ORVELO_SMOKE_PHASE=script ORVELO_SMOKE_REPORT="$work/report.txt" ORVELO_SMOKE_DIR="$work" \
ORVELO_SMOKE_JS="$here/ui/bench/develop-page.js" GTK_MODULES="$here/build/liborvelo_smoke_module.so" \
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  timeout -k 5 300 xvfb-run -a -s "-screen 0 1920x1080x24" "$here/build/bin/orvelo" >"$work/out.txt" 2>"$work/err.txt" || true
print <"$work/report.txt"
grep -q '^BENCH develop_frame' "$work/report.txt" || { echo "webkitgtk run failed:"; cat "$work/report.txt"; tail -20 "$work/err.txt"; exit 1; }
grep -E "^INFO (pyramid|animation_frame)" "$work/lines.txt" >&2 || true
