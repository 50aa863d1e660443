#!/usr/bin/env bash
# The develop renderer's pyramid view in the real desktop program (WebKitGTK under Xvfb, software
# GL): drawn as soon as its last tile has come, programs warmed without touching the canvas, and
# tile textures taken again by the next pyramid. The smoke module's "script" phase runs
# ui/e2e/renderer-speed-checks.js in the page.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup renderer-speed
desktop_run script "$(desktop_page "$here/ui/e2e/renderer-speed-checks.js" "$here/ui/e2e/renderer-speed-webkit-page.js")" 150 \
  page-ready renderer-pyramid-drawn-at-once renderer-warming-keeps-pixels renderer-tiles-reuse-textures
desktop_finish
