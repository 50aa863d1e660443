# Shared launcher for the desktop suites (sourced, not a suite: scripts/test runs only
# tests/suites/*.sh). The real program runs under Xvfb with the smoke module
# (tests/desktop/smoke_module.c) loaded through GTK_MODULES; the module drives a page script,
# writes PASS/FAIL lines and DONE to a report, and closes the window.
#
#   desktop_setup NAME          checks the binaries, makes $work (removed on exit) with data/config
#   desktop_run PHASE JS LIMIT CHECK...
#                               one start of the program in phase PHASE with page script JS, ended
#                               after LIMIT seconds; fails unless it exits 0, the module reaches DONE,
#                               no FAIL line is written and every CHECK has its PASS line.
#                               Extra ORVELO_SMOKE_* variables go in front of the call; with
#                               ORVELO_FILM_DIR set the run is recorded there (tests/desktop/
#                               film.sh) on a white root window.
#   desktop_page FILE...        joins tests/desktop/page-prelude.js and FILEs into one page
#                               script in $work; prints its path
#   desktop_finish              prints the summary and exits with $status

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
# ORVELO_DESKTOP_BIN: another build of the program (a before-and-after benchmark).
bin="${ORVELO_DESKTOP_BIN:-$here/build/bin/orvelo}"
module="$here/build/liborvelo_smoke_module.so"
status=0

desktop_setup() {
  desktop_name="$1"
  local f
  for f in "$bin" "$module"; do
    [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
  done
  work="$(mktemp -d "/tmp/orvelo-$desktop_name-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/data" "$work/config"
}

# -noreset: a restart replaces the program's image, which closes the server's last client; a
# resetting server can refuse the new image's connection.
desktop_run() {
  local phase="$1" js="$2" limit="$3"
  shift 3
  local report="$work/report-$phase.txt" out="$work/out-$phase.txt" err="$work/err-$phase.txt"
  local start=$SECONDS server="-screen 0 1920x1080x24 -noreset" run=("$bin")
  if [ -n "${ORVELO_FILM_DIR:-}" ]; then
    server="$server -wr"
    run=("$here/tests/desktop/film.sh" "$bin")
  fi
  ORVELO_SMOKE_PHASE="$phase" ORVELO_SMOKE_REPORT="$report" ORVELO_SMOKE_DIR="$work" \
  ORVELO_SMOKE_JS="$js" GTK_MODULES="$module" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    timeout -k 5 "$limit" xvfb-run -a -s "$server" "${run[@]}" >"$out" 2>"$err"
  local rc=$?
  echo "-- $phase run: exit code $rc after $((SECONDS - start)) s"
  sed 's/^/   /' "$report" 2>/dev/null
  local failed=0 name
  [ "$rc" = 0 ] || { echo "FAIL $phase: the program exited with $rc (a clean close exits 0)"; failed=1; }
  grep -q '^DONE$' "$report" 2>/dev/null || { echo "FAIL $phase: the module did not finish"; failed=1; }
  grep -q '^FAIL' "$report" 2>/dev/null && failed=1
  for name in "$@"; do
    grep -qx "PASS $name" "$report" 2>/dev/null || { echo "FAIL $phase: no PASS for $name"; failed=1; }
  done
  if [ "$failed" = 1 ]; then
    echo "-- stdout"; tail -20 "$out"
    echo "-- stderr"; grep -v -e 'dconf-WARNING' -e '^$' "$err" | tail -40
    status=1
  fi
  return $failed
}

desktop_page() {
  local page="$work/page-$(basename "${@: -1}")"
  cat "$here/tests/desktop/page-prelude.js" "$@" >"$page" || { echo "FAIL cannot write $page"; exit 1; }
  echo "$page"
}

desktop_finish() {
  [ "$status" = 0 ] && echo "desktop $desktop_name: all checks passed"
  exit $status
}
