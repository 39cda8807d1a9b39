#!/bin/sh
# tests/consumer/interface.c, built against this build's library, on a RAW
# file of every mode (in the sanitizers' build, under them).
#   interface_check.sh INTERFACE MAKE_RAW
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for mode in $("$2" --list); do
  "$2" "$mode" noise "$work/in.raw" >/dev/null
  "$1" "$work/in.raw"
done
