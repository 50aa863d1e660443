#!/usr/bin/env bash
# The develop renderer's trimmed programs against the one with every step compiled in, in the
# real desktop program (WebKitGTK under Xvfb, software GL): the smoke module's "script" phase runs
# ui/e2e/renderer-programs-webkit-page.js in the page.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/build/bin/orvelo"
module="$here/build/liborvelo_smoke_module.so"
for f in "$bin" "$module"; do
  [ -e "$f" ] || { echo "missing $f (GTK 3 / WebKitGTK 4.1 not found at configure time?)"; exit 1; }
done
work="$(mktemp -d /tmp/orvelo-programs-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"

ORVELO_SMOKE_PHASE=script ORVELO_SMOKE_REPORT="$work/report.txt" ORVELO_SMOKE_DIR="$work" \
ORVELO_SMOKE_JS="$here/ui/e2e/renderer-programs-webkit-page.js" GTK_MODULES="$module" \
XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  timeout -k 5 150 xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" >"$work/out.txt" 2>"$work/err.txt"
rc=$?
cat "$work/report.txt" 2>/dev/null | sed 's/^/   /'
status=0
[ "$rc" = 0 ] || { echo "FAIL the program exited with $rc"; status=1; }
grep -q '^DONE$' "$work/report.txt" 2>/dev/null || { echo "FAIL the module did not finish"; status=1; }
grep -q '^FAIL' "$work/report.txt" 2>/dev/null && status=1
for name in page-ready program-defaults program-every-hsl-band program-every-step; do
  grep -qx "PASS $name" "$work/report.txt" 2>/dev/null || { echo "FAIL no PASS for $name"; status=1; }
done
if [ "$status" != 0 ]; then
  echo "-- stdout"; tail -20 "$work/out.txt"
  echo "-- stderr"; tail -40 "$work/err.txt"
else
  echo "desktop renderer programs: all checks passed"
fi
exit $status
