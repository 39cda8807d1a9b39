#!/usr/bin/env bash
# A whole card: raw2bmp-card -j N against the I/O floor run the same way
# (card_floor: N threads in one process, each file read whole, its BMP's
# bytes written in 128 KiB writes, dated and renamed into place), against
# the floor run as processes (io_floor over every file, N at once, by
# xargs -P) and against a shell recipe that runs raw2bmp once per file by
# xargs -P N.  Each command starts from an empty target; hyperfine times
# them with a warm page cache.
#
#   bench/card.sh [BUILD_DIR [FOLDER]]
#     BUILD_DIR  the build (default: build), with the benchmarks
#     FOLDER     where the card and the targets are made (default: a new
#                folder in /dev/shm)
#   FILES=64 JOBS=8 RUNS=10
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
place=${2:-/dev/shm}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian: hyperfine)"; exit 1; }
for program in raw2bmp raw2bmp-card make_raw bench/io_floor bench/card_floor; do
  [ -x "$build/$program" ] || { echo "$build/$program is missing: build with -DRAW2BMP_BENCH=ON"; exit 1; }
done
files=${FILES:-64} jobs=${JOBS:-8} runs=${RUNS:-10}
work=$(mktemp -d "$place/raw2bmp-card-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p card/DCIM/100KODAK
# Three quarters C633 2848 x 2132, a quarter C330, as a mixed card.
for i in $(seq "$files"); do
  name=$(printf 'card/DCIM/100KODAK/YRGB%04d.RAW' "$i")
  if [ $((i % 4)) = 0 ]; then mode=c330-2304x1728; else mode=c633-2848x2132; fi
  [ -f "$mode.raw" ] || "$build/make_raw" "$mode" noise "$mode.raw" >/dev/null
  cp "$mode.raw" "$name"
done
c633_bmp=18215864 c330_bmp=11943992
floor="find card -name '*.RAW' -print0 | xargs -0 -n 1 -P $jobs sh -c 'b=\$(basename \"\$1\" .RAW); n=$c633_bmp; [ \$(stat -c %s \"\$1\") = 8239104 ] && n=$c330_bmp; exec \"$build/bench/io_floor\" \"\$1\" \"floor/\$b.bmp\" \$n' x"
recipe="find card -name '*.RAW' -print0 | xargs -0 -n 1 -P $jobs sh -c 'exec \"$build/raw2bmp\" \"\$1\" \"recipe/\$(basename \"\$1\" .RAW).bmp\"' x"
hyperfine --style basic --runs "$runs" --warmup 1 \
  --prepare 'rm -rf floor threads recipe tool; mkdir floor recipe' \
  -n "card_floor -j $jobs" "'$build/bench/card_floor' -j $jobs card threads" \
  -n "io_floor by xargs -P $jobs" "$floor" -n "raw2bmp-card -j $jobs" "'$build/raw2bmp-card' -j $jobs card tool" -n "xargs -P $jobs raw2bmp" "$recipe" |
  grep -E 'Benchmark|Time|±|faster'
