#!/usr/bin/env bash
# The README's Python section run as written: its install command (the sh
# block after <!-- recipe: python-install -->) and its wheel's in a copy of the source, with
# an empty home folder, the system's Python first on PATH and no package
# index; then each of its Python blocks (<!-- recipe: python-... -->) with
# the Python of the new virtual environment, beside a YRGB0001.RAW, and the
# package's whole suite against what was installed.  Exits 77 (skipped),
# naming the Debian package, when something the install needs is missing.
#   install_route.sh PYTHON RAW2BMP MAKE_RAW
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python=$1 command=$(readlink -f "$2") make_raw=$(readlink -f "$3")

skip() { echo "SKIPPED: $1"; exit 77; }
"$python" -c 'import ensurepip' 2>/dev/null || skip "python3 -m venv cannot install pip (Debian: python3-venv)"
"$python" -c 'import setuptools, wheel' 2>/dev/null || skip "setuptools or wheel is missing (Debian: python3-pip, python3-setuptools)"
"$python" -c 'import numpy' 2>/dev/null || skip "numpy is not installed (Debian: python3-numpy)"
"$python" -c 'import pytest' 2>/dev/null || skip "pytest is not installed (Debian: python3-pytest)"
"$python" -c 'import PIL' 2>/dev/null || skip "Pillow is not installed (Debian: python3-pil)"
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
[ -f "$include/Python.h" ] || skip "Python's headers are not installed (Debian: python3-dev)"
command -v g++ >/dev/null || skip "no C++ compiler (Debian: g++)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
block() { "$source_dir/tests/support/readme_block.sh" "$source_dir/README.md" "$1"; }

# What a clone holds: the files git knows, and new ones not ignored.
mkdir -p "$work/source" "$work/home" "$work/pictures"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -t "$work/source" 2>/dev/null || true)
else
  cp -r "$source_dir/." "$work/source"
fi
rm -rf "$work/source"/build*

install=$(block python-install)
[ -n "$install" ] || { echo "the README has no commands after <!-- recipe: python-install -->"; exit 1; }
python_dir=$(dirname "$(readlink -f "$python")")
if ! (cd "$work/source" &&
  env -u PYTHONPATH -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL -u VIRTUAL_ENV HOME="$work/home" \
    PATH="$python_dir:/usr/bin:/bin" PIP_NO_INPUT=1 bash -e -c "$install") >"$work/log" 2>&1; then
  echo "the README's install failed:"
  cat "$work/log"
  exit 1
fi
venv_python=$(find "$work/home" -path '*/bin/python3' -print -quit)
[ -x "$venv_python" ] || { echo "the README's install made no virtual environment in the home folder"; cat "$work/log"; exit 1; }
installed=$(cd "$work/pictures" && "$venv_python" -c 'import raw2bmp; print(raw2bmp.__file__)')
case $installed in
  "$work/home"/*) ;;
  *) echo "the environment imports raw2bmp from $installed, not from what it installed"; exit 1 ;;
esac

# The README's wheel, made in the same environment: the stable ABI's, with
# the whole package in it.
wheel=$(block python-wheel)
[ -n "$wheel" ] || { echo "the README has no commands after <!-- recipe: python-wheel -->"; exit 1; }
if ! (cd "$work/source" && env -u PYTHONPATH HOME="$work/home" PATH="$python_dir:/usr/bin:/bin" bash -e -c "$wheel") \
  >"$work/wheel.log" 2>&1; then
  echo "the README's wheel command failed:"
  cat "$work/wheel.log"
  exit 1
fi
made=$(find "$work/source/dist" -name 'raw2bmp-*-cp311-abi3-linux_*.whl')
[ -n "$made" ] || { echo "the README's wheel command made no stable-ABI wheel:"; ls -l "$work/source/dist"; exit 1; }
contents=$("$python" -m zipfile -l "$made")
for file in raw2bmp/__init__.py raw2bmp/_pillow.py raw2bmp/py.typed raw2bmp/_raw2bmp.abi3.so; do
  grep -q "^$file " <<<"$contents" || { echo "the wheel lacks $file:"; echo "$contents"; exit 1; }
done

cd "$work/pictures"
"$make_raw" c633-2848x2132 bars YRGB0001.RAW >/dev/null
for example in python-decode python-pillow python-planes; do
  code=$(block $example)
  [ -n "$code" ] || { echo "the README has no code after <!-- recipe: $example -->"; exit 1; }
  env -u PYTHONPATH "$venv_python" -c "$code" >"$work/$example.out" 2>&1 ||
    { echo "the README's $example fails:"; cat "$work/$example.out"; exit 1; }
done
[ -s YRGB0001.jpg ] || { echo "the README's Pillow lines wrote no YRGB0001.jpg"; exit 1; }

env -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 RAW2BMP_EXECUTABLE="$command" RAW2BMP_MAKE_RAW="$make_raw" \
  "$venv_python" -m pytest -q -p no:cacheprovider --basetemp "$work/pytest" "$work/source/python/tests"
echo "the README's install gives a raw2bmp that passes its tests, and its examples run"
