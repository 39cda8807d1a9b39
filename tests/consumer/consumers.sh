#!/usr/bin/env bash
# Programs built against an installation of the library, as its users
# build them: the build is installed into a new prefix, and convert.c is
# compiled four ways against what is there:
#   pkg-config, shared     cc convert.c $(pkg-config --cflags --libs raw2bmp) -Wl,-rpath,...
#   pkg-config, static     cc -static convert.c $(pkg-config --static ...)
#   CMake, shared/static   find_package(raw2bmp CONFIG) in tests/consumer
# Each converts a RAW file of every mode, with and without -i, in memory and
# streamed; all of them must write exactly what the installed raw2bmp
# command writes.  interface.c, built the same four ways and once more with
# UndefinedBehaviorSanitizer, checks every other call of the header on a
# RAW file of every mode.
#   consumers.sh BUILD_DIR
# Needs a C compiler (cc, or $CC), pkg-config, cmake, and a static C
# library (Debian: libc6-dev).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name raw2bmp.pc)
test -n "$pc" || { echo "no raw2bmp.pc under the prefix"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
test -f "$prefix/include/raw2bmp.h" && test -f "$libdir/libraw2bmp.a" && test -L "$libdir/libraw2bmp.so"
export PKG_CONFIG_PATH=$libdir/pkgconfig
warnings=(-std=c99 -Wall -Wextra -Wpedantic -Werror)

# shellcheck disable=SC2046  # pkg-config's flags are words
# The shared programs find the library through their RPATH, as the README
# has them built (pkg-config's libdir; CMake's own in its build folder).
"$cc" "${warnings[@]}" "$here/convert.c" $(pkg-config --cflags --libs raw2bmp) \
  -Wl,-rpath,"$(pkg-config --variable=libdir raw2bmp)" -o "$work/pc_shared"
# shellcheck disable=SC2046
"$cc" "${warnings[@]}" -static "$here/convert.c" $(pkg-config --static --cflags --libs raw2bmp) -o "$work/pc_static"
for program in interface; do
  # shellcheck disable=SC2046
  "$cc" "${warnings[@]}" "$here/$program.c" $(pkg-config --cflags --libs raw2bmp) \
    -Wl,-rpath,"$(pkg-config --variable=libdir raw2bmp)" -o "$work/${program}_pc_shared"
  # shellcheck disable=SC2046
  "$cc" "${warnings[@]}" -static "$here/$program.c" $(pkg-config --static --cflags --libs raw2bmp) \
    -o "$work/${program}_pc_static"
  # shellcheck disable=SC2046
  "$cc" "${warnings[@]}" -fsanitize=undefined -fno-sanitize-recover=all "$here/$program.c" \
    $(pkg-config --cflags --libs raw2bmp) -Wl,-rpath,"$(pkg-config --variable=libdir raw2bmp)" \
    -o "$work/${program}_ubsan"
done
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake" >/dev/null

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for shared in "$work/pc_shared" "$work/cmake/convert_shared"; do
  grep -qx libraw2bmp.so.1 <<<"$(needed "$shared")" || { echo "$shared does not load libraw2bmp.so.1"; exit 1; }
done
for static in "$work/pc_static" "$work/cmake/convert_static"; do
  if grep -q raw2bmp <<<"$(needed "$static")"; then echo "$static loads a shared libraw2bmp"; exit 1; fi
done
test -z "$(needed "$work/pc_static")" || { echo "pc_static is not a static program"; exit 1; }

consumers=(pc_shared pc_static cmake/convert_shared cmake/convert_static)
cd "$work"
checked=0
for mode in $("$build/make_raw" --list); do
  "$build/make_raw" "$mode" noise in.raw
  for flag in "" -i; do
    # The command takes an argument that starts with / for an option:
    # relative names only.
    "$prefix/bin/raw2bmp" $flag in.raw cmd.bmp
    for consumer in "${consumers[@]}"; do
      "./$consumer" $flag in.raw memory.bmp stream.bmp >/dev/null
      for out in memory stream; do
        cmp -s cmd.bmp $out.bmp || { echo "$consumer $flag $mode: $out.bmp differs from raw2bmp's"; exit 1; }
      done
      checked=$((checked + 2))
    done
  done
done
echo "$checked conversions by ${#consumers[@]} programs built against the installed library match raw2bmp's"

interfaces=(interface_pc_shared interface_pc_static interface_ubsan cmake/interface_shared cmake/interface_static)
for mode in $("$build/make_raw" --list); do
  "$build/make_raw" "$mode" noise in.raw
  for program in "${interfaces[@]}"; do
    "./$program" in.raw >"$program.log" || { cat "$program.log"; echo "$program: $mode fails"; exit 1; }
  done
done
echo "every call of the header checked by ${#interfaces[@]} programs on every mode"
