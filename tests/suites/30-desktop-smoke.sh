#!/usr/bin/env bash
# The real desktop program under Xvfb. A GTK module (tests/desktop/smoke_module.c) loaded through
# GTK_MODULES checks the window, drives the page through the web view and closes the window the
# way a window manager does. Two runs: the second finds what the first stored in local storage;
# a third, fresh one is filmed from the screen.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup smoke
token="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

# Without a display the application cannot be built: a fatal message and exit code 101.
nodisplay="$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$bin" 2>&1)"
rc=$?
if [ "$rc" = 101 ] && grep -q '^error while building the desktop application: cannot open the display$' <<<"$nodisplay"; then
  echo "PASS no-display-fatal"
else
  echo "FAIL no-display-fatal: exit code $rc, output: $nodisplay"; status=1
fi

page="$here/tests/desktop/smoke-page.js"
ORVELO_SMOKE_TOKEN="$token" desktop_run first "$page" 150 \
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
ORVELO_SMOKE_TOKEN="$token" desktop_run second "$page" 150 \
  page-ready local-storage-persisted restart-replaced-the-image set-dirty-again

# A fresh start recorded from the screen (tests/desktop/film.sh): the window shows the page's
# colour from its first frame, the loading card stays until the editor has painted, and a blank
# canvas made from the home screen's preset sits on the editor's dark background.
film="$work/film"
mkdir -p "$film"
rm -rf "$work/data" "$work/config" && mkdir -p "$work/data" "$work/config"
ORVELO_FILM_DIR="$film" ORVELO_FILM_SIZE=1440x900 ORVELO_FILM_AT=240,90 \
  desktop_run script "$(desktop_page "$here/tests/desktop/startup-page.js")" 120 page-ready startup-preset startup-zoomed-out
node "$here/tests/desktop/startup-frames.mjs" "$film" "$work/report-script.txt" || status=1
desktop_finish
