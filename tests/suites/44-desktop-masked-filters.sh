#!/usr/bin/env bash
# A local mask's Exposure slider on a 6000 x 4000 layer shown fitted, in the real desktop program
# (WebKitGTK under Xvfb): the smoke module's "script" phase runs ui/e2e/masked-filters-webkit-page.js
# (after the whole-layer transfer counter and the benchmark page's photo helper).
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup masked-filters
desktop_run script "$(desktop_page "$here/ui/e2e/whole-layer-transfers.js" "$here/ui/bench/page-helpers.js" "$here/ui/e2e/masked-filters-webkit-page.js")" 240 \
  page-ready big-layer-fitted radial-mask-card mask-steps-no-whole-layer-transfer mask-steps-drawn-on-gpu \
  mask-steps-on-screen mask-steps-settle mask-settled-on-screen
desktop_finish
