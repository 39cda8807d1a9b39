#!/usr/bin/env bash
# The README's and the manual's recipe for a whole memory card, run as
# written on generated files in folders and names with spaces: every RAW
# gets its BMP beside it, identical to a conversion of that file alone, and
# one broken file makes the whole run's exit status non-zero.
#   convert_card_test.sh RAW2BMP MAKE_RAW
set -euo pipefail
raw2bmp=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
make_raw=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
card=$(mktemp -d)
trap 'rm -rf "$card"' EXIT
mkdir -p "$card/bin" "$card/DCIM/100KODAK" "$card/DCIM/101 holiday pics"
ln -s "$raw2bmp" "$card/bin/raw2bmp"
export PATH="$card/bin:$PATH"
cd "$card"
"$make_raw" c633-1024x768 bars "DCIM/100KODAK/YRGB0001.RAW"
"$make_raw" c330-2304x1728 gradient "DCIM/100KODAK/YRGB0002.raw"
"$make_raw" c633-1600x1200 tiles "DCIM/101 holiday pics/beach day 1.RAW"
"$make_raw" c633-1024x768 noise "DCIM/101 holiday pics/it's a -i file.RAW"

# The recipe, exactly as documented.
find . -iname '*.raw' -print0 |
  xargs -0 -n 1 -P "$(nproc)" sh -c 'raw2bmp -i "$1" "${1%.*}.bmp"' sh

count=0
while IFS= read -r -d '' raw; do
  bmp="${raw%.*}.bmp"
  test -f "$bmp" || { echo "no BMP beside $raw"; exit 1; }
  # Names must be relative ('/' starts an option): convert from the card's root.
  raw2bmp -i "$raw" expected.bmp
  cmp -s "$bmp" expected.bmp || { echo "$bmp differs from a single conversion"; exit 1; }
  count=$((count + 1))
done < <(find . -iname '*.raw' -print0)
[ "$count" -eq 4 ] || { echo "expected 4 conversions, checked $count"; exit 1; }

# A file that is not a RAW picture: the run as a whole reports failure.
printf 'not a picture' > "DCIM/100KODAK/YRGB0003.RAW"
if find . -iname '*.raw' -print0 | xargs -0 -n 1 -P "$(nproc)" sh -c 'raw2bmp -i "$1" "${1%.*}.bmp"' sh >/dev/null; then
  echo "a failed conversion went unnoticed"
  exit 1
fi
echo "converted $count files"
