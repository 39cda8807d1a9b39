#!/usr/bin/env bash
# The README's and the manual's recipes for a whole memory card, run as
# written on generated files in folders and names with spaces: every RAW
# gets its BMP beside it, identical to a conversion of that file alone, and
# one broken file makes the whole run's exit status non-zero.
#   convert_card_test.sh RECIPE RAW2BMP MAKE_RAW
# RECIPE: xargs (all cores), bar (GNU parallel with a progress bar) or
# hosts (GNU parallel over ssh logins, files sent and BMPs returned).
# Exits 77 (skipped) when the recipe's tools are not installed.
set -euo pipefail
recipe=$1
raw2bmp=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
make_raw=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (Debian: $tool)"; exit 77; }
  done
}
card=$(mktemp -d)
trap 'rm -rf "$card"' EXIT
mkdir -p "$card/bin" "$card/DCIM/100KODAK" "$card/DCIM/101 holiday pics" "$card/remote"
ln -s "$raw2bmp" "$card/bin/raw2bmp"
export PATH="$card/bin:$PATH"
cd "$card"
"$make_raw" c633-1024x768 bars "DCIM/100KODAK/YRGB0001.RAW"
"$make_raw" c330-2304x1728 gradient "DCIM/100KODAK/YRGB0002.raw"
"$make_raw" c633-1600x1200 tiles "DCIM/101 holiday pics/beach day 1.RAW"
"$make_raw" c633-1024x768 noise "DCIM/101 holiday pics/it's a -i file.RAW"

# The "remote" hosts of the hosts recipe: ssh's stand-in drops ssh's
# options and the host name and runs the command, as a remote login shell
# would, in a folder of its own, so that the files really travel (through
# rsync, as over a network) and come back. Both hosts share that login
# folder, as hosts with one home folder on a file server do. Like a real
# login it sets SHELL from the account (parallel's worker on the far side
# runs the job with $SHELL), whether or not the caller's environment has it.
cat > bin/ssh <<'SSH'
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
chmod +x bin/ssh
export REMOTE_HOME="$card/remote"

# Each recipe exactly as documented (the hosts one with the stand-in's
# login in place of real hosts).
convert() {
  case $recipe in
    xargs)
      find . -iname '*.raw' -print0 |
        xargs -0 -n 1 -P "$(nproc)" sh -c 'raw2bmp -i "$1" "${1%.*}.bmp"' sh ;;
    bar)
      find . -iname '*.raw' -print0 | parallel -0 --bar raw2bmp -i {} {.}.bmp ;;
    hosts)
      find . -iname '*.raw' -print0 |
        RSYNC_OLD_ARGS=1 parallel -0 --ssh "$card/bin/ssh" --sshlogin 2/host1,2/host2 --wd 'raw2bmp-{= $_ = $$ =}-{#}' --trc {.}.bmp raw2bmp -i {} {.}.bmp ;;
  esac
}
case $recipe in
  bar) need parallel ;;
  hosts) need parallel rsync ;;
esac

convert 2>progress.txt || { cat progress.txt; false; }
if [ "$recipe" = bar ]; then
  grep -q '100%' progress.txt || { echo "no progress bar reached 100%:"; cat progress.txt; exit 1; }
fi

count=0
while IFS= read -r -d '' raw; do
  bmp="${raw%.*}.bmp"
  test -f "$bmp" || { echo "no BMP beside $raw"; exit 1; }
  # Names must be relative ('/' starts an option): convert from the card's root.
  raw2bmp -i "$raw" expected.bmp
  cmp -s "$bmp" expected.bmp || { echo "$bmp differs from a single conversion"; exit 1; }
  count=$((count + 1))
done < <(find . -path ./remote -prune -o -iname '*.raw' -print0)
[ "$count" -eq 4 ] || { echo "expected 4 conversions, checked $count"; exit 1; }
if [ "$recipe" = hosts ] && [ -n "$(find remote -mindepth 1)" ]; then
  echo "files or folders left on the remote hosts:"
  find remote -mindepth 1
  exit 1
fi

# A file that is not a RAW picture: the run as a whole reports failure.
printf 'not a picture' > "DCIM/100KODAK/YRGB0003.RAW"
if convert >/dev/null 2>&1; then
  echo "a failed conversion went unnoticed"
  exit 1
fi
echo "$recipe: converted $count files"
