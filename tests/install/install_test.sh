#!/usr/bin/env bash
# cmake --install puts the programs (raw2bmp, raw2bmp-card) and their
# manual pages where they belong, the installed programs run, and the pages
# render without warnings; the library, its header and its pkg-config and
# CMake files are there too, the pkg-config file naming this prefix; what
# only the Debian packages carry (their lintian overrides, the library
# packages' licence folders) is not.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/raw2bmp" && test -x "$prefix/bin/raw2bmp-card"
page_file=$(ls "$prefix"/share/man/man1/raw2bmp.1*)
card_page_file=$(ls "$prefix"/share/man/man1/raw2bmp-card.1*)
test -f "$page_file" && test -f "$card_page_file"
banner=$("$prefix/bin/raw2bmp" || true)
case "$banner" in
  "Kodak C633/C330 YRGBxxxx.RAW conversion utility. V1.1"*) ;;
  *) echo "installed raw2bmp printed: $banner"; exit 1 ;;
esac
# The installed raw2bmp-card converts a card as the build's raw2bmp does.
mkdir -p "$work/card/DCIM/100KODAK"
"$build/make_raw" c633-1024x768 tiles "$work/card/DCIM/100KODAK/YRGB0001.RAW"
(cd "$work" && "$build/raw2bmp" -i card/DCIM/100KODAK/YRGB0001.RAW want.bmp)
"$prefix/bin/raw2bmp-card" -i "$work/card" "$work/pictures" >/dev/null ||
  { echo "installed raw2bmp-card failed (status $?)"; exit 1; }
bmp=$(find "$work/pictures/DCIM/100KODAK" -iname YRGB0001.bmp)
[ -n "$bmp" ] && cmp "$work/want.bmp" "$bmp"
test -f "$prefix/include/raw2bmp.h"
pc=$(find "$prefix" -name raw2bmp.pc)
test -n "$pc" || { echo "no raw2bmp.pc under the prefix"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
grep -qx "prefix=$prefix" "$pc" || { echo "raw2bmp.pc names another prefix: $(grep '^prefix=' "$pc")"; exit 1; }
test -f "$libdir/libraw2bmp.a" && test -f "$libdir/cmake/raw2bmp/raw2bmpConfig.cmake"
real=$(cd "$libdir" && ls libraw2bmp.so.1.*)
test "$(readlink "$libdir/libraw2bmp.so.1")" = "$real" && test "$(readlink "$libdir/libraw2bmp.so")" = libraw2bmp.so.1
# The library packages' own licence folders and the packages' lintian
# overrides are for the packages alone.
test ! -e "$prefix/share/doc/libraw2bmp1" && test ! -e "$prefix/share/doc/libraw2bmp-dev"
test ! -e "$prefix/share/lintian" || { echo "installed lintian overrides: $(find "$prefix/share/lintian" -type f)"; exit 1; }
if ! command -v man >/dev/null; then
  echo "SKIPPED: man is not installed (Debian: man-db); the files are in place"
  exit 77
fi
for file in "$page_file" "$card_page_file"; do
  warnings=$(man --warnings -l "$file" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "man --warnings $(basename "$file"): $warnings"
    exit 1
  fi
done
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
card_page=$(MANWIDTH=200 man -l "$card_page_file" 2>/dev/null)
for text in SYNOPSIS OPTIONS DIAGNOSTICS "EXIT STATUS" EXAMPLES "raw2bmp-card [-f FORMAT] [-q N] [-i] [-j N] [-n]" \
            "N converted, K already there, M failed" \
            "the disk of TARGET is full: N converted, M not converted" macOS; do
  if ! grep -qF -- "$text" <<<"$card_page"; then
    echo "the manual page of raw2bmp-card lacks: $text"
    exit 1
  fi
done
echo "installed and documented"
