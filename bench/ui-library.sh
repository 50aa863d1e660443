#!/usr/bin/env bash
# Library browser thumbnails in headless Chromium: a folder of 2000 JPEGs (3000 x 2000, each with
# a 160 x 120 EXIF thumbnail; hard links of one file), from the folder pick until the first
# screen's thumbnails are drawn, and until all 2000 are drawn while the grid is scrolled a screen
# at a time. Peer: `exiftool -b -ThumbnailImage` over the same files (the first screen's files,
# and the whole folder). Best of two, alternating. Each line: name, ours, peer, ratio (ours / peer), ms.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
count=2000
# In the temporary folder: the dev host reads only inside its allowed roots.
work="$(mktemp -d /tmp/orvelo-bench-library-XXXXXX)"
trap 'rm -rf "$work"' EXIT
photos="$work/photos"
mkdir -p "$photos"
convert -size 3000x2000 plasma:fractal -quality 90 "$work/base.jpg"
convert -size 160x120 plasma:fractal -quality 85 "$work/thumb.jpg"
exiftool -q -overwrite_original -Make=Orvelo -Model="Bench Camera" "-ThumbnailImage<=$work/thumb.jpg" "$work/base.jpg"
for i in $(seq -w 1 $count); do ln "$work/base.jpg" "$photos/IMG_$i.jpg"; done

echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)" >&2

time_ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }

ours_first=(); ours_all=(); peer_first=(); peer_all=(); screen=0
for run in 1 2; do
  out="$(cd "$here" && node bench/ui-library.mjs "$photos" $count 1)"
  screen=$(awk '/^SCREEN/ {print $2}' <<<"$out")
  ours_first+=("$(awk '/^BENCH first/ {print $3}' <<<"$out")")
  ours_all+=("$(awk '/^BENCH all/ {print $3}' <<<"$out")")
  mapfile -t first_files < <(ls "$photos" | head -n "$screen" | sed "s#^#$photos/#")
  peer_first+=("$(time_ms exiftool -b -ThumbnailImage "${first_files[@]}")")
  peer_all+=("$(time_ms exiftool -b -ThumbnailImage "$photos")")
  echo "run $run: exiftool first screen ${peer_first[-1]} ms, all ${peer_all[-1]} ms" >&2
done
best() { printf '%s\n' "$@" | sort -g | head -1; }
line() { awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%s %s %s %.2f\n", n, o, p, (p > 0 ? o / p : 0) }'; }
line "ui_library_thumbs_first_screen_${screen}_of_${count}_ms" "$(best "${ours_first[@]}")" "$(best "${peer_first[@]}")"
line "ui_library_thumbs_all_${count}_ms" "$(best "${ours_all[@]}")" "$(best "${peer_all[@]}")"
