#!/usr/bin/env bash
# The inspector's LUT tab in the real desktop program (WebKitGTK under Xvfb): the smoke module's
# "script" phase runs ui/e2e/inspector-webkit-page.js in the page. Then a 6000 x 4000 photo and a
# small one opened through the File menu's dialog ("twoPhotos" phase, ui/e2e/pyramid-webkit-page.js):
# the large one developed from the Adjust tab and exported at full resolution, the small one after
# it developed and exported as its own image; the written files are checked here.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup inspector
desktop_run script "$(desktop_page "$here/ui/e2e/inspector-webkit-page.js")" 150 \
  inspector-editor-shown inspector-mounted inspector-lut-presets inspector-lut-texture inspector-lut-graded inspector-lut-kept
big="$work/big.jpg"
small="$work/small.jpg"
convert -size 6000x4000 'xc:rgb(100,110,120)' -quality 95 "$big" &&
  convert -size 600x400 'xc:rgb(60,120,180)' -quality 95 "$small" &&
  exiftool -q -overwrite_original -Make=Canon '-Model=EOS 90D' -ISO=200 "$big" "$small" ||
  { echo "FAIL could not write the photos"; exit 1; }
ORVELO_SMOKE_FILE="$big" ORVELO_SMOKE_FILE2="$small" ORVELO_SMOKE_SAVE_AS="$work/big-out.jpg:$work/small-out.jpg" \
  desktop_run twoPhotos "$(desktop_page "$here/ui/e2e/pyramid-webkit-page.js")" 240 \
  page-ready open-menu file-dialog-shown file-dialog-selected large-opened-as-pyramid large-adjust-shown \
  large-histogram-pyramid large-exposure-shown large-exported second-dialog-shown second-dialog-selected \
  small-own-image small-adjust-shown small-exposure-shown small-histogram-own small-exported
# Size and the mean colour of the middle of a written file, against what the view showed.
measure() {
  /usr/bin/python3 -c '
import cv2, sys
i = cv2.imread(sys.argv[1])
if i is None: print("none"); sys.exit()
h, w = i.shape[:2]
m = i[h // 2 - 50:h // 2 + 50, w // 2 - 50:w // 2 + 50].reshape(-1, 3).mean(axis=0)
print("%dx%d %d %d %d" % (w, h, round(m[2]), round(m[1]), round(m[0])))' "$1" 2>/dev/null
}
check_file() {
  local name="$1" size="$2" want="$3" got
  got="$(measure "$4")"
  if /usr/bin/python3 -c '
import sys
got, size, want = sys.argv[1].split(), sys.argv[2], [int(v) for v in sys.argv[3].split()]
ok = len(got) == 4 and got[0] == size and all(abs(int(g) - w) <= 10 for g, w in zip(got[1:], want))
sys.exit(0 if ok else 1)' "$got" "$size" "$want"; then
    echo "PASS $name: $got"
  else
    echo "FAIL $name: $got, expected $size near $want"
    status=1
  fi
}
# +1 EV doubles the grey of the large photo; +0.5 EV brightens the small one by 2^0.5.
check_file big-out.jpg 6000x4000 "200 220 240" "$work/big-out.jpg"
check_file small-out.jpg 600x400 "85 170 255" "$work/small-out.jpg"
desktop_finish
