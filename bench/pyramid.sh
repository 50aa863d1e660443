#!/usr/bin/env bash
# Pyramid benchmarks, side by side with libvips. Each line: name, ours, peer, ratio (ours / peer;
# below 1 means ours is faster or smaller).
#   pyramid build of a 12000 x 8000 JPEG at tile size 512 against
#   `vips dzsave --tile-size 512 --overlap 0 --depth onetile` writing to /dev/shm, both on one thread
#   and on all cores (ours: the pool capped at one thread, or not). Whole processes are timed and
#   their peak memory read from /usr/bin/time -v; the decode is timed apart (rows streamed as the
#   build reads them) and compared with vips decoding the same file (`vips avg`); "levels_tiles" is
#   the build from decoded pixels in memory (for vips: dzsave minus its decode).
#   Tile answer latency p50 / p95 of get_tile_with_id_command (512-pixel tiles) through the dev host;
#   its peer column is the 20 ms aim, not a program.
#   ORVELO_BENCH_ROUNDS (default 3): runs per figure, alternating ours and vips; medians are printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
rounds="${ORVELO_BENCH_ROUNDS:-3}"
work=/dev/shm/orvelo-bench-pyramid
[ -d /dev/shm ] || work="${TMPDIR:-/tmp}/orvelo-bench-pyramid"
home="$work/home"
img="$home/photo-12000x8000.jpg"
mkdir -p "$home"

if [ ! -s "$img" ]; then
  # Smooth colour fields with fine grain: compresses and decodes like a photograph.
  for s in 1 2 3; do vips perlin "$work/p$s.v" 12000 8000 --cell-size $((256 * s)) --uchar --seed $s; done
  vips bandjoin "$work/p1.v $work/p2.v $work/p3.v" "$work/rgb.v"
  vips gaussnoise "$work/n.v" 12000 8000 --sigma 6 --mean 0
  vips add "$work/rgb.v" "$work/n.v" "$work/sum.v"
  vips cast "$work/sum.v" "$work/c.v" uchar
  vips copy "$work/c.v" "$img[Q=90]" --interpretation srgb
  rm -f "$work"/*.v
fi

# Runs a command under /usr/bin/time -v; sets wall_ms and rss_mb.
timed() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>/dev/null
  wall_ms=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.0f", s * 1000 }' "$work/time.txt")
  rss_mb=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
}
dzsave() { rm -rf "$work/dz" "$work/dz_files" "$work/dz.dzi"; timed env "$@" vips dzsave "$img" "$work/dz" --tile-size 512 --overlap 0 --depth onetile; }

declare -a o_wall o_rss o1_wall o1_rss o_dec o_build o1_build d1_wall d1_rss dn_wall dn_rss v1_dec vn_dec
for ((r = 0; r < rounds; r++)); do
  timed "$bin/bench_pyramid_build" "$img" 512 0; o_wall+=("$wall_ms"); o_rss+=("$rss_mb")
  dzsave VIPS_CONCURRENCY="$(nproc)"; dn_wall+=("$wall_ms"); dn_rss+=("$rss_mb")
  timed "$bin/bench_pyramid_build" "$img" 512 1; o1_wall+=("$wall_ms"); o1_rss+=("$rss_mb")
  dzsave VIPS_CONCURRENCY=1; d1_wall+=("$wall_ms"); d1_rss+=("$rss_mb")
  "$bin/bench_pyramid_build" "$img" 512 0 parts >"$work/out.txt"
  o_dec+=("$(awk '{ print $2 }' "$work/out.txt")"); o_build+=("$(awk '{ print $4 }' "$work/out.txt")")
  timed env VIPS_CONCURRENCY=1 vips avg "$img"; v1_dec+=("$wall_ms")
  "$bin/bench_pyramid_build" "$img" 512 1 parts >"$work/out.txt"
  o1_build+=("$(awk '{ print $4 }' "$work/out.txt")")
  timed env VIPS_CONCURRENCY="$(nproc)" vips avg "$img"; vn_dec+=("$wall_ms")
done
rm -rf "$work/dz" "$work/dz_files" "$work/dz.dzi"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
line() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%s %.1f %.1f %.2f\n", n, a, b, (b > 0 ? a / b : 0) }'; }

ow=$(median "${o_wall[@]}"); orss=$(median "${o_rss[@]}"); odec=$(median "${o_dec[@]}"); obuild=$(median "${o_build[@]}")
o1w=$(median "${o1_wall[@]}"); o1rss=$(median "${o1_rss[@]}"); o1build=$(median "${o1_build[@]}")
d1=$(median "${d1_wall[@]}"); dn=$(median "${dn_wall[@]}"); d1r=$(median "${d1_rss[@]}"); dnr=$(median "${dn_rss[@]}")
v1=$(median "${v1_dec[@]}"); vn=$(median "${vn_dec[@]}")
line pyramid_build_1thread_ms "$o1w" "$d1"
line pyramid_build_allcores_ms "$ow" "$dn"
line pyramid_decode_ms "$odec" "$v1"
line pyramid_levels_tiles_1thread_ms "$o1build" "$(awk -v a="$d1" -v b="$v1" 'BEGIN { print a - b }')"
line pyramid_levels_tiles_allcores_ms "$obuild" "$(awk -v a="$dn" -v b="$vn" 'BEGIN { print a - b }')"
line pyramid_peak_rss_1thread_mb "$o1rss" "$d1r"
line pyramid_peak_rss_allcores_mb "$orss" "$dnr"

read -r p50 p95 parse50 parse95 < <(node "$here/bench/pyramid_tile_latency.mjs" "$bin/orvelo-devhost" "$home" "$img" 300)
line pyramid_tile_p50_ms "$p50" 20
line pyramid_tile_p95_ms "$p95" 20
echo "# tile JSON.parse on the client side (not in the figures above): p50 $parse50 ms, p95 $parse95 ms" >&2

# The same tiles in the page: bench/tile_page.sh.
