#!/usr/bin/env bash
# The exit guard in the real desktop program under Xvfb: the smoke module (tests/desktop/
# smoke_module.c) closes the window as a window manager does and drives the exit dialog through
# tests/desktop/gates-page.js. With a dirty document the close shows the dialog, Cancel keeps the
# window and "Save Project & Exit" ends the program with 0; with nothing dirty a close ends it at once.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/build/bin/orvelo"
module="$here/build/liborvelo_smoke_module.so"
for f in "$bin" "$module"; do
  [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
done
work="$(mktemp -d /tmp/orvelo-gates-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"
status=0

run_phase() {
  local phase="$1" limit="$2"
  shift 2
  local start=$SECONDS
  ORVELO_SMOKE_PHASE="$phase" ORVELO_SMOKE_REPORT="$work/report-$phase.txt" ORVELO_SMOKE_DIR="$work" \
  ORVELO_SMOKE_JS="$here/tests/desktop/gates-page.js" GTK_MODULES="$module" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    timeout -k 5 "$limit" xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" >"$work/out-$phase.txt" 2>"$work/err-$phase.txt"
  local rc=$?
  echo "-- $phase run: exit code $rc after $((SECONDS - start)) s"
  sed 's/^/   /' "$work/report-$phase.txt" 2>/dev/null
  local failed=0
  [ "$rc" = 0 ] || { echo "FAIL $phase: the program exited with $rc (a clean exit is 0)"; failed=1; }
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

run_phase gates 150 page-ready dirty-document close-blocked-while-dirty exit-dialog-shown exit-dialog-cancelled save-and-quit-clicked
# Nothing dirty: the close request ends the program without a dialog (well inside the limit).
run_phase gates-clean 90 page-ready

if [ "$status" = 0 ]; then echo "desktop gates: all checks passed"; fi
exit $status
