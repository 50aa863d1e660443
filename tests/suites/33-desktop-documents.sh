#!/usr/bin/env bash
# Documents in the real desktop program (WebKitGTK under Xvfb): a photo opened through the File
# menu's native dialog, edited, the window closed through the exit guard; the second start
# finds the session restored by the autosave. The smoke module drives ui/e2e/documents-webkit-page.js.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/build/bin/orvelo"
module="$here/build/liborvelo_smoke_module.so"
for f in "$bin" "$module"; do
  [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
done
work="$(mktemp -d /tmp/orvelo-documents-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"
photo="$work/desk-photo.png"
node --input-type=module -e "
import { encodePng } from '$here/tests/devhost/lib/png.mjs';
import { writeFileSync } from 'node:fs';
writeFileSync('$photo', encodePng(24, 16, Buffer.alloc(24 * 16 * 3, 150)));
" || { echo "FAIL could not write the photo"; exit 1; }

status=0
run_phase() {
  local phase="$1"
  shift
  ORVELO_SMOKE_PHASE="$phase" ORVELO_SMOKE_REPORT="$work/report-$phase.txt" ORVELO_SMOKE_DIR="$work" ORVELO_SMOKE_FILE="$photo" \
  ORVELO_SMOKE_JS="$here/ui/e2e/documents-webkit-page.js" GTK_MODULES="$module" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    timeout -k 5 150 xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" >"$work/out-$phase.txt" 2>"$work/err-$phase.txt"
  local rc=$?
  echo "-- $phase run: exit code $rc"
  sed 's/^/   /' "$work/report-$phase.txt" 2>/dev/null
  local failed=0
  [ "$rc" = 0 ] || { echo "FAIL $phase: the program exited with $rc"; failed=1; }
  grep -q '^DONE$' "$work/report-$phase.txt" 2>/dev/null || { echo "FAIL $phase: the module did not finish"; failed=1; }
  grep -q '^FAIL' "$work/report-$phase.txt" 2>/dev/null && failed=1
  for name in "$@"; do
    grep -qx "PASS $name" "$work/report-$phase.txt" 2>/dev/null || { echo "FAIL $phase: no PASS for $name"; failed=1; }
  done
  if [ "$failed" = 1 ]; then
    echo "-- stdout"; tail -20 "$work/out-$phase.txt"
    echo "-- stderr"; tail -40 "$work/err-$phase.txt"
    status=1
  fi
}

run_phase documents page-ready documents-fresh-start open-menu file-dialog-shown file-dialog-selected document-opened document-edited document-autosaved
run_phase documentsAgain page-ready autosave-tab-restored autosave-tab-awaits-image recent-file-kept
[ "$status" = 0 ] && echo "desktop documents: all checks passed"
exit $status
