#!/usr/bin/env bash
# The packages as a user gets them.  Builds the .deb in a Linux build and
# the zip in the MinGW build, runs lintian on the .deb (any error fails),
# installs it with dpkg, converts a sample with the installed
# /usr/bin/raw2bmp, reads its manual page with man, removes the package
# again, and converts the same sample with the zip's raw2bmp.exe under Wine.
# Both conversions must write exactly what the build's own program writes.
#   check_packages.sh BUILD_DIR WINDOWS_BUILD_DIR
# Needs root (dpkg), lintian, man, unzip and Wine.
set -euo pipefail
build=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
(cd "$build" && rm -f raw2bmp_*.deb && cpack -G DEB >/dev/null)
(cd "$windows" && rm -f raw2bmp-*.zip && cpack -G ZIP >/dev/null)
deb=$(ls "$build"/raw2bmp_*.deb)
zip=$(ls "$windows"/raw2bmp-*-win64.zip)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$zip"): $(stat -c %s "$zip") bytes"

if dpkg -s raw2bmp >/dev/null 2>&1; then
  echo "raw2bmp is installed already; not touching it"
  exit 1
fi
work=$(mktemp -d)
trap 'dpkg -r raw2bmp >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

echo "lintian:"
lintian --info --display-info --tag-display-limit 0 "$deb" | tee "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then
  echo "lintian reports errors"
  exit 1
fi

cd "$work"
"$build/make_raw" c633-1024x768 tiles sample.raw
"$build/raw2bmp" -i sample.raw want.bmp

dpkg -i "$deb" >/dev/null
test "$(command -v raw2bmp)" = /usr/bin/raw2bmp
/usr/bin/raw2bmp -i sample.raw installed.bmp
cmp want.bmp installed.bmp
warnings=$(man --warnings raw2bmp 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man --warnings raw2bmp: $warnings"; exit 1; }
MANWIDTH=100 man raw2bmp 2>/dev/null | grep -q "Can't autodetect file NAME size." ||
  { echo "man raw2bmp does not show the manual page"; exit 1; }
test -f /usr/share/doc/raw2bmp/copyright
# Every file the installed README links to (its pictures, the licence) is
# installed beside it; links to its own headings and to the web are not
# files.
links() { grep -o '](\([^)#:]*\))' "$1" | sed 's/^](//; s/)$//' | sort -u; }
deb_links=$(links /usr/share/doc/raw2bmp/README.md)
grep -q '\.png$' <<<"$deb_links" || { echo "the installed README shows no pictures"; exit 1; }
for link in $deb_links; do
  test -f "/usr/share/doc/raw2bmp/$link" || { echo "the .deb lacks $link, which its README links to"; exit 1; }
done
dpkg -r raw2bmp >/dev/null
test ! -e /usr/bin/raw2bmp
echo "the .deb installs, converts, documents itself and goes again"

unzip -q "$zip"
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine" raw2bmp-*-win64/raw2bmp.exe -i sample.raw windows.bmp
"$(dirname "$(readlink -f "$wine")")/wineserver" -k 2>/dev/null || true  # before its prefix goes
cmp want.bmp windows.bmp
test -f raw2bmp-*-win64/LICENSE && test -f raw2bmp-*-win64/README.md
test -f raw2bmp-*-win64/README-Windows.txt && test -f raw2bmp-*-win64/convert-card.cmd
for link in $(links raw2bmp-*-win64/README.md); do
  test -f raw2bmp-*-win64/"$link" || { echo "the zip lacks $link, which its README links to"; exit 1; }
done
echo "the zip's raw2bmp.exe converts under Wine"
