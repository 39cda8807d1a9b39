#!/usr/bin/env bash
# Two builds of raw2bmp timed against each other on the same files: for
# each command, rounds that alternate the two programs (hyperfine, warm page
# cache), and the median of the rounds' ratios, new / old.  A shared
# machine's load drifts; pairing each round keeps the drift out.
#
#   bench/compare_builds.sh OLD_RAW2BMP NEW_RAW2BMP MAKE_RAW [FOLDER]
#     FOLDER  where the files are made and written: any folder; "ext4" for
#             a 2 GiB ext4 image that the script makes and mounts (root
#             only); default a folder on tmpfs (/dev/shm)
#   ROUNDS=7 RUNS=21   rounds per command, runs per round
#   OUTPUT=fresh       remove the output before every run (default: it is
#                      there already, as when a card is converted again)
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_RAW2BMP NEW_RAW2BMP MAKE_RAW [FOLDER]"; exit 2; }
old=$(realpath "$1") new=$(realpath "$2") make_raw=$(realpath "$3")
place=${4:-/dev/shm}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian: hyperfine)"; exit 1; }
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
  work=$(mktemp -d "$place/raw2bmp-compare.XXXXXX")
fi
trap cleanup EXIT
cd "$work"
prepare=true
[ "${OUTPUT:-existing}" = fresh ] && prepare="rm -f out.bmp"
"$make_raw" c633-2848x2132 gradient c633.raw
"$make_raw" c330-2304x1728 gradient c330.raw
rounds=${ROUNDS:-7}
runs=${RUNS:-21}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median time of one command, in seconds.
timed() {
  hyperfine -N --style none --warmup 3 --runs "$runs" --prepare "$prepare" --export-json t.json "$1" >/dev/null 2>&1
  python3 -c 'import json; print(json.load(open("t.json"))["results"][0]["median"])'
}

echo "| command | new / old (median of $rounds rounds of $runs runs) | old ms | new ms |"
echo "|---|---|---|---|"
for args in "c633.raw out.bmp" "-i c633.raw out.bmp" "c330.raw out.bmp" "-i c330.raw out.bmp"; do
  : > ratios.txt
  : > olds.txt
  : > news.txt
  for _ in $(seq "$rounds"); do
    a=$(timed "$old $args")
    b=$(timed "$new $args")
    echo "$a" >> olds.txt
    echo "$b" >> news.txt
    awk -v a="$a" -v b="$b" 'BEGIN { print b / a }' >> ratios.txt
  done
  printf '| `raw2bmp %s` | %.3f | %.2f | %.2f |\n' "$args" "$(median < ratios.txt)" \
    "$(median < olds.txt | awk '{ print $1 * 1000 }')" "$(median < news.txt | awk '{ print $1 * 1000 }')"
done
