#!/usr/bin/env bash
# A block of the README as written, for the tests that run it: the lines
# of the first fenced block (```sh, ```c, ...) after the line
# <!-- recipe: NAME -->, without its fences; nothing when there is none.
#   readme_block.sh README NAME
set -euo pipefail
awk -v marker="<!-- recipe: $2 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { inside = 1; found = 0; next }
    inside && /^```$/ { exit }
    inside { print }' "$1"
