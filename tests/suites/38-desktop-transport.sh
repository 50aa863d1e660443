#!/usr/bin/env bash
# Byte arrays across the bridge in the real desktop program (WebKitGTK under Xvfb): the smoke
# module's "script" phase runs ui/e2e/transport-checks.js in the page, through the web extension.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup transport
: >"$work/empty.bin"
desktop_run script "$(desktop_page "$here/ui/e2e/transport-checks.js" "$here/tests/desktop/transport-page.js")" 150 \
  page-ready transport-both-ways transport-large transport-parallel transport-empty transport-wrong-length transport-json-form \
  transport-given-back transport-records transport-extension transport-reuse
desktop_finish
