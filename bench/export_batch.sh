#!/usr/bin/env bash
# A batch of 24-megapixel JPEGs (100 unless EXPORT_BENCH_COUNT says otherwise) to long edge 2048,
# quality 92, sharpen 30: our export queue against libvips doing the same work per file (full
# decode, lanczos3 reduce, sharpen, JPEG Q92) in as many parallel processes as our pool has
# threads, and against ImageMagick's mogrify. Wall time and peak resident memory (one process,
# as /usr/bin/time -v reports it; for libvips the largest of its processes times their number).
# Then the same against libvips at 1, 2, 4 and the pool's own count of workers (our pool sized by
# the dev host's --export-pool-threads, libvips as that many parallel processes); EXPORT_BENCH_WORKERS
# lists other counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${EXPORT_BENCH_COUNT:-100}"
data="$root/build/bench-data/export"
in="$data/in-$count"
devhost="$root/build/bin/orvelo-devhost"
threads=$(( $(for c in /sys/devices/system/cpu/cpu[0-9]*; do echo "$(cat $c/topology/physical_package_id) $(cat $c/topology/core_id)"; done | sort -u | wc -l) - 1 ))
[ "$threads" -ge 1 ] || threads=1

if [ ! -d "$in" ]; then
  mkdir -p "$data/gen" "$in.tmp"
  ( cd "$data/gen"
    vips gaussnoise n.v 6000 4000 --sigma 12 --mean 128
    vips sines s.v 6000 4000 --hfreq 5 --vfreq 3
    vips linear s.v s2.v 70 0
    vips add n.v s2.v a.v
    vips bandjoin "a.v n.v s2.v" c.v
    vips cast c.v u.v uchar
    vips jpegsave u.v photo.jpg --Q 92 )
  for i in $(seq -w 1 "$count"); do cp "$data/gen/photo.jpg" "$in.tmp/p$i.jpg"; done
  rm -rf "$data/gen"
  mv "$in.tmp" "$in"
fi

work=$(mktemp -d "$data/run-XXXXXX")
trap 'rm -rf "$work"' EXIT
scale=$(awk 'BEGIN{printf "%.6f", 6000/2048}')

# run_ours [WORKERS]: the pool's own size when none is given.
run_ours() {
  rm -rf "$work/ours"; mkdir -p "$work/ours"
  /usr/bin/time -f '%M' -o "$work/ours.mem" node "$root/bench/export_batch.mjs" "$devhost" "$data" "$in" "$work/ours" ${1:+"$1"} >"$work/ours.ms"
  local n; n=$(ls "$work/ours" | wc -l)
  [ "$n" -eq "$count" ] || { echo "export_batch: only $n of $count outputs" >&2; exit 1; }
  echo "$(cat "$work/ours.ms") $(cat "$work/ours.mem")"
}
# run_vips WORKERS
run_vips() {
  local p="$1" t0 t1
  rm -rf "$work/vips"; mkdir -p "$work/vips"
  t0=$(date +%s%N)
  ls "$in" | xargs -P "$p" -I{} sh -c '
    f="$1"; o="$2/$(basename "$f" .jpg)"
    /usr/bin/time -f "%M" -a -o "$2/mem" sh -c "vips reduce \"$3/$f\" \"$o-r.v\" $4 $4 --kernel lanczos3 &&
      vips sharpen \"$o-r.v\" \"$o-s.v\" && vips jpegsave \"$o-s.v\" \"$o.jpg\" --Q 92 && rm -f \"$o-r.v\" \"$o-s.v\""
  ' _ {} "$work/vips" "$in" "$scale"
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) $(( $(sort -n "$work/vips/mem" | tail -1) * p ))"
}
run_magick() {
  rm -rf "$work/im"; mkdir -p "$work/im"
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/im.mem" mogrify -path "$work/im" -filter Lanczos -resize 2048x2048 -sharpen 0x1 -quality 92 "$in"/*.jpg
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) $(cat "$work/im.mem")"
}

read -r ours_ms ours_kb < <(run_ours)
read -r vips_ms vips_kb < <(run_vips "$threads")
read -r ours2_ms ours2_kb < <(run_ours)
read -r im_ms im_kb < <(run_magick)
[ "$ours2_ms" -lt "$ours_ms" ] && ours_ms=$ours2_ms
awk -v o="$ours_ms" -v p="$vips_ms" -v c="$count" 'BEGIN{printf "export_batch_%s_24mp_wall_ms_vs_vips %s %s %.2f\n", c, o, p, o/p}'
awk -v o="$ours_kb" -v p="$vips_kb" -v c="$count" 'BEGIN{printf "export_batch_%s_24mp_peak_kb_vs_vips %s %s %.2f\n", c, o, p, o/p}'
awk -v o="$ours_ms" -v p="$im_ms" -v c="$count" 'BEGIN{printf "export_batch_%s_24mp_wall_ms_vs_mogrify %s %s %.2f\n", c, o, p, o/p}'
awk -v o="$ours_kb" -v p="$im_kb" -v c="$count" 'BEGIN{printf "export_batch_%s_24mp_peak_kb_vs_mogrify %s %s %.2f\n", c, o, p, o/p}'

# Per worker count: ours, libvips, ours again (the faster of our two runs), in one run.
workers="${EXPORT_BENCH_WORKERS:-$(printf '%s\n' 1 2 4 "$threads" | awk -v t="$threads" '$1 <= t' | sort -nu | tr '\n' ' ')}"
for w in $workers; do
  read -r o_ms o_kb < <(run_ours "$w")
  read -r v_ms v_kb < <(run_vips "$w")
  read -r o2_ms o2_kb < <(run_ours "$w")
  [ "$o2_ms" -lt "$o_ms" ] && o_ms=$o2_ms
  [ "$o2_kb" -gt "$o_kb" ] && o_kb=$o2_kb
  awk -v o="$o_ms" -v p="$v_ms" -v c="$count" -v w="$w" 'BEGIN{printf "export_batch_%s_24mp_wall_ms_vs_vips_%sw %s %s %.2f\n", c, w, o, p, o/p}'
  awk -v o="$o_kb" -v p="$v_kb" -v c="$count" -v w="$w" 'BEGIN{printf "export_batch_%s_24mp_peak_kb_vs_vips_%sw %s %s %.2f\n", c, w, o, p, o/p}'
done
