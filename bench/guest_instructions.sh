#!/bin/sh
# Guest instructions per pixel of whole conversions under qemu-user: with
# -singlestep every translation block is one instruction, and with "exec"
# logging (and no chaining of blocks) qemu logs one "Trace" line for each
# block it executes, so the lines count the instructions executed.  This is
# the figure set beside callgrind's for x86-64; like callgrind's it does not
# depend on the machine's load.
#
#   bench/guest_instructions.sh QEMU BUILD_DIR [HOST_BUILD_DIR]
#
# QEMU is qemu-aarch64 (or another qemu-user), BUILD_DIR a cross build made
# for it; make_raw comes from HOST_BUILD_DIR (default: build).
set -eu
qemu=$1
target=$(cd "$2" && pwd)
host=$(cd "${3:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$host/make_raw" c633-1024x768 noise "$work/c633.raw"
"$host/make_raw" c330-2304x1728 noise "$work/c330.raw"
# What each case must write, by the host's own build.
for option in "" -i; do
  for file in c633 c330; do
    (cd "$work" && "$host/raw2bmp" $option $file.raw "want$option-$file.bmp")
  done
done
# Names relative to the work folder: '/' would start an option.
cd "$work"
# count WANT.bmp [OPTION] INPUT: the instructions of one conversion, which
# must write exactly WANT.bmp.
count() {
  want=$1
  shift
  "$qemu" -singlestep -d exec,nochain -D /dev/stdout "$target/raw2bmp" "$@" out.bmp | grep -c '^Trace'
  cmp -s out.bmp "$want" || { echo "raw2bmp $* did not convert exactly" >&2; exit 1; }
}
printf '%-22s %14s %10s\n' case instructions per-pixel
for c in "c633.raw 786432" "-i c633.raw 786432" "c330.raw 3981312" "-i c330.raw 3981312"; do
  set -- $c
  if [ $# -eq 3 ]; then option=$1; file=$2; pixels=$3; else option=; file=$1; pixels=$2; fi
  n=$(count "want$option-${file%.raw}.bmp" $option "$file")
  printf '%-22s %14d %10s\n' "$option ${file%.raw}" "$n" "$(echo "scale=2; $n / $pixels" | bc)"
done
