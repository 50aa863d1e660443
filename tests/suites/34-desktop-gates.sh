#!/usr/bin/env bash
# The exit guard in the real desktop program under Xvfb: the smoke module (tests/desktop/
# smoke_module.c) closes the window as a window manager does and drives the exit dialog through
# tests/desktop/gates-page.js. With a dirty document the close shows the dialog, Cancel keeps the
# window and "Save Project & Exit" ends the program with 0; with nothing dirty a close ends it at once.
# Then the popups and the failed update check's notice in each skin (ui/e2e/popups-webkit-page.js):
# every menu and dialog inside the window, at the pointer where it opens there, the editor unmoved;
# the notice covers no control.
set -uo pipefail
. "$(dirname "$0")/lib/desktop.sh"
desktop_setup gates
page="$(desktop_page "$here/tests/desktop/gates-page.js")"
desktop_run gates "$page" 150 \
  page-ready dirty-document close-blocked-while-dirty exit-dialog-shown exit-dialog-cancelled save-and-quit-clicked
# Nothing dirty: the close request ends the program without a dialog (well inside the limit).
desktop_run gates-clean "$page" 90 page-ready
desktop_run script "$(desktop_page "$here/ui/e2e/popups-webkit-page.js")" 150 \
  page-ready update-notice-shown popups-carbon notice-carbon popups-riso notice-riso popups-sumi notice-sumi
desktop_finish
