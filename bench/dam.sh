#!/usr/bin/env bash
# Photo library: listing 5000 photos with sidecars and an EXIF search over 2000 real-camera JPEGs,
# against exiftool (-r -json -fast2) and exiv2 (-pt) over the same files. Best of two, alternating (exiftool alone takes over a minute a pass).
# Prints "name ours peer ratio" (ratio = ours / peer, below 1 is better).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin/bench_dam"
samples=/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples
work="$(mktemp -d /tmp/orvelo-bench-dam-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Readable copies of the samples (they end after their EXIF segment), cycled into the folders.
python3 - "$samples" "$work" <<'PY'
import os, struct, sys
src, work = sys.argv[1], sys.argv[2]
base = []
for n in sorted(os.listdir(src)):
    if not n.endswith('.jpg'): continue
    b = open(os.path.join(src, n), 'rb').read(); end = 2
    while end + 4 <= len(b) and b[end] == 0xFF and b[end + 1] != 0xDA:
        nxt = end + 2 + struct.unpack('>H', b[end + 2:end + 4])[0]
        if b[end + 1] == 0xE1 and b[end + 4:end + 10] == b'Exif\0\0': end = nxt; break
        end = nxt
    base.append(b[:min(end, len(b))] + b'\xFF\xD9')
def fill(folder, count, sidecars):
    for i in range(count):
        sub = os.path.join(work, folder, 'd%02d' % (i % 20))
        os.makedirs(sub, exist_ok=True)
        p = os.path.join(sub, 'IMG_%05d.JPG' % i)
        open(p, 'wb').write(base[i % len(base)])
        if sidecars:
            open(p + '.qsmeta.json', 'w').write('{\n  "rating": %d,\n  "tags": [\n    "t%d"\n  ],\n  "colorLabel": null,\n'
                                                '  "flag": "pick",\n  "updatedAt": 1700000000000\n}' % (i % 6, i % 50))
fill('list', 5000, True)
fill('search', 2000, False)
PY

best() { sort -g | head -1; }
time_ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }

for op in list search; do
  dir="$work/$op"; n=$(find "$dir" -name '*.JPG' | wc -l)
  ours=(); tool=(); ex2=()
  for i in 1 2; do
    read -r t _ < <("$bin" "$op" "$dir"); ours+=("$t")
    tool+=("$(time_ms exiftool -r -json -fast2 "$dir")")
    ex2+=("$(time_ms sh -c "find '$dir' -name '*.JPG' -print0 | xargs -0 exiv2 -pt")")
  done
  o=$(printf '%s\n' "${ours[@]}" | best); t=$(printf '%s\n' "${tool[@]}" | best); x=$(printf '%s\n' "${ex2[@]}" | best)
  awk -v n="dam_${op}_${n}_vs_exiftool_ms" -v o="$o" -v p="$t" 'BEGIN{printf "%s %s %s %.2f\n", n, o, p, o/p}'
  awk -v n="dam_${op}_${n}_vs_exiv2_ms" -v o="$o" -v p="$x" 'BEGIN{printf "%s %s %s %.2f\n", n, o, p, o/p}'
done
