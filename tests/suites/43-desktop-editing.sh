#!/usr/bin/env bash
# Editing from the controls in the real desktop program (WebKitGTK under Xvfb): a photo opened
# through the File menu's native dialog gets a paint mask painted from its card (with the options
# bar's brush size, without whole-layer work) and a rectangle
# drawn on it, the first history entry shows it as opened, and after the window is made smaller
# the view still shows it whole and round. The smoke module drives ui/e2e/editing-webkit-page.js
# (after the shared disc scan of ui/e2e/editing-disc.js).
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup editing
photo="$work/disc-photo.png"
node --input-type=module -e "
import { encodePng } from '$here/tests/devhost/lib/png.mjs';
import { writeFileSync } from 'node:fs';
const w = 1200, h = 800, s = Buffer.alloc(w * h * 3, 100);
for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if ((x - 600) ** 2 + (y - 400) ** 2 < 300 ** 2) s.set([230, 20, 20], (y * w + x) * 3);
writeFileSync('$photo', encodePng(w, h, s));
" || { echo "FAIL could not write the photo"; exit 1; }

ORVELO_SMOKE_FILE="$photo" desktop_run editing "$(desktop_page "$here/ui/e2e/editing-disc.js" "$here/ui/e2e/editing-webkit-page.js")" 180 \
  page-ready open-menu file-dialog-shown file-dialog-selected photo-opened \
  opened-canvas-fills-pane opened-one-scale opened-disc-whole opened-disc-round \
  mask-card paint-tool paint-size-control paint-no-whole-layer-work paint-band-follows-size paint-under-stroke paint-outside-stroke paint-stop paint-undone \
  shape-on-photo photo-stays history-first-initial history-initial-photo history-redo-exact \
  resized-canvas-fills-pane resized-one-scale resized-disc-whole resized-disc-round
desktop_finish
