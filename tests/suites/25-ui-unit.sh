#!/usr/bin/env bash
# Unit tests of the web UI (vitest), beside the modules they test in ui/src/.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here/ui"
exec npx --no-install vitest run
