#!/usr/bin/env bash
# Inspector slider benchmarks in Chromium (headless, SwiftShader) and in WebKitGTK (the desktop
# program under Xvfb, software GL), from a photo opened through the File menu: a 4000 x 3000 one
# (an image layer: Contrast and Exposure) and a 6000 x 4000 one (a tile pyramid: Exposure). Each
# slider is moved like a quick mouse drag, 24 (16) values 8 ms apart whose moves queue while the
# page works (ui/e2e/sliders-drive.js). Each line: name, ours, peer, ratio (ours / peer), in ms.
#   *_release_to_last_change_*: from the release to the canvas's last redraw;
#   *_first_frame_*: from the press to the canvas's first redraw;
#   peer: one value alone on the same slider, from its input to the canvas's redraw (one frame).
# ORVELO_DESKTOP_BIN (and ORVELO_DEVHOST for Chromium) run another build (before and after).
# BENCH_ONLY=layer or BENCH_ONLY=pyramid runs the lines of that photo only.
set -euo pipefail
. "$(dirname "$0")/../tests/suites/lib/desktop.sh"
. "$(dirname "$0")/lib/lines.sh"
desktop_setup bench-sliders
for f in "layer.jpg:4000x3000" "pyramid.jpg:6000x4000"; do
  convert -size "${f#*:}" 'gradient:#304050-#d0b090' -quality 90 "$work/${f%%:*}"
  exiftool -q -overwrite_original -Make=Orvelo -Model=Gradient "$work/${f%%:*}"
done
photos=(layer pyramid)
[ -n "${BENCH_ONLY:-}" ] && photos=("$BENCH_ONLY")
echo "INFO load: $(uptime)"
files=(); for f in "${photos[@]}"; do files+=("$work/$f.jpg"); done
(cd "$here/ui" && node bench/sliders.mjs "${files[@]}") | bench_lines
page="$(desktop_page "$here/ui/e2e/sliders-drive.js" "$here/ui/e2e/sliders-webkit-page.js")"
for f in "${photos[@]}"; do
  ORVELO_SMOKE_FILE="$work/$f.jpg" desktop_run editing "$page" 300 >"$work/run-$f.txt" || true
  mv "$work/report-editing.txt" "$work/report-$f.txt"
  bench_lines <"$work/report-$f.txt"
  grep -q '^BENCH exposure' "$work/report-$f.txt" || { echo "webkitgtk run failed:"; cat "$work/run-$f.txt"; exit 1; }
done
echo "INFO load: $(uptime)"
