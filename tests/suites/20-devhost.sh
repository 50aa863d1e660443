#!/usr/bin/env bash
# Command-level tests through the dev host (node:test, no npm packages needed).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
exec node --test --test-concurrency=4 tests/devhost/
