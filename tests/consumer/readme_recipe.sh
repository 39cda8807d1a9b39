#!/usr/bin/env bash
# The README's install into a prefix of one's own (its Library section),
# run as written: the files app/app.c and app/CMakeLists.txt and the sh
# commands, each the block after its <!-- recipe: NAME --> line, in a copy
# of the source folder's layout (build/ the given build), with an empty
# home folder and none of the variables that would find the library set
# beforehand.  Every program the commands build must write what the build's
# raw2bmp -i writes, and each one linked to the shared library must load
# it from the prefix, through its own RPATH.
#   readme_recipe.sh BUILD_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

block() { "$source_dir/tests/support/readme_block.sh" "$source_dir/README.md" "$1"; }

mkdir -p "$work/source/app" "$work/home"
ln -s "$build" "$work/source/build"
for file in app/app.c app/CMakeLists.txt; do
  block "$file" >"$work/source/$file"
  test -s "$work/source/$file" || { echo "the README has no $file after <!-- recipe: $file -->"; exit 1; }
done
commands=$(block prefix)
test -n "$commands" || { echo "the README has no commands after <!-- recipe: prefix -->"; exit 1; }

# As a user runs them, one after the other, stopping at the first failure.
if ! (cd "$work/source" &&
  env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u LD_LIBRARY_PATH -u LD_RUN_PATH -u LIBRARY_PATH -u CPATH \
    -u C_INCLUDE_PATH -u CMAKE_PREFIX_PATH -u CC -u CFLAGS -u LDFLAGS HOME="$work/home" \
    bash -e -c "$commands") >"$work/log" 2>&1; then
  echo "the README's commands failed:"
  cat "$work/log"
  exit 1
fi

prefix=$work/home/raw2bmp
cd "$work/source"
"$build/raw2bmp" -i sample.raw want.bmp
for bmp in shared static cmake installed; do
  # (A failed command inside an && chain does not stop bash -e.)
  test -f $bmp.bmp || { echo "the README's commands wrote no $bmp.bmp:"; cat "$work/log"; exit 1; }
  cmp -s want.bmp $bmp.bmp || { echo "$bmp.bmp differs from raw2bmp -i's"; exit 1; }
done
for program in app/app-shared app/build/app "$prefix/bin/app"; do
  loaded=$(env -u LD_LIBRARY_PATH ldd "$program" | sed -n 's/^[[:space:]]*libraw2bmp\.so\.1 => \([^ ]*\) .*/\1/p')
  case $loaded in
    "$prefix"/*) ;;
    *) echo "$program loads libraw2bmp.so.1 from '${loaded:-nowhere}', not from $prefix"; exit 1 ;;
  esac
done
echo "the README's install into a prefix builds four programs that run as raw2bmp -i does"
