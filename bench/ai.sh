#!/usr/bin/env bash
# Segmentation of a 12 MP image end to end with a convolutional stand-in model of realistic
# size, ours against OpenCV (resize + cv2.dnn), alternating; and the share of the time spent
# outside inference (pre- and post-processing).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$here/build/bench-ai"
mkdir -p "$work"
model="$work/stand_in.onnx"
[ -f "$model" ] || /usr/bin/python3 "$here/tests/fixtures/ai/make_models.py" --bench "$model" >/dev/null
w=4000 h=3000 runs=9 rounds=3

ours_total=() ours_inf=() peer_total=() peer_inf=()
for _ in $(seq $rounds); do
  read -r t i < <("$here/build/bin/bench_ai_segment" "$model" $w $h $runs 2>/dev/null)
  ours_total+=("$t") ours_inf+=("$i")
  read -r t i < <(/usr/bin/python3 "$here/bench/ai_segment_peer.py" "$model" $w $h $runs)
  peer_total+=("$t") peer_inf+=("$i")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
ot=$(median "${ours_total[@]}") oi=$(median "${ours_inf[@]}")
pt=$(median "${peer_total[@]}") pi=$(median "${peer_inf[@]}")
awk -v ot="$ot" -v oi="$oi" -v pt="$pt" -v pi="$pi" 'BEGIN {
  printf "ai_segment_12mp_ms %s %s %.2f\n", ot, pt, ot / pt
  os = (ot - oi) / ot * 100; ps = (pt - pi) / pt * 100; if (os < 0) os = 0; if (ps < 0) ps = 0
  printf "ai_segment_12mp_outside_inference_pct %.1f %.1f %.2f\n", os, ps, (ps > 0 ? os / ps : 0)
}'
