#!/usr/bin/env bash
# Whole-process table: raw2bmp against the I/O floor (a program that only
# reads the same input and writes as many bytes, in aligned 128 KiB calls),
# and against ffmpeg and ImageMagick where they are installed, timed by
# hyperfine with a warm page cache.
#
#   bench/whole_process.sh [BUILD_DIR [FOLDER]]
#     BUILD_DIR  the build (default: build)
#     FOLDER     where the files are made and written: any folder (a disk,
#                an SD card); "ext4" for a 2 GiB ext4 image that the script
#                makes and mounts (root only); default a folder on tmpfs
#                (/dev/shm)
#   ROUNDS=7 RUNS=30   rounds per command, runs per round
#   OUTPUT=fresh       remove the output before every run (default: it is
#                      there already, as when a card is converted again)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
place=${2:-/dev/shm}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian: hyperfine)"; exit 1; }
for program in raw2bmp make_raw bench/io_floor; do
  [ -x "$build/$program" ] || { echo "$build/$program is missing: build the benchmarks first (cmake -S . -B build -DRAW2BMP_BENCH=ON && cmake --build build)"; exit 1; }
done
mounted=
cleanup() {
  cd /
  if [ -n "$mounted" ]; then umount "$mounted/mnt"; rm -rf "$mounted"; else rm -rf "$work"; fi
}
if [ "$place" = ext4 ]; then
  [ "$(id -u)" = 0 ] || { echo "mounting an ext4 image needs root; or name an ext4 folder"; exit 1; }
  mounted=$(mktemp -d)
  truncate -s 2G "$mounted/ext4.img"
  mkfs.ext4 -q "$mounted/ext4.img"
  mkdir "$mounted/mnt"
  mount -o loop "$mounted/ext4.img" "$mounted/mnt"
  work="$mounted/mnt"
else
  work=$(mktemp -d "$place/raw2bmp-bench.XXXXXX")
fi
trap cleanup EXIT
cd "$work"
prepare=true
[ "${OUTPUT:-existing}" = fresh ] && prepare="rm -f out.bmp floor.bmp"

"$build/make_raw" c633-2848x2132 gradient c633.raw
"$build/make_raw" c330-2304x1728 gradient c330.raw
c633_bmp=18215864
c330_bmp=11943992

# Each raw2bmp command is timed in rounds alternating with the floor of its
# input, and the ratio is the median of the rounds' ratios: a shared
# machine's load drifts, and this keeps the drift out of the comparison.
rounds=${ROUNDS:-7}
runs=${RUNS:-30}
cases=(
  "c633.raw $c633_bmp c633.raw out.bmp"
  "c633.raw $c633_bmp -i c633.raw out.bmp"
  "c330.raw $c330_bmp c330.raw out.bmp"
  "c330.raw $c330_bmp -i c330.raw out.bmp"
)
: > rounds.txt
for case in "${cases[@]}"; do
  read -r input bytes args <<<"$case"
  for ((round = 0; round < rounds; round++)); do
    hyperfine -N --warmup 5 --runs "$runs" --prepare "$prepare" --export-json round.json \
      "$build/bench/io_floor $input floor.bmp $bytes" "$build/raw2bmp $args" >/dev/null 2>&1
    python3 -c '
import json, sys
r = json.load(open("round.json"))["results"]
print(sys.argv[1], r[0]["median"] * 1000, r[1]["median"] * 1000)' "raw2bmp $args" >> rounds.txt
  done
done

others=()
if command -v ffmpeg >/dev/null; then
  # The C330 layout is YUYV with 160 padding bytes a row: 2384 pixels, cropped.
  others+=("ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuyv422 -s 2384x1728 -i c330.raw -vf crop=2304:1728:0:0 -pix_fmt bgr24 ff.bmp")
fi
if command -v convert >/dev/null && grep -q "Version: ImageMagick" <<<"$(convert -version 2>/dev/null)"; then
  # ImageMagick cannot read the line-interleaved C633 layout: rearrange the
  # frame into planar 4:2:0 first (not timed).
  python3 - <<'PY'
w, h = 2848, 2132
raw = open("c633.raw", "rb").read()
y, u, v = bytearray(), bytearray(), bytearray()
for k in range(h // 2):
    block = raw[k * 3 * w:(k + 1) * 3 * w]
    y += block[:w] + block[2 * w:]
    u += block[w:2 * w:2]
    v += block[w + 1:2 * w:2]
open("c633.yuv", "wb").write(y + u + v)
PY
  others+=("convert -size 2848x2132 -depth 8 -sampling-factor 4:2:0 -colorspace YCbCr yuv:c633.yuv -colorspace sRGB im.bmp")
fi
floors=("$build/bench/io_floor c633.raw floor.bmp $c633_bmp" "$build/bench/io_floor c330.raw floor.bmp $c330_bmp")
hyperfine -N --warmup 3 --runs 20 --export-json others.json "${floors[@]}" "${others[@]}" >/dev/null 2>&1

python3 - "$build" <<'PY'
import json, statistics, sys
build = sys.argv[1]
rounds = {}
for line in open("rounds.txt"):
    name, floor, ours = line.rsplit(" ", 2)
    rounds.setdefault(name, []).append((float(floor), float(ours)))
print("| command | median ms | I/O floor ms | × I/O floor (median of rounds) |")
print("|---|---|---|---|")
for name, pairs in rounds.items():
    ratio = statistics.median(o / f for f, o in pairs)
    print(f"| `{name}` | {statistics.median(o for _, o in pairs):.1f} | {statistics.median(f for f, _ in pairs):.1f} | {ratio:.2f} |")
results = json.load(open("others.json"))["results"]
floor = {"c633": results[0]["median"], "c330": results[1]["median"]}
for r in results[2:]:
    cmd = r["command"]
    source = "c633" if "c633" in cmd else "c330"
    print(f"| `{cmd}` | {r['median'] * 1000:.1f} | {floor[source] * 1000:.1f} | {r['median'] / floor[source]:.2f} |")
PY
