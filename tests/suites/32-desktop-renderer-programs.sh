#!/usr/bin/env bash
# The develop renderer's trimmed programs against the one with every step compiled in, in the
# real desktop program (WebKitGTK under Xvfb, software GL): the smoke module's "script" phase runs
# ui/e2e/renderer-programs-checks.js in the page.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup renderer-programs
desktop_run script "$(desktop_page "$here/ui/e2e/renderer-programs-checks.js" "$here/ui/e2e/renderer-programs-webkit-page.js")" 150 \
  page-ready program-defaults program-every-hsl-band program-every-step
desktop_finish
