#!/usr/bin/env bash
# The layer filter program (its steps with masks giving the bytes of a fresh run), the brush, an
# eraser stroke on a large layer, a clone by the layer's corner, a fast eraser stroke and what a
# later stroke's press and release handle in the real desktop program (WebKitGTK under Xvfb): the
# smoke module's "script" phase runs ui/e2e/tools-webkit-page.js in the page.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup tools
desktop_run script "$(desktop_page "$here/ui/e2e/tools-webkit-page.js")" 150 \
  page-ready filter-context filter-brightness filter-steps-match-fresh brush-path brush-on-canvas large-layer-stroke-shown \
  large-layer-zoomed-in clone-edge-opaque eraser-path-covered stroke-press-release-local
desktop_finish
