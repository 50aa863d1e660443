#!/usr/bin/env bash
# A 512-pixel tile in the page, from the page's invoke to a Uint8Array the renderer can upload,
# p50 and p95 over 100 random full tiles of level 0 of a 9000 x 6000 JPEG: in headless Chromium
# against the dev host (HTTP) and in WebKitGTK (the desktop program under Xvfb, its web extension;
# WebKit times to the whole millisecond).
# The peer column is the native store's time for the same tiles alone (bench_tile_store); what
# the page adds on top of it is the transport. Each line: name, ours, peer, ratio (ours / peer).
set -euo pipefail
. "$(dirname "$0")/../tests/suites/lib/desktop.sh"
bindir="$here/build/bin"
# The scratch folder: the desktop program may read files only inside its allowed roots.
desktop_setup bench-tiles
( cd "$work" && vips perlin p.v 9000 6000 --cell-size 400 --uchar && vips perlin q.v 9000 6000 --cell-size 150 --uchar --seed 2 &&
  vips gaussnoise n.v 9000 6000 --sigma 6 --mean 0 && vips add q.v n.v qn.v && vips cast qn.v q8.v uchar &&
  vips bandjoin "p.v q8.v p.v" rgb.v && vips copy rgb.v "photo.jpg[Q=90]" --interpretation srgb && rm -f ./*.v ) >/dev/null
mkdir -p "$work/home"
cp "$work/photo.jpg" "$work/home/photo.jpg"

read -r n50 n95 < <("$bindir/bench_tile_store" "$work/photo.jpg" 100)
read -r c50 c95 f50 f95 < <(node "$here/bench/tile_page.mjs" "$bindir/orvelo-devhost" "$work/home" "$work/home/photo.jpg" 100)

report="$work/report-script.txt"
desktop_run script "$(desktop_page "$here/bench/tile-page.js")" 300 >"$work/run.txt" || true
grep "^INFO" "$report" | sed "s/^INFO /# webkitgtk: /" >&2 || true
read -r w50 w95 < <(awk '/^TILES / { print $2, $3 }' "$report") || true
[ -n "${w95:-}" ] || { echo "webkitgtk run failed:"; cat "$work/run.txt"; exit 1; }

line() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%s %.2f %.2f %.2f\n", n, a, b, (b > 0 ? a / b : 0) }'; }
line tile_page_chromium_p50_ms "$c50" "$n50"
line tile_page_chromium_p95_ms "$c95" "$n95"
line tile_page_webkitgtk_p50_ms "$w50" "$n50"
line tile_page_webkitgtk_p95_ms "$w95" "$n95"
awk -v c="$c95" -v w="$w95" -v n="$n95" -v f="$f95" 'BEGIN {
  printf "# transport added at p95: chromium %.2f ms, webkitgtk %.2f ms (aim < 5); the same tiles fetched from Node: p95 %.2f ms\n", c - n, w - n, f }' >&2
