#!/usr/bin/env bash
# The embedded web UI in headless Chromium (Debian's), served by `orvelo-devhost --http 0`.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
[ -x "$here/build/bin/orvelo-devhost" ] || { echo "build/bin/orvelo-devhost is missing"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "/usr/bin/chromium is missing (scripts/setup installs it)"; exit 1; }
cd "$here/ui"
exec node --test --test-concurrency=1 e2e/
