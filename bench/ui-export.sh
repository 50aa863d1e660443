#!/usr/bin/env bash
# The batch export panel's 20 x 24-megapixel batch from Start to the summary in headless
# Chromium against the dev host, against the same job submitted straight to the native queue.
# One line: name, ours, peer, ratio (ours / peer), in ms.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
count="${UI_EXPORT_BENCH_COUNT:-20}"
work="$(mktemp -d /tmp/orvelo-bench-ui-export-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# One 6000 x 4000 photo-like JPEG (noise over smooth ramps), copied.
/usr/bin/python3 - "$work/p00.jpg" <<'PY'
import sys, numpy, cv2
h, w = 4000, 6000
rng = numpy.random.default_rng(1)
y, x = numpy.mgrid[0:h, 0:w].astype(numpy.float32)
base = numpy.stack([128 + 80 * numpy.sin(x / 700), 128 + 80 * numpy.sin(y / 500), 128 + 60 * numpy.sin((x + y) / 900)], axis=2)
img = numpy.clip(base + rng.normal(0, 12, (h, w, 3)), 0, 255).astype(numpy.uint8)
cv2.imwrite(sys.argv[1], img, [cv2.IMWRITE_JPEG_QUALITY, 92])
PY
for i in $(seq -w 1 $((count - 1))); do cp "$work/p00.jpg" "$work/p$i.jpg"; done
(cd "$here/ui" && node ../bench/ui-export.mjs "$work") | while read -r tag name ours peer; do
  [ "$tag" = BENCH ] || continue
  awk -v n="$name" -v o="$ours" -v p="$peer" 'BEGIN { printf "%s %s %s %.3f\n", n, o, p, (p > 0 ? o / p : 0) }'
done
