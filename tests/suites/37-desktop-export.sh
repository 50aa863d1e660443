#!/usr/bin/env bash
# The export dialog and the batch export panel in the real desktop program (WebKitGTK under
# Xvfb): the smoke module's "script" phase runs ui/e2e/export-webkit-page.js in the page and
# answers its save dialogs; the written files are checked here.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup export
ORVELO_SMOKE_SAVE_AS="$work/desk-export.png:$work/desk-export.webp:$work/batch-out.jpg" \
  desktop_run script "$(desktop_page "$here/ui/e2e/export-webkit-page.js")" 150 \
  page-ready export-dialog-open-png export-dialog-written-png export-dialog-open-webp export-dialog-written-webp \
  batch-panel-open batch-finished batch-events
size() {
  /usr/bin/python3 -c 'import cv2, sys; i = cv2.imread(sys.argv[1]); print("none" if i is None else "%dx%d" % (i.shape[1], i.shape[0]))' "$1" 2>/dev/null
}
got="$(size "$work/desk-export.png")"
[ "$got" = "400x300" ] && echo "PASS desk-export.png is 400x300" || { echo "FAIL desk-export.png: $got"; status=1; }
got="$(size "$work/desk-export.webp")"
riff="$(head -c 4 "$work/desk-export.webp" 2>/dev/null)$(tail -c +9 "$work/desk-export.webp" 2>/dev/null | head -c 4)"
[ "$riff" = RIFFWEBP ] && [ "$got" = "400x300" ] && echo "PASS desk-export.webp is a 400x300 WebP" ||
  { echo "FAIL desk-export.webp: $got, header $riff"; status=1; }
got="$(size "$work/batch-out.jpg")"
[ "$got" = "320x240" ] && echo "PASS batch-out.jpg is 320x240" || { echo "FAIL batch-out.jpg: $got"; status=1; }
desktop_finish
