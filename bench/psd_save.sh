#!/usr/bin/env bash
# Saving five 4000 x 3000 layers as PSD: our writer alone and the dev host end to end (JSON
# request in, file out; the peer process reads the raw layer bytes) against ag-psd's writer;
# time and peak memory, alternating the runs. "devhost_http_binary": the same save over the dev
# host's HTTP transport with the layers in one binary frame, as the page sends them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
work="$(mktemp -d /tmp/orvelo-bench-psd-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"

node bench/psd_save_request.mjs "$work/request.jsonl" "$work/home/devhost.psd" "$work/layers.raw"

# Runs a command under /usr/bin/time; prints "<ms printed or wall ms> <peak MB>".
measure() {
  local printed
  printed="$(/usr/bin/time -f '%e %M' -o "$work/time" "$@")"
  read -r wall kb <"$work/time"
  local ms="${printed:-}"
  [ -n "$ms" ] || ms="$(awk -v w="$wall" 'BEGIN{printf "%.0f", w*1000}')"
  echo "$ms $((kb / 1024))"
}
best() { sort -n | head -1; }

: >"$work/ours_codec"; : >"$work/peer_codec"; : >"$work/ours_dh"; : >"$work/peer_dh"; : >"$work/ours_http"
for round in 1 2; do
  measure build/bin/bench_psd_save "$work/ours.psd" >>"$work/ours_codec"
  measure node bench/psd_save_peer.mjs "$work/peer.psd" >>"$work/peer_codec"
  { /usr/bin/time -f '%e %M' -o "$work/time" build/bin/orvelo-devhost --stdio --home "$work/home" --data-dir "$work/data" \
      <"$work/request.jsonl" >"$work/reply" 2>/dev/null; read -r wall kb <"$work/time";
    grep -q '"ok":"' "$work/reply" || { echo "psd_save through the dev host failed: $(cut -c1-300 "$work/reply")" >&2; exit 1; };
    awk -v w="$wall" -v k="$kb" 'BEGIN{printf "%.0f %d\n", w*1000, k/1024}'; } >>"$work/ours_dh"
  { /usr/bin/time -f '%e %M' -o "$work/time" node bench/psd_save_peer.mjs "$work/peer.psd" "$work/layers.raw" >/dev/null; read -r wall kb <"$work/time";
    awk -v w="$wall" -v k="$kb" 'BEGIN{printf "%.0f %d\n", w*1000, k/1024}'; } >>"$work/peer_dh"
  node bench/psd_save_http.mjs build/bin/orvelo-devhost "$work/home" "$work/data" "$work/layers.raw" "$work/home/http.psd" >>"$work/ours_http"
done

line() {  # name ours peer
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN{printf "%s %s %s %.2f\n", n, a, b, (b > 0 ? a / b : 0)}'
}
line psd_save_5x4000x3000_codec_ms "$(cut -d' ' -f1 "$work/ours_codec" | best)" "$(cut -d' ' -f1 "$work/peer_codec" | best)"
line psd_save_5x4000x3000_codec_peak_mb "$(cut -d' ' -f2 "$work/ours_codec" | best)" "$(cut -d' ' -f2 "$work/peer_codec" | best)"
line psd_save_5x4000x3000_devhost_process_ms "$(cut -d' ' -f1 "$work/ours_dh" | best)" "$(cut -d' ' -f1 "$work/peer_dh" | best)"
line psd_save_5x4000x3000_devhost_http_binary_ms "$(best <"$work/ours_http")" "$(cut -d' ' -f1 "$work/peer_dh" | best)"
line psd_save_5x4000x3000_devhost_process_peak_mb "$(cut -d' ' -f2 "$work/ours_dh" | best)" "$(cut -d' ' -f2 "$work/peer_dh" | best)"
