#!/usr/bin/env bash
# Whole-process table: raw2bmp against the I/O floor (a program that only
# reads the same input and writes as many bytes), and against ffmpeg and
# ImageMagick where they are installed, timed by hyperfine with a warm page
# cache and input and output on tmpfs.
#
#   bench/whole_process.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian: hyperfine)"; exit 1; }
work=$(mktemp -d /dev/shm/raw2bmp-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/make_raw" c633-2848x2132 gradient c633.raw
"$build/make_raw" c330-2304x1728 gradient c330.raw
c633_bmp=18215864
c330_bmp=11943992

commands=(
  "$build/bench/io_floor c633.raw floor.bmp $c633_bmp"
  "$build/raw2bmp c633.raw out.bmp"
  "$build/raw2bmp -i c633.raw out.bmp"
  "$build/bench/io_floor c330.raw floor.bmp $c330_bmp"
  "$build/raw2bmp c330.raw out.bmp"
  "$build/raw2bmp -i c330.raw out.bmp"
)
if command -v ffmpeg >/dev/null; then
  # The C330 layout is YUYV with 160 padding bytes a row: 2384 pixels, cropped.
  commands+=("ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuyv422 -s 2384x1728 -i c330.raw -vf crop=2304:1728:0:0 -pix_fmt bgr24 ff.bmp")
fi
if command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick; then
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
  commands+=("convert -size 2848x2132 -depth 8 -sampling-factor 4:2:0 -colorspace YCbCr yuv:c633.yuv -colorspace sRGB im.bmp")
fi

hyperfine -N --warmup 10 --runs "${RUNS:-100}" --export-json times.json "${commands[@]}" >/dev/null
python3 - "$build" <<'PY'
import json, sys
build = sys.argv[1]
results = json.load(open("times.json"))["results"]
floor = {}
rows = []
for r in results:
    cmd = r["command"].replace(build + "/", "")
    mean = r["median"] * 1000  # the median resists the outliers of a shared machine
    if cmd.startswith("bench/io_floor"):
        floor[cmd.split()[1]] = mean
    source = "c633.raw" if ("c633" in cmd) else "c330.raw"
    rows.append((cmd, mean, r["stddev"] * 1000, source))
print("| command | median ms | σ ms | × I/O floor |")
print("|---|---|---|---|")
for cmd, mean, sd, source in rows:
    print(f"| `{cmd}` | {mean:.1f} | {sd:.1f} | {mean / floor[source]:.2f} |")
PY
