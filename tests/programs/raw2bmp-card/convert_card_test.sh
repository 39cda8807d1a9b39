#!/usr/bin/env bash
# The README's recipe for spreading an archive over several computers (GNU
# parallel over ssh logins, each BMP brought back beside its RAW file), run
# as the README shows it, with two stand-in hosts, on a generated archive:
# nested folders, names with spaces and letters beyond ASCII, and a file of
# the wrong size.  Every good RAW must get a BMP beside it identical to a
# conversion of that file alone, the bad file must be named in the output,
# the run's status must be non-zero, and nothing may be left on the hosts.
#   convert_card_test.sh RAW2BMP MAKE_RAW
# Exits 77 (skipped) when GNU parallel or rsync is not installed.
set -euo pipefail
raw2bmp=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
make_raw=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in parallel rsync; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (Debian: $tool)"; exit 77; }
done

# The recipe as the README shows it: the sh block after <!-- recipe: hosts -->.
recipe=$("$source_dir/tests/support/readme_block.sh" "$source_dir/README.md" hosts)
logins='--sshlogin 4/me@host1,4/me@host2'
[[ $recipe == *"$logins"* ]] || { echo "the README has no hosts recipe with the logins $logins:"; echo "$recipe"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive="$work/archive"
mkdir -p "$archive/DCIM/100KODAK" "$archive/DCIM/101 Urlaub Ä" "$work/bin" "$work/remote"
ln -s "$raw2bmp" "$work/bin/raw2bmp"
export PATH="$work/bin:$PATH"
"$make_raw" c633-1024x768 bars "$archive/DCIM/100KODAK/YRGB0001.RAW"
"$make_raw" c330-2304x1728 gradient "$archive/DCIM/100KODAK/YRGB0002.raw"
"$make_raw" c633-1600x1200 tiles "$archive/DCIM/101 Urlaub Ä/Strand Tag 1.RAW"
"$make_raw" c633-1024x768 noise "$archive/DCIM/101 Urlaub Ä/it's a -i file.RAW"
good=4
head -c 1000000 "$archive/DCIM/100KODAK/YRGB0001.RAW" > "$archive/DCIM/100KODAK/YRGB0003.RAW"  # cut short
native=$(dirname "$make_raw")/raw2bmp  # writes the same bytes as every build

# The "remote" hosts: ssh's stand-in drops ssh's options and the host name
# and runs the command, as a remote login shell would, in a folder of its
# own, so that the files really travel (through rsync, as over a network)
# and come back.  Both hosts share that login folder, as hosts with one
# home folder on a file server do.  Like a real login it sets SHELL from
# the account (parallel's worker on the far side runs the job with
# $SHELL), whether or not the caller's environment has it.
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

# The README's commands, run in the archive, with the stand-in's logins
# in place of the README's.
commands=${recipe/"$logins"/--ssh \"$work/bin/ssh\" --sshlogin 2/host1,2/host2}
status=0
(cd "$archive" && bash -c "$commands") > "$work/output.txt" 2> "$work/progress.txt" || status=$?

[ "$status" -ne 0 ] || { echo "the failed conversion went unnoticed (status 0)"; cat "$work/output.txt"; exit 1; }
grep -q YRGB0003.RAW "$work/output.txt" ||
  { echo "the output does not name YRGB0003.RAW:"; cat "$work/output.txt" "$work/progress.txt"; exit 1; }
count=0
while IFS= read -r -d '' raw; do
  case $raw in */YRGB0003.RAW) continue ;; esac
  bmp="$archive/${raw%.*}.bmp"
  test -f "$bmp" || { echo "no BMP for $raw at $bmp"; cat "$work/output.txt" "$work/progress.txt"; exit 1; }
  # Names relative to the archive ('/' starts an option).
  (cd "$archive" && "$native" -i "$raw" ../expected.bmp)
  cmp -s "$bmp" "$work/expected.bmp" || { echo "$bmp differs from a single conversion"; exit 1; }
  count=$((count + 1))
done < <(cd "$archive" && find . -iname '*.raw' -type f -print0)
[ "$count" -eq "$good" ] || { echo "expected $good conversions, checked $count"; exit 1; }
[ -z "$(find "$work/remote" -mindepth 1)" ] ||
  { echo "files or folders left on the remote hosts:"; find "$work/remote" -mindepth 1; exit 1; }
echo "converted $count files over two hosts, named the failure"
