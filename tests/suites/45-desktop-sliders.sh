#!/usr/bin/env bash
# Inspector sliders and an idle editor in the real desktop program (WebKitGTK under Xvfb). A
# 4000 x 3000 photo (an image layer) and a 6000 x 4000 one (a tile pyramid) opened through the
# File menu's dialog have their sliders moved like quick mouse drags whose moves queue while the
# page works (ui/e2e/sliders-drive.js): each drag renders at most one value a frame and ends on
# the released value. Then the page is left idle with the rulers hidden and shown (the top bar's
# toggle) and the web process's CPU time is read from /proc here.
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
# The idle windows: rulers hidden, then shown. Shown, the main thread stays under 5 % busy and
# the whole web process (its compositor and software GL threads too) costs at most 10 points more
# than with them hidden.
window_share() {
  local from to
  read -r _ _ from to < <(grep "^INFO $1 " "$work/report-editing.txt")
  cpu_share "$work/cpu.txt" "${from:-0}" "${to:-0}"
}
hidden="$(window_share idle-hidden)"
shown="$(window_share idle)"
echo "INFO idle CPU (main thread, web process) in percent: rulers hidden $hidden; shown $shown"
if [ "$hidden" != none ] && [ "$shown" != none ] && awk -v s="$shown" -v h="$hidden" 'BEGIN { split(s, a, " "); split(h, b, " "); exit !(a[1] < 5 && a[2] - b[2] <= 10) }'; then
  echo "PASS idle-rulers-shown: $shown against hidden $hidden"
else
  echo "FAIL idle-rulers-shown: $shown against hidden $hidden (main thread under 5 %, at most 10 points over hidden)"
  status=1
fi
desktop_finish
