#!/usr/bin/env bash
# The develop renderer and a developed canvas document in the real desktop program (WebKitGTK
# under Xvfb): the smoke module's "script" phase runs ui/e2e/renderer-webkit-page.js in the page.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup renderer
desktop_run script "$(desktop_page "$here/ui/e2e/renderer-webkit-page.js")" 150 \
  page-ready renderer-webgl2 renderer-3d-textures renderer-exposure renderer-levels renderer-curves renderer-hsl \
  renderer-lut canvas-develop-baked canvas-develop-once canvas-displayed
desktop_finish
