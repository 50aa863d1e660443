#!/usr/bin/env bash
# Documents in the real desktop program (WebKitGTK under Xvfb): a photo opened through the File
# menu's native dialog, edited, taken through the Browse workspace and back with its layers kept,
# the window closed through the exit guard; the second start finds the session restored by the
# autosave, its tab clean when clicked; a project saved and loaded through the native dialogs
# keeps that tab as its path, and opening the photo loads it into the tab. The failed update
# check's box shows at the top right of the window.
# The smoke module drives ui/e2e/documents-webkit-page.js.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup documents
photo="$work/desk-photo.png"
node --input-type=module -e "
import { encodePng } from '$here/tests/devhost/lib/png.mjs';
import { writeFileSync } from 'node:fs';
writeFileSync('$photo', encodePng(24, 16, Buffer.alloc(24 * 16 * 3, 150)));
" || { echo "FAIL could not write the photo"; exit 1; }

page="$here/ui/e2e/documents-webkit-page.js"
ORVELO_SMOKE_FILE="$photo" desktop_run documents "$page" 150 \
  page-ready documents-fresh-start open-menu file-dialog-shown file-dialog-selected document-opened document-edited document-kept-through-browse document-autosaved
project="$work/desk-session.qsproj"
ORVELO_SMOKE_FILE="$photo" ORVELO_SMOKE_PROJECT="$project" ORVELO_SMOKE_SAVE_AS="$project" desktop_run documentsAgain "$page" 200 \
  page-ready autosave-tab-restored autosave-tab-awaits-image recent-file-kept restored-tab-clean-when-clicked \
  save-project-menu project-saved project-tab-is-a-path tab-clean-after-save open-project-menu project-dialog-shown \
  project-dialog-selected project-tab-awaits-image open-menu file-dialog-shown file-dialog-selected photo-back-in-its-tab \
  photo-tab-clean update-box-in-window update-box-text-and-retry-seen update-box-on-screen
desktop_finish
