#!/usr/bin/env bash
# Brief libFuzzer runs of the JPEG ICC chunk scanner and the JPEG EXIF path (ASan + UBSan), seeded
# with real files. Without clang's libFuzzer, the plain replay builds run over the seeds instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${ORVELO_FUZZ_SECONDS:-20}"
work="$here/build/fuzz"
mkdir -p "$work"
seeds="$(mktemp -d)"
trap 'rm -rf "$seeds"' EXIT

goexif=/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif
mkdir -p "$seeds/exif" "$seeds/icc"
cp "$goexif"/samples/*.jpg "$goexif"/corrupt/*.jpg "$goexif"/sample1.jpg "$seeds/exif/"
convert -size 8x8 xc:gray -strip "$seeds/icc/plain.jpg"
for p in /usr/share/color/icc/colord/sRGB.icc /usr/share/color/icc/colord/AdobeRGB1998.icc; do
  cp "$seeds/icc/plain.jpg" "$seeds/icc/$(basename "$p").jpg"
  exiftool -q -overwrite_original "-ICC_Profile<=$p" "$seeds/icc/$(basename "$p").jpg"
done

if command -v clang++ >/dev/null && echo 'int main(){}' | clang++ -x c++ -fsanitize=fuzzer-no-link - -o /dev/null 2>/dev/null; then
  flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
         -I"$here/engine/include" -I"$here/engine/src" -I"$here/src")
  clang++ "${flags[@]}" "$here/tests/fuzz/icc_jpeg_chunks.cc" "$here/engine/src/icc.cpp" -llcms2 -o "$work/icc_jpeg_chunks"
  # shellcheck disable=SC2046
  clang++ "${flags[@]}" $(pkg-config --cflags exiv2 icu-uc libraw_r nlohmann_json 2>/dev/null || pkg-config --cflags exiv2 icu-uc libraw_r) \
    "$here/tests/fuzz/exif_jpeg.cc" "$here/src/commands/exif.cpp" "$here/src/core/exiv2_setup.cpp" "$here/src/core/answer.cpp" "$here/src/core/json_bytes.cpp" "$here/src/core/json_value.cpp" "$here/engine/src/raw.cpp" "$here/engine/src/exposure_text.cpp" \
    $(pkg-config --libs exiv2 icu-uc libraw_r) -ltbb -o "$work/exif_jpeg"
  for target in icc_jpeg_chunks exif_jpeg; do
    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    seed_dir="$seeds/exif"; [ "$target" = icc_jpeg_chunks ] && seed_dir="$seeds/icc"
    echo "fuzzing $target for ${seconds}s"
    "$work/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=0 \
      -artifact_prefix="$work/$target-" "$corpus" "$seed_dir" 2>"$work/$target.log" || { tail -n 40 "$work/$target.log"; exit 1; }
    grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$work/$target.log" | tail -n 1 || true
  done
else
  echo "clang with libFuzzer not found: replaying the seeds through the plain builds"
  "$here/build/bin/fuzz_icc_jpeg_chunks" "$seeds/icc"
  "$here/build/bin/fuzz_exif_jpeg" "$seeds/exif"
fi
