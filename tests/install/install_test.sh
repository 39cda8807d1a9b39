#!/usr/bin/env bash
# cmake --install puts the program and its manual page where they belong,
# the installed program runs, and the page renders without warnings; the
# library, its header and its pkg-config and CMake files are there too, the
# pkg-config file naming this prefix.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/raw2bmp"
page_file=$(ls "$prefix"/share/man/man1/raw2bmp.1*)
test -f "$page_file"
banner=$("$prefix/bin/raw2bmp" || true)
case "$banner" in
  "Kodak C633/C330 YRGBxxxx.RAW conversion utility. V1.1"*) ;;
  *) echo "installed raw2bmp printed: $banner"; exit 1 ;;
esac
test -f "$prefix/include/raw2bmp.h"
pc=$(find "$prefix" -name raw2bmp.pc)
test -n "$pc" || { echo "no raw2bmp.pc under the prefix"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
grep -qx "prefix=$prefix" "$pc" || { echo "raw2bmp.pc names another prefix: $(grep '^prefix=' "$pc")"; exit 1; }
test -f "$libdir/libraw2bmp.a" && test -f "$libdir/cmake/raw2bmp/raw2bmpConfig.cmake"
real=$(cd "$libdir" && ls libraw2bmp.so.1.*)
test "$(readlink "$libdir/libraw2bmp.so.1")" = "$real" && test "$(readlink "$libdir/libraw2bmp.so")" = libraw2bmp.so.1
# The library packages' own licence folders are for the packages alone.
test ! -e "$prefix/share/doc/libraw2bmp1" && test ! -e "$prefix/share/doc/libraw2bmp-dev"
if ! command -v man >/dev/null; then
  echo "SKIPPED: man is not installed (Debian: man-db); the files are in place"
  exit 77
fi
warnings=$(man --warnings -l "$page_file" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man --warnings: $warnings"
  exit 1
fi
# Every message and the sections a user looks for are in the page.
page=$(MANWIDTH=200 man -l "$page_file" 2>/dev/null)
for text in SYNOPSIS OPTIONS "SUPPORTED MODES" DIAGNOSTICS "EXIT STATUS" EXAMPLES "absolute path" \
            "No input or output filename given." "Can't open" "Can't autodetect file NAME size." \
            "Can't autodetect file NAME type." "Can't create NAME: it is the input file." "Can't create NAME" \
            "Can't create NAME: it holds the same bytes as the input." \
            "Can't create NAME: it starts with the input's bytes, and may be the input file." \
            "Can't create NAME: it is in use by another program." \
            "NAME read error" "NAME write error" 9107904 8099712 5971968 2880000 1179648 8239104; do
  if ! grep -qF -- "$text" <<<"$page"; then
    echo "the manual page lacks: $text"
    exit 1
  fi
done
echo "installed and documented"
