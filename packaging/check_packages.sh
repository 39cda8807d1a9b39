#!/usr/bin/env bash
# The packages as a user gets them.  Builds the .debs in a Linux build
# (raw2bmp, libraw2bmp1, libraw2bmp-dev, and python3-raw2bmp where the
# build has the Python module, which the installed python3 must import and
# convert with) and the zip in the MinGW build, runs lintian on each .deb (any error or warning fails), and
# installs them all with dpkg.  Then converts a sample with the installed
# /usr/bin/raw2bmp, and a card holding it with /usr/bin/raw2bmp-card,
# reads both manual pages with man, builds a C program against the
# installed library with pkg-config and with find_package and runs it,
# removes the packages again, and converts the same sample with the zip's
# raw2bmp.exe, the card with its raw2bmp-card.exe, and with a program
# built against the zip's DLL, under Wine.  Every conversion must write
# exactly what the build's own program writes, and the card's picture
# must have its RAW's date.
# With PAGE (the browser page of a build under emcmake), the zip carries
# it as raw2bmp.html and the program's .deb as
# /usr/share/raw2bmp/raw2bmp.html, unchanged, with a menu entry of the
# desktop that is valid (desktop-file-validate, where installed) and opens
# that page in the browser; without it, neither has the page nor the entry.
#   check_packages.sh BUILD_DIR WINDOWS_BUILD_DIR [PAGE]
# Needs root (dpkg), lintian, man, unzip, cc, pkg-config, MinGW-w64's gcc
# and Wine.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
web_page=${3:+$(readlink -f "$3")}
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
(cd "$windows" && rm -f raw2bmp-*.zip && cpack -G ZIP >/dev/null)
packages=(raw2bmp libraw2bmp1 libraw2bmp-dev)
# The Python module's, where the build made its module.
compgen -G "$build/python3-raw2bmp_*.deb" >/dev/null && packages+=(python3-raw2bmp)
debs=()
for package in "${packages[@]}"; do
  debs+=("$(ls "$build/${package}"_*.deb)")
done
zip=$(ls "$windows"/raw2bmp-*-win64.zip)
for file in "${debs[@]}" "$zip"; do
  echo "$(basename "$file"): $(stat -c %s "$file") bytes"
done

for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [ -n "$status" ] && [ "$status" != not-installed ]; then
    echo "$package is installed already (or its configuration is kept); not touching it"
    exit 1
  fi
done
work=$(mktemp -d)
trap 'dpkg -P "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

echo "lintian:"
for deb in "${debs[@]}"; do
  lintian --fail-on error,warning --info --display-info --tag-display-limit 0 "$deb" ||
    { echo "lintian reports errors or warnings on $(basename "$deb")"; exit 1; }
done
# The program's override is installed by its package alone. Each listing is
# taken whole before grep reads it: grep -q stops at its first match, and
# under pipefail the writer it leaves behind dies of SIGPIPE and fails the
# check on a match.
contents=$(dpkg-deb -c "${debs[0]}") || { echo "dpkg-deb cannot list $(basename "${debs[0]}")"; exit 1; }
grep -q ' \./usr/share/lintian/overrides/raw2bmp$' <<<"$contents" ||
  { echo "the raw2bmp package lacks its lintian override"; exit 1; }
for file in usr/share/raw2bmp/raw2bmp.html usr/share/applications/raw2bmp.desktop; do
  if [ -n "$web_page" ]; then
    grep -q " \./$file\$" <<<"$contents" || { echo "the raw2bmp package lacks /$file"; exit 1; }
  elif grep -q " \./$file\$" <<<"$contents"; then
    echo "the raw2bmp package has /$file, without a page to carry"; exit 1
  fi
done

# The symbols file lists exactly the functions the library exports.
symbols() { dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./symbols | sed -n 's/^ \([a-z0-9_]*\)@Base .*/\1/p' | sort; }
exports() { mkdir -p "$work/unpacked" && dpkg-deb -x "${debs[1]}" "$work/unpacked"
            nm -D --defined-only "$(find "$work/unpacked" -name 'libraw2bmp.so.1.*')" | awk '{print $3}' | sort; }
if [ "$(symbols)" != "$(exports)" ]; then
  echo "the symbols file and the library's exports differ:"
  diff <(symbols) <(exports) || true
  exit 1
fi
rm -rf "$work/unpacked"

cd "$work"
"$build/make_raw" c633-1024x768 tiles sample.raw
"$build/raw2bmp" -i sample.raw want.bmp
# A card holding the sample in a folder with a space and a letter beyond
# ASCII, for raw2bmp-card.
mkdir -p "card/DCIM/101 Ä"
cp sample.raw "card/DCIM/101 Ä/YRGB0001.RAW"
touch -d '2019-07-14 10:31:00' "card/DCIM/101 Ä/YRGB0001.RAW"
# The card's one picture (its name's case is the program's), with the RAW's
# date.
card_picture() {
  local bmp
  bmp=$(find "$1/DCIM/101 Ä" -iname 'YRGB0001.bmp')
  [ -n "$bmp" ] || { echo "$2 wrote no BMP for the card's RAW file"; ls -lR "$1"; exit 1; }
  cmp want.bmp "$bmp"
  [ "$(stat -c %Y "$bmp")" = "$(stat -c %Y "card/DCIM/101 Ä/YRGB0001.RAW")" ] ||
    { echo "$2: the BMP lost its RAW's date"; exit 1; }
}

dpkg -i "${debs[@]}" >/dev/null
test "$(command -v raw2bmp)" = /usr/bin/raw2bmp
/usr/bin/raw2bmp -i sample.raw installed.bmp
cmp want.bmp installed.bmp
test "$(command -v raw2bmp-card)" = /usr/bin/raw2bmp-card
/usr/bin/raw2bmp-card -i -j 2 card installed-card >/dev/null
card_picture installed-card /usr/bin/raw2bmp-card
for page in raw2bmp:"Can't autodetect file NAME size." raw2bmp-card:"already there"; do
  name=${page%%:*}
  warnings=$(man --warnings "$name" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man --warnings $name: $warnings"; exit 1; }
  shown=$(MANWIDTH=100 man "$name" 2>/dev/null) || shown=
  grep -qF "${page#*:}" <<<"$shown" ||
    { echo "man $name does not show the manual page"; exit 1; }
done
for package in "${packages[@]}"; do
  test -f "/usr/share/doc/$package/copyright"
done
# Every file the installed README links to (its pictures, the licence, the
# documents for developers, the manual pages where man finds them) is
# installed where the link points; links to headings and to the web are
# not files.
links() { grep -o '](\([^)#:]*\))' "$1" | sed 's/^](//; s/)$//' | sort -u; }
deb_links=$(links /usr/share/doc/raw2bmp/README.md)
grep -q '\.png$' <<<"$deb_links" || { echo "the installed README shows no pictures"; exit 1; }
for link in $deb_links; do
  test -f "/usr/share/doc/raw2bmp/$link" || { echo "the .deb lacks $link, which its README links to"; exit 1; }
done
# The page, and its menu entry: valid, its command the package's own, which
# hands the installed page to the desktop's browser (xdg-open), or to the
# system's (sensible-browser) where the desktop has no xdg-open; each stood
# in for by a script that keeps what it was given.
if [ -n "$web_page" ]; then
  cmp "$web_page" /usr/share/raw2bmp/raw2bmp.html || { echo "the .deb's raw2bmp.html is not the page"; exit 1; }
  entry=/usr/share/applications/raw2bmp.desktop
  if command -v desktop-file-validate >/dev/null; then
    report=$(desktop-file-validate "$entry" 2>&1) && [ -z "$report" ] ||
      { echo "desktop-file-validate $entry: $report"; exit 1; }
  else
    echo "SKIPPED: desktop-file-validate is not installed (Debian: desktop-file-utils)"
  fi
  command=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$command" ] && dpkg -S "$command" >/dev/null ||
    { echo "the menu entry runs $command, which the package does not carry"; exit 1; }
  for opener in xdg-open sensible-browser; do
    mkdir "stand-in-$opener"
    printf '#!/bin/sh\necho "%s $*" >"%s/opened"\n' "$opener" "$work" >"stand-in-$opener/$opener"
    chmod +x "stand-in-$opener/$opener"
    # The stand-in alone on PATH: for the second, no xdg-open.
    rm -f opened
    PATH="$work/stand-in-$opener" "$command"
    [ "$(cat opened)" = "$opener /usr/share/raw2bmp/raw2bmp.html" ] ||
      { echo "the menu entry's command, given $opener, ran: $(cat opened 2>/dev/null)"; exit 1; }
  done
  rm -rf stand-in-* opened
  echo "the .deb's page is in /usr/share/raw2bmp, and its menu entry opens it"
fi
echo "the program's .deb installs, converts and documents itself"

# The Python module, from Debian's python3 and its numpy (and Pillow, where
# installed), converts as the command does and leaves no status number.
if [[ " ${packages[*]} " == *" python3-raw2bmp "* ]]; then
  (cd / && /usr/bin/python3 -I - "$work/sample.raw" "$work/want.bmp") <<'PYTHON'
import importlib.util, sys
import raw2bmp
assert raw2bmp.__file__ == "/usr/lib/python3/dist-packages/raw2bmp/__init__.py", raw2bmp.__file__
raw, want = (open(path, "rb").read() for path in sys.argv[1:3])
assert raw2bmp.to_bmp(raw, interpolate=True) == want, "to_bmp differs from the command's BMP"
assert raw2bmp.decode(raw, interpolate=True, pixel_format="BGR").tobytes() == want[54:-2]
if importlib.util.find_spec("PIL"):
    from PIL import Image
    raw2bmp.register_pillow(interpolate=True)
    with Image.open(sys.argv[1]) as image:
        assert image.format == "KODAK_RAW" and image.tobytes() == raw2bmp.decode(raw, interpolate=True).tobytes()
PYTHON
  echo "the Python module's .deb imports and converts as the command does"
fi

# The library as the system has it: ld.so's cache knows it (the ldconfig
# trigger ran), pkg-config and CMake find it with no paths given, and the
# programs built against it run with none.
grep -q 'libraw2bmp\.so\.1 ' <<<"$(ldconfig -p)" || { echo "ld.so's cache lacks libraw2bmp.so.1"; exit 1; }
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$source_dir/tests/consumer/convert.c" $(pkg-config --cflags --libs raw2bmp) \
  -o convert
./convert -i sample.raw memory.bmp stream.bmp >/dev/null
cmp want.bmp memory.bmp && cmp want.bmp stream.bmp
cmake -S "$source_dir/tests/consumer" -B consumer -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build consumer >/dev/null
for program in consumer/convert_shared consumer/convert_static; do
  "$program" -i sample.raw memory.bmp stream.bmp >/dev/null
  cmp want.bmp memory.bmp && cmp want.bmp stream.bmp
done
# A package of the program built here would depend on libraw2bmp1 of the
# version that brought the functions it calls.
mkdir debian
printf 'Source: convert\n\nPackage: convert\nArchitecture: any\n' >debian/control
depends=$(dpkg-shlibdeps -O convert 2>/dev/null)
grep -q 'libraw2bmp1 (>= 1\.2\.0)' <<<"$depends" || { echo "dpkg-shlibdeps gives $depends"; exit 1; }
rm -rf debian consumer convert memory.bmp stream.bmp
echo "the library's .debs build programs that run: pkg-config, find_package, $depends"

dpkg -P "${packages[@]}" >/dev/null
test ! -e /usr/bin/raw2bmp && test ! -e /usr/bin/raw2bmp-card && test ! -e /usr/include/raw2bmp.h
# The module's folder goes with its bytecode (which its prerm removes).
test ! -e /usr/lib/python3/dist-packages/raw2bmp || { echo "the module's folder outlives its package:"; ls -R /usr/lib/python3/dist-packages/raw2bmp; exit 1; }
if grep -q libraw2bmp <<<"$(ldconfig -p)"; then echo "ld.so's cache keeps libraw2bmp after its removal"; exit 1; fi
echo "the .debs go again"

# The licences of the codecs linked into raw2bmp-card.exe: a folder for
# each library the versions name, each file there named by the zip's
# README, and the sentence libjpeg-turbo's licence asks of the
# documentation.
zip_licences() {
  local folder=$1 source version file
  test -s "$folder/licenses/versions" || { echo "the zip lacks licenses/versions"; exit 1; }
  while read -r source version; do
    [ -n "$(ls -A "$folder/licenses/$source" 2>/dev/null)" ] || { echo "the zip lacks the licence of $source $version"; exit 1; }
    for file in "$folder/licenses/$source"/*; do
      grep -qF "licenses\\$source\\" "$folder/README-Windows.txt" && grep -qF "$(basename "$file")" "$folder/README-Windows.txt" ||
        { echo "README-Windows.txt does not name licenses\\$source\\$(basename "$file")"; exit 1; }
    done
  done <"$folder/licenses/versions"
  grep -qF "This software is based in part on the work of the Independent JPEG Group" "$folder/README-Windows.txt" ||
    { echo "README-Windows.txt lacks the Independent JPEG Group's sentence"; exit 1; }
}

unzip -q "$zip"
folder=$(ls -d raw2bmp-*-win64)
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine" "$folder/raw2bmp.exe" -i sample.raw windows.bmp
cmp want.bmp windows.bmp
# The card as Windows names it, on the drive Wine gives the root folder.
# Started from a script, the program must not wait for a key.
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
timeout 300 "$wine" "$folder/raw2bmp-card.exe" -i -j 2 "$(windows_path "$work/card")" "$(windows_path "$work/windows-card")" \
  >/dev/null || { echo "the zip's raw2bmp-card.exe failed or waited (status $?)"; exit 1; }
card_picture windows-card raw2bmp-card.exe
test -f "$folder/LICENSE" && test -f "$folder/README.md" && test -f "$folder/README-Windows.txt"
if [ -n "$web_page" ]; then
  test -f "$folder/raw2bmp.html" || { echo "the zip lacks raw2bmp.html, which both its READMEs point to"; exit 1; }
  cmp "$web_page" "$folder/raw2bmp.html" || { echo "the zip's raw2bmp.html is not the page"; exit 1; }
fi
for link in $(links "$folder/README.md"); do
  test -f "$folder/$link" || { echo "the zip lacks $link, which its README links to"; exit 1; }
done
zip_licences "$folder"
# The library: the DLL, its import library and .def file, the header; the
# .def file names the functions the DLL exports, and a C program built
# with MinGW-w64 against them converts as the command does.
for file in raw2bmp-1.dll libraw2bmp.dll.a raw2bmp.def raw2bmp.h; do
  test -f "$folder/library/$file" || { echo "the zip lacks library/$file"; exit 1; }
done
def_names=$(sed -n 's/^ *\(raw2bmp_[a-z0-9_]*\).*/\1/p' "$folder/library/raw2bmp.def" | sort)
[ "$def_names" = "$(symbols)" ] || { echo "raw2bmp.def names: $def_names"; exit 1; }
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Wpedantic -Werror -DRAW2BMP_SHARED -I "$folder/library" \
  "$source_dir/tests/consumer/convert.c" -L "$folder/library" -lraw2bmp -o convert.exe
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Wpedantic -Werror -DRAW2BMP_SHARED -I "$folder/library" \
  "$source_dir/tests/consumer/interface.c" -L "$folder/library" -lraw2bmp -o interface.exe
cp "$folder/library/raw2bmp-1.dll" .
"$wine" convert.exe -i sample.raw memory.bmp stream.bmp >/dev/null
# Every other call of the header, through the DLL.
"$wine" interface.exe sample.raw >interface.log || { cat interface.log; echo "interface.exe fails against the DLL"; exit 1; }
"$(dirname "$(readlink -f "$wine")")/wineserver" -k 2>/dev/null || true  # before its prefix goes
cmp want.bmp windows.bmp && cmp want.bmp memory.bmp && cmp want.bmp stream.bmp
echo "the zip's raw2bmp.exe, and programs built against its DLL, convert under Wine"
