#!/usr/bin/env bash
# The real desktop program under Xvfb. A GTK module (tests/desktop/smoke_module.c) loaded through
# GTK_MODULES checks the window, drives the page through the web view and closes the window the
# way a window manager does. Two runs: the second finds what the first stored in local storage.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/build/bin/orvelo"
module="$here/build/liborvelo_smoke_module.so"
for f in "$bin" "$module"; do
  [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
done

work="$(mktemp -d /tmp/orvelo-smoke-XXXXXX)"
trap 'rm -rf "$work"' EXIT
token="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
status=0

# Without a display the application cannot be built: a fatal message and exit code 101.
nodisplay="$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$bin" 2>&1)"
rc=$?
if [ "$rc" = 101 ] && grep -q '^error while building the desktop application: cannot open the display$' <<<"$nodisplay"; then
  echo "PASS no-display-fatal"
else
  echo "FAIL no-display-fatal: exit code $rc, output: $nodisplay"; status=1
fi

run_phase() {
  local phase="$1"
  ORVELO_SMOKE_PHASE="$phase" ORVELO_SMOKE_REPORT="$work/report-$phase.txt" ORVELO_SMOKE_DIR="$work" \
  ORVELO_SMOKE_JS="$here/tests/desktop/smoke-page.js" ORVELO_SMOKE_TOKEN="$token" GTK_MODULES="$module" \
    timeout -k 5 150 xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" >"$work/out-$phase.txt" 2>"$work/err-$phase.txt"
  local rc=$?
  echo "-- $phase run: exit code $rc"
  cat "$work/report-$phase.txt" 2>/dev/null | sed 's/^/   /'
  local failed=0
  [ "$rc" = 0 ] || { echo "FAIL $phase: the program exited with $rc (a clean close exits 0)"; failed=1; }
  grep -q '^DONE$' "$work/report-$phase.txt" 2>/dev/null || { echo "FAIL $phase: the module did not finish"; failed=1; }
  if grep -q '^FAIL' "$work/report-$phase.txt" 2>/dev/null; then failed=1; fi
  shift
  for name in "$@"; do
    grep -qx "PASS $name" "$work/report-$phase.txt" 2>/dev/null || { echo "FAIL $phase: no PASS for $name"; failed=1; }
  done
  if [ "$failed" = 1 ]; then
    echo "-- stdout"; tail -20 "$work/out-$phase.txt"
    echo "-- stderr"; tail -40 "$work/err-$phase.txt"
    status=1
  fi
}

run_phase first \
  page-ready window-size window-title x-window-size x-window-argb-visual window-centred window-min-size \
  window-undecorated loading-progress-event page-origin page-title page-secure-context page-csp \
  page-inline-style-admitted start-screen-bridge command-round-trip command-unknown command-bad-args \
  capability-refused capability-granted window-is-decorated-false window-inner-size app-version read-file \
  read-file-forbidden event-round-trip foreign-navigation-refused new-window-refused set-dirty \
  close-blocked-while-dirty show-exit-confirm-1 show-exit-confirm-2 screenshot-not-blank \
  page-ready-after-reload no-policy-violations policy-enforced dialog-shown dialog-answer

# The screenshot, once more by an independent reader.
if [ -f "$work/screenshot.png" ]; then
  colours="$(identify -format '%k' "$work/screenshot.png" 2>/dev/null || echo 0)"
  if [ "${colours:-0}" -lt 50 ]; then echo "FAIL screenshot has $colours colours"; status=1; fi
  mkdir -p "$here/build/test-artifacts" && cp "$work/screenshot.png" "$here/build/test-artifacts/desktop-smoke.png"
else
  echo "FAIL no screenshot"; status=1
fi

# The second run restarts itself (exec of the binary) and then closes cleanly after a web
# process crash cleared the dirty flag.
run_phase second page-ready local-storage-persisted restart-replaced-the-image set-dirty-again

if [ "$status" = 0 ]; then echo "desktop smoke: all checks passed"; fi
exit $status
