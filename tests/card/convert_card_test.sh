#!/usr/bin/env bash
# The README's recipes for a whole memory card, run as written (taken from
# the README itself, the manual checked to show the same commands) on a
# generated card: nested folders, names with spaces and letters beyond
# ASCII, a file of the wrong size and one that cannot be read.  Every good
# RAW must get a BMP identical to a conversion of that file alone, in the
# same folders below the pictures folder, with the RAW's modification time;
# the bad files must be named in the output; the run's status must be
# non-zero; and the card must be exactly as it was.
#   convert_card_test.sh RECIPE RAW2BMP MAKE_RAW
# RECIPE: xargs, parallel (GNU parallel with a progress bar), readonly (both
# on the card mounted read-only; root only), hosts (GNU parallel over ssh
# logins, BMPs brought back beside the RAW files), windows (convert-card.cmd
# under Wine: RAW2BMP is raw2bmp.exe, RAW2BMP_RUNNER Wine).
# Exits 77 (skipped) when the recipe's tools are not installed.
set -euo pipefail
recipe=$1
raw2bmp=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
make_raw=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: $tool)"
  done
}
case $recipe in
  parallel) need parallel ;;
  hosts) need parallel rsync ;;
  readonly) need parallel; [ "$(id -u)" = 0 ] || skip "mounting the card read-only needs root" ;;
  windows) [ -n "${RAW2BMP_RUNNER:-}" ] || skip "no Wine to run raw2bmp.exe under (RAW2BMP_RUNNER)" ;;
esac

# A recipe as the README shows it: the sh block after <!-- recipe: NAME -->.
readme_recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$source_dir/README.md"
}
# The manual shows the same commands (roff escapes undone).
manual_shows() {
  sed -n '/^\.EX$/,/^\.EE$/p' "$source_dir/doc/raw2bmp.1" | grep -v '^\.E[XE]$' |
    sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g' > "$work/manual.txt"
  printf '%s\n' "$1" > "$work/recipe.txt"
  if grep -vxFf "$work/manual.txt" "$work/recipe.txt" > "$work/missing.txt"; then
    echo "the manual does not show these lines of the README's $2 recipe:"
    cat "$work/missing.txt"
    exit 1
  fi
}

work=$(mktemp -d)
cleanup() {
  mountpoint -q "$work/ro" 2>/dev/null && umount "$work/ro"
  chmod -R u+rwX "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
card="$work/card"
mkdir -p "$card/DCIM/100KODAK" "$card/DCIM/101 Urlaub Ä" "$work/home" "$work/bin"
ln -s "$raw2bmp" "$work/bin/$(basename "$raw2bmp")"
export PATH="$work/bin:$PATH" HOME="$work/home"
"$make_raw" c633-1024x768 bars "$card/DCIM/100KODAK/YRGB0001.RAW"
"$make_raw" c330-2304x1728 gradient "$card/DCIM/100KODAK/YRGB0002.raw"
"$make_raw" c633-1600x1200 tiles "$card/DCIM/101 Urlaub Ä/Strand Tag 1.RAW"
"$make_raw" c633-1024x768 noise "$card/DCIM/101 Urlaub Ä/it's a -i file.RAW"
good=4
head -c 1000000 "$card/DCIM/100KODAK/YRGB0001.RAW" > "$card/DCIM/100KODAK/YRGB0003.RAW"  # cut short
bad=("YRGB0003.RAW")
# One that cannot be read (the hosts recipe cannot even send it; root reads
# every file, and Wine gives root no way to be refused one).
if [ "$recipe" != hosts ] && [ "$(id -u)" != 0 ]; then
  cp "$card/DCIM/100KODAK/YRGB0001.RAW" "$card/DCIM/100KODAK/YRGB0004.RAW"
  chmod 000 "$card/DCIM/100KODAK/YRGB0004.RAW"
  bad+=("YRGB0004.RAW")
elif [ "$recipe" != hosts ] && [ "$recipe" != windows ]; then
  ln -s YRGB9999.RAW "$card/DCIM/100KODAK/YRGB0004.RAW"  # a link to a file that is gone
  bad+=("YRGB0004.RAW")
fi
native=$(dirname "$make_raw")/raw2bmp  # writes the same bytes as every build
touch -d '2019-07-14 10:31:00' "$card/DCIM/100KODAK/YRGB0001.RAW"
touch -d '2020-02-29 23:59:58' "$card/DCIM/101 Urlaub Ä/Strand Tag 1.RAW"
card_sums() { (cd "$card" && find . -type f -readable -exec sha256sum {} + | sort; find . | sort; find . -type f -printf '%p %T@\n' | sort); }
card_sums > "$work/card.before"

# Where the BMP of a RAW file (a path below the card) is expected.
pictures=
bmp_of() { local raw=$1; echo "$pictures/${raw%.*}.bmp"; }
run_recipe() {
  local name=$1 at=$2 commands
  commands=$(readme_recipe "$name")
  [ -n "$commands" ] || { echo "the README has no $name recipe"; exit 1; }
  manual_shows "$commands" "$name"
  # The README's card folder is this test's; everything else as written.
  commands=${commands/cd \/media\/card/cd \"$at\"}
  (bash -c "$commands") > "$work/output.txt" 2> "$work/progress.txt"
}

# What every run must show: a non-zero status, the bad files named, an
# exact BMP with its RAW's date for every good one, and the card unchanged.
check_run() {
  local what=$1
  [ "$status" -ne 0 ] || { echo "$what: the failed conversions went unnoticed (status 0)"; cat "$work/output.txt"; exit 1; }
  for name in "${bad[@]}"; do
    grep -q "$name" "$work/output.txt" ||
      { echo "$what: the output does not name $name:"; cat "$work/output.txt" "$work/progress.txt"; exit 1; }
  done
  count=0
  while IFS= read -r -d '' raw; do
    case $raw in */YRGB0003.RAW | */YRGB0004.RAW) continue ;; esac
    bmp=$(bmp_of "$raw")
    test -f "$bmp" || { echo "$what: no BMP for $raw at $bmp"; cat "$work/output.txt"; exit 1; }
    # Names relative to the card ('/' starts an option).
    (cd "$card" && "$native" -i "$raw" ../home/expected.bmp)
    cmp -s "$bmp" "$work/home/expected.bmp" || { echo "$what: $bmp differs from a single conversion"; exit 1; }
    if [ "$recipe" != windows ] && [ "$recipe" != hosts ]; then
      [ "$(stat -c %Y "$bmp")" = "$(stat -c %Y "$card/$raw")" ] || { echo "$what: $bmp lost its RAW's date"; exit 1; }
    fi
    count=$((count + 1))
  done < <(cd "$card" && find . -iname '*.raw' -type f -print0)
  [ "$count" -eq "$good" ] || { echo "$what: expected $good conversions, checked $count"; exit 1; }
  if [ "$recipe" != hosts ]; then
    card_sums > "$work/card.after"
    cmp -s "$work/card.before" "$work/card.after" || { echo "$what: the card changed:"; diff "$work/card.before" "$work/card.after"; exit 1; }
  fi
  echo "$what: converted $count files, named ${#bad[@]} failures"
}

status=0
case $recipe in
  xargs | parallel)
    run_recipe "$recipe" "$card" || status=$?
    pictures="$HOME/Pictures/card-$(date +%F)" ;;
  readonly)
    mkdir "$work/ro"
    mount --bind "$card" "$work/ro"
    mount -o remount,bind,ro "$work/ro"
    touch "$work/ro/probe" 2>/dev/null && { echo "the read-only mount takes writes"; exit 1; }
    pictures="$HOME/Pictures/card-$(date +%F)"
    run_recipe xargs "$work/ro" || status=$?
    check_run "xargs on a read-only card"
    rm -rf "$HOME/Pictures"
    status=0
    run_recipe parallel "$work/ro" || status=$?
    recipe="parallel on a read-only card" ;;
  windows)
    cp "$source_dir/packaging/windows/convert-card.cmd" "$work/bin/"
    cp --remove-destination "$raw2bmp" "$work/bin/raw2bmp.exe"
    windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
    "$RAW2BMP_RUNNER" cmd /c "$(windows_path "$work/bin/convert-card.cmd")" "$(windows_path "$card")" \
      "$(windows_path "$work/pictures")" > "$work/output.txt" 2> "$work/progress.txt" || status=$?
    pictures="$work/pictures"
    grep -q "^$good converted, ${#bad[@]} failed" "$work/output.txt" ||
      { echo "convert-card.cmd did not count its conversions:"; cat "$work/output.txt"; exit 1; } ;;
  hosts)
    # The "remote" hosts: ssh's stand-in drops ssh's options and the host
    # name and runs the command, as a remote login shell would, in a folder
    # of its own, so that the files really travel (through rsync, as over a
    # network) and come back.  Both hosts share that login folder, as hosts
    # with one home folder on a file server do.  Like a real login it sets
    # SHELL from the account (parallel's worker on the far side runs the
    # job with $SHELL), whether or not the caller's environment has it.
    mkdir "$work/remote"
    cat > "$work/bin/ssh" <<'SSH'
#!/bin/sh
while [ $# -gt 0 ]; do
  case $1 in
    -l|-p|-o|-i|-S|-c|-F) shift 2 ;;
    -*) shift ;;
    *) shift; break ;;
  esac
done
[ "${1:-}" = "--" ] && shift
SHELL=$(getent passwd "$(id -u)" | cut -d: -f7)
# An account without a login shell (nologin, false) gets sh: the stand-in
# host lets in whoever runs the test.
grep -qxF -- "${SHELL:-none}" /etc/shells 2>/dev/null || SHELL=/bin/sh
export SHELL
cd "$REMOTE_HOME" && exec sh -c "$*"
SSH
    chmod +x "$work/bin/ssh"
    export REMOTE_HOME="$work/remote"
    # The recipe as the README shows it, with the stand-in's logins.
    (cd "$card" && find . -iname '*.raw' -print0 |
      RSYNC_OLD_ARGS=1 parallel -0 --ssh "$work/bin/ssh" --sshlogin 2/host1,2/host2 --wd 'raw2bmp-{= $_ = $$ =}-{#}' \
        --trc {.}.bmp raw2bmp -i {} {.}.bmp) > "$work/output.txt" 2> "$work/progress.txt" || status=$?
    pictures="$card"
    [ -z "$(find "$work/remote" -mindepth 1)" ] ||
      { echo "files or folders left on the remote hosts:"; find "$work/remote" -mindepth 1; exit 1; } ;;
  *) echo "no recipe $recipe"; exit 2 ;;
esac

check_run "$recipe"
