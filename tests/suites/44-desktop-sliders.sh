#!/usr/bin/env bash
# Inspector sliders and an idle editor in the real desktop program (WebKitGTK under Xvfb). A
# 4000 x 3000 photo (an image layer) and a 6000 x 4000 one (a tile pyramid) opened through the
# File menu's dialog have their sliders moved like quick mouse drags whose moves queue while the
# page works (ui/e2e/sliders-drive.js): each drag renders at most one value a frame and ends on
# the released value. Then, with the rulers shown, the page is left idle and its main thread's
# CPU time is read from /proc here: under 5 % busy.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
. "$(dirname "$0")/lib/webproc-cpu.sh"
desktop_setup sliders
layer="$work/layer.jpg"
pyramid="$work/pyramid.jpg"
for f in "$layer:4000x3000" "$pyramid:6000x4000"; do
  convert -size "${f#*:}" 'gradient:#304050-#d0b090' -quality 90 "${f%%:*}" &&
    exiftool -q -overwrite_original -Make=Orvelo -Model=Gradient "${f%%:*}" || { echo "FAIL could not write the photos"; exit 1; }
done
page="$(desktop_page "$here/ui/e2e/sliders-drive.js" "$here/ui/e2e/sliders-webkit-page.js")"
ORVELO_SMOKE_FILE="$layer" desktop_run editing "$page" 240 \
  page-ready open-menu file-dialog-shown file-dialog-selected photo-opened \
  contrast-newest-only contrast-released-value-shown brightness-newest-only brightness-released-value-shown \
  exposure-newest-only exposure-released-value-shown rulers-toggled
mv "$work/report-editing.txt" "$work/report-layer.txt"
cpu_sampler_start "$work/cpu.txt"
ORVELO_SMOKE_FILE="$pyramid" desktop_run editing "$page" 240 \
  page-ready open-menu file-dialog-shown file-dialog-selected photo-opened \
  exposure-newest-only exposure-released-value-shown rulers-toggled
cpu_sampler_stop
read -r _ _ from to < <(grep '^INFO idle-hidden ' "$work/report-editing.txt")
echo "INFO idle with the rulers hidden: $(cpu_share "$work/cpu.txt" "${from:-0}" "${to:-0}") % (main thread, web process)"
read -r _ _ from to < <(grep '^INFO idle ' "$work/report-editing.txt")
share="$(cpu_share "$work/cpu.txt" "${from:-0}" "${to:-0}")"
read -r main all <<<"$share"
if [ "$share" != none ] && awk -v m="$main" 'BEGIN { exit !(m < 5) }'; then
  echo "PASS idle-main-thread: ${main} % (web process ${all} %)"
else
  echo "FAIL idle-main-thread: ${share} % busy (web process), expected under 5 %"
  status=1
fi
[ -n "${ORVELO_KEEP_CPU:-}" ] && cp "$work"/cpu.txt* "$ORVELO_KEEP_CPU"/
desktop_finish
