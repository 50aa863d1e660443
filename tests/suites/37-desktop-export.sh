#!/usr/bin/env bash
# The export dialog and the batch export panel in the real desktop program (WebKitGTK under
# Xvfb): the smoke module's "script" phase runs ui/e2e/export-webkit-page.js in the page and
# answers its save dialogs; the written files are checked here.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/build/bin/orvelo"
module="$here/build/liborvelo_smoke_module.so"
for f in "$bin" "$module"; do
  [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
done
work="$(mktemp -d /tmp/orvelo-export-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"

ORVELO_SMOKE_PHASE=script ORVELO_SMOKE_REPORT="$work/report.txt" ORVELO_SMOKE_DIR="$work" \
ORVELO_SMOKE_JS="$here/ui/e2e/export-webkit-page.js" GTK_MODULES="$module" \
ORVELO_SMOKE_SAVE_AS="$work/desk-export.png:$work/desk-export.webp:$work/batch-out.jpg" \
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  timeout -k 5 150 xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" >"$work/out.txt" 2>"$work/err.txt"
rc=$?
cat "$work/report.txt" 2>/dev/null | sed 's/^/   /'
status=0
[ "$rc" = 0 ] || { echo "FAIL the program exited with $rc"; status=1; }
grep -q '^DONE$' "$work/report.txt" 2>/dev/null || { echo "FAIL the module did not finish"; status=1; }
grep -q '^FAIL' "$work/report.txt" 2>/dev/null && status=1
for name in page-ready export-dialog-open-png export-dialog-written-png export-dialog-open-webp export-dialog-written-webp batch-panel-open batch-finished batch-events; do
  grep -qx "PASS $name" "$work/report.txt" 2>/dev/null || { echo "FAIL no PASS for $name"; status=1; }
done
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
if [ "$status" != 0 ]; then
  echo "-- stdout"; tail -20 "$work/out.txt"
  echo "-- stderr"; tail -40 "$work/err.txt"
else
  echo "desktop export: all checks passed"
fi
exit $status
