#!/usr/bin/env bash
# The inspector's LUT tab in the real desktop program (WebKitGTK under Xvfb): the smoke module's
# "script" phase runs ui/e2e/inspector-webkit-page.js in the page.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup inspector
desktop_run script "$(desktop_page "$here/ui/e2e/inspector-webkit-page.js")" 150 \
  inspector-editor-shown inspector-mounted inspector-lut-presets inspector-lut-texture inspector-lut-graded inspector-lut-kept
desktop_finish
