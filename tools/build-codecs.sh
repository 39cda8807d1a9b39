#!/usr/bin/env bash
# Builds the image codecs the Windows and WebAssembly builds link (static
# libraries, compiled in) from Debian's own source packages, and installs
# them into PREFIX:
#   tools/build-codecs.sh mingw-w64 PREFIX   zlib, libjpeg-turbo, libpng, libtiff, libdeflate
#   tools/build-codecs.sh wasm PREFIX        zlib, libjpeg-turbo, libpng
# The builds then find them with -DCMAKE_PREFIX_PATH=PREFIX.
#
# Each source package is taken at the version of the native -dev package
# installed here (zlib1g-dev, libjpeg62-turbo-dev, libpng-dev, libtiff-dev,
# libdeflate-dev),
# so that the three builds compile the same code, Debian's patches
# included.  Where Debian's archive does not serve that version's source
# (a security update whose source a mirror lacks answers 404), the
# release's own version of the same upstream release is taken instead,
# saying so; any other failure, or a different upstream release, stops
# the build.
#
# The sources are downloaded (apt-get source --download-only, which checks
# them against the archive's signed indices) into RAW2BMP_CODECS_SOURCES,
# by default build-codecs-src/ in the source tree, and kept there.  PREFIX
# holds a stamp of what it was built from (the versions, the target, the
# compiler, libjpeg-turbo's SIMD and this script): when it matches, the
# script does nothing, so a CI run builds each prefix once.
# Needs: dpkg-dev (dpkg-source), CMake; Ninja and nasm when installed (nasm
# gives the Windows libjpeg-turbo its SIMD code); MinGW-w64 or emscripten.
set -euo pipefail

usage() {
  echo "usage: $0 mingw-w64|wasm PREFIX" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target=$1
case $target in mingw-w64 | wasm) ;; *) usage ;; esac
mkdir -p "$2"
prefix=$(cd "$2" && pwd)
tree=$(cd "$(dirname "$0")/.." && pwd)
sources=${RAW2BMP_CODECS_SOURCES:-$tree/build-codecs-src}
jobs=$(nproc)
say() { echo "build-codecs: $*" >&2; }
# Each library's step says when it starts, in seconds since the build's.
step() { say "[$((SECONDS - started)) s] $*"; }

# Source package, the native -dev package whose version it is built at.
packages=(zlib:zlib1g-dev libjpeg-turbo:libjpeg62-turbo-dev libpng1.6:libpng-dev)
[ "$target" = mingw-w64 ] && packages+=(tiff:libtiff-dev libdeflate:libdeflate-dev)

declare -A wanted
for entry in "${packages[@]}"; do
  source=${entry%%:*} dev=${entry#*:}
  status=$(dpkg-query -W -f '${db:Status-Status} ${source:Package} ${source:Version}' "$dev" 2>/dev/null || true)
  read -r state name version <<<"$status"
  if [ "$state" != installed ] || [ "$name" != "$source" ]; then
    say "$dev (source $source) is not installed: the codecs are built at its version (tools/install-dependencies.sh installs it)"
    exit 1
  fi
  wanted[$source]=$version
done

if [ "$target" = mingw-w64 ]; then
  cc=x86_64-w64-mingw32-gcc-posix
  # The whole output taken, then its first line: a reader that stops early
  # (head) would end the writer by SIGPIPE, a failure under pipefail.
  compiler=$("$cc" --version)
  compiler=${compiler%%$'\n'*}
  # libjpeg-turbo's x86-64 SIMD code is assembly for nasm (or yasm).
  simd=0
  if command -v nasm >/dev/null || command -v yasm >/dev/null; then
    simd=1
  else
    say "no nasm (Debian nasm): libjpeg-turbo is built without its SIMD code (WITH_SIMD=0), several times slower"
  fi
else
  # Debian's emcc runs under the python3 on PATH unless told: Debian's, whose
  # modules it was packaged with; its JavaScript tools need acorn, which
  # only Debian's own node finds by itself.
  export EMSDK_PYTHON=/usr/bin/python3
  [ -d /usr/share/nodejs/acorn ] && export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
  compiler=$(emcc --version)
  compiler=${compiler%%$'\n'*}
  # libjpeg-turbo has no WebAssembly SIMD code.
  simd=0
fi

stamp="target $target
compiler $compiler
simd $simd
script $(sha256sum "$0" | cut -d ' ' -f 1)"
for entry in "${packages[@]}"; do
  stamp+=$'\n'"${entry%%:*} ${wanted[${entry%%:*}]}"
done
if [ -f "$prefix/codecs.stamp" ] && [ "$(cat "$prefix/codecs.stamp")" = "$stamp" ]; then
  say "$prefix is up to date"
  exit 0
fi

# The .dsc of SOURCE at VERSION in the sources folder, downloaded unless it
# is there already (with the files it names: dpkg-source checks them).
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
warnings=()
declare -A used
fetch() {
  local source=$1 version=$2 log fallback
  local dsc=${source}_${version#*:}.dsc
  if [ ! -f "$sources/$dsc" ]; then
    log=$(cd "$sources" && apt-get source --download-only "$source=$version" 2>&1) || {
      if ! grep -q ' 404 ' <<<"$log"; then
        printf '%s\n' "$log" >&2
        say "could not download the source of $source $version (apt's sources need deb-src: tools/install-dependencies.sh adds it)"
        exit 1
      fi
      # The archive names that version but its pool lacks it: the
      # release's own version (the suite, not its updates), if it is
      # the same upstream release.
      fallback=$(cd "$sources" && apt-get source --print-uris "$source/$codename" 2>&1 |
        sed -n "s/^Selected version '\([^']*\)'.*/\1/p")
      if [ -z "$fallback" ] || [ "$(upstream "$fallback")" != "$(upstream "$version")" ]; then
        printf '%s\n' "$log" >&2
        say "the source of $source $version is not served (404), and $codename's (${fallback:-none}) is not the same upstream release"
        exit 1
      fi
      warnings+=("the source of $source $version (the installed native package's) is not served (404): built from ${fallback#*:}, $codename's, the same upstream release with Debian's patches of that version")
      say "${warnings[-1]}"
      version=$fallback
      dsc=${source}_${version#*:}.dsc
      if [ ! -f "$sources/$dsc" ]; then
        log=$(cd "$sources" && apt-get source --download-only "$source=$version" 2>&1) || {
          printf '%s\n' "$log" >&2
          say "could not download the source of $source $version"
          exit 1
        }
      fi
    }
  fi
  used[$source]=${version#*:}
}
# A Debian version's upstream part: no epoch, no Debian revision.
upstream() {
  local version=${1#*:}
  echo "${version%-*}"
}

started=$SECONDS
mkdir -p "$sources"
for entry in "${packages[@]}"; do
  fetch "${entry%%:*}" "${wanted[${entry%%:*}]}"
done

# A fresh prefix: nothing of an older build stays beside the new one.  A
# folder that holds anything but an earlier build (complete or not) is not
# emptied.
if [ -n "$(ls -A "$prefix")" ] && [ ! -f "$prefix/codecs.stamp" ] && [ ! -f "$prefix/codecs.incomplete" ]; then
  say "$prefix holds files but no codecs.stamp: not a codecs build, left as it is"
  exit 1
fi
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
touch "$prefix/codecs.incomplete"
work=$(mktemp -d "${TMPDIR:-/tmp}/raw2bmp-codecs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Unpacked with Debian's patches applied.
unpack() {
  local source=$1
  dpkg-source --no-copy -x "$sources/${source}_${used[$source]}.dsc" "$work/$source" >"$work/$source.log" 2>&1 || {
    cat "$work/$source.log" >&2
    exit 1
  }
  # The licence texts that a program carrying the library must carry.
  mkdir -p "$prefix/share/licenses/$source"
  for file in "${@:2}"; do
    cp "$work/$source/$file" "$prefix/share/licenses/$source/"
  done
}

# One CMake project, configured for the target (static libraries only,
# no programs, tests or documentation) and built.  Neither target needs
# position-independent code: MinGW-w64's x86-64 code is always
# position-independent, and the page's module is linked statically.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake_configure() {
  local source=$1
  shift
  local command=(cmake)
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64-x86_64.cmake")
  if [ "$target" = wasm ]; then
    command=(emcmake cmake)
    toolchain=()
  fi
  "${command[@]}" -S "$work/$source" -B "$work/$source-build" "${generator[@]}" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$source-configure.log" 2>&1 || {
    cat "$work/$source-configure.log" >&2
    exit 1
  }
}
cmake_build() {
  cmake --build "$work/$1-build" -j "$jobs" "${@:2}" >"$work/$1-build.log" 2>&1 || {
    cat "$work/$1-build.log" >&2
    exit 1
  }
}
zlib_options=(-DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include")

# zlib by its own configure script, static alone: its CMake project
# always builds the shared library and its examples too.
step "zlib ${used[zlib]}"
unpack zlib LICENSE
(
  cd "$work/zlib"
  if [ "$target" = mingw-w64 ]; then
    export CHOST=x86_64-w64-mingw32 CC=$cc
  else
    export CC=emcc AR=emar RANLIB=emranlib
  fi
  ./configure --static --prefix="$prefix" --libdir="$prefix/lib" >"$work/zlib-configure.log" 2>&1 &&
    make -j "$jobs" libz.a >"$work/zlib-build.log" 2>&1 &&
    make install-libs >>"$work/zlib-build.log" 2>&1 &&
    cp zlib.h zconf.h "$prefix/include/"
) || {
  cat "$work"/zlib-*.log >&2
  exit 1
}
rm -rf "$prefix/share/man"

# libjpeg-turbo: the libjpeg library alone (no TurboJPEG API, no
# programs).  Its install rules install its programs and documentation
# too, so the library, its headers and its pkg-config file are copied.
step "libjpeg-turbo ${used[libjpeg-turbo]}, SIMD $simd"
unpack libjpeg-turbo LICENSE.md README.ijg
# CMake's check_type_size reads a type's size out of the compiled test,
# which emcc's output does not give (size_t came out as 9): the sizes of
# wasm32 are given instead.
type_sizes=()
[ "$target" = wasm ] && type_sizes=(-DHAVE_SIZE_T=TRUE -DSIZE_T=4 -DHAVE_UNSIGNED_LONG=TRUE -DUNSIGNED_LONG=4)
cmake_configure libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF \
  -DWITH_SIMD=$simd -DREQUIRE_SIMD=$simd "${type_sizes[@]}"
cmake_build libjpeg-turbo --target jpeg-static
cp "$work/libjpeg-turbo-build/libjpeg.a" "$prefix/lib/"
cp "$work/libjpeg-turbo-build/jconfig.h" "$work/libjpeg-turbo/jerror.h" "$work/libjpeg-turbo/jmorecfg.h" \
  "$work/libjpeg-turbo/jpeglib.h" "$prefix/include/"
cp "$work/libjpeg-turbo-build/pkgscripts/libjpeg.pc" "$prefix/lib/pkgconfig/"

# libpng.  Emscripten calls its target x86, for which libpng would compile
# its SSE2 filters: not in WebAssembly.
step "libpng ${used[libpng1.6]}"
unpack libpng1.6 LICENSE
png_optimizations=ON
[ "$target" = wasm ] && png_optimizations=OFF
cmake_configure libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
  -DPNG_HARDWARE_OPTIMIZATIONS=$png_optimizations -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON \
  -DSKIP_INSTALL_FILES=ON -Dld-version-script=OFF "${zlib_options[@]}"
cmake_build libpng1.6
cmake --install "$work/libpng1.6-build" >/dev/null

# libtiff: Deflate (zlib) and its own codecs, none of the other libraries
# it could use.
if [ "$target" = mingw-w64 ]; then
  step "libtiff ${used[tiff]}"
  unpack tiff LICENSE.md
  cmake_configure tiff -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Dzlib=ON -Dlibdeflate=OFF -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
    -Dtiff-opengl=OFF -Dsphinx=OFF "${zlib_options[@]}"
  cmake_build tiff
  cmake --install "$work/tiff-build" >/dev/null

  # libdeflate, which deflates the TIFF's strips (src/pictures/tiff.cpp):
  # Debian's 1.14 builds with its Makefile alone (CMake came with 1.15).
  # Only its static library's target, no programs; for MinGW the Makefile
  # names it libdeflatestatic.lib, installed as libdeflate.a, the name
  # CMake's find_library looks for first.  Its guess of the archiver from
  # CC does not know a -posix suffix: the archiver is named.
  step "libdeflate ${used[libdeflate]}"
  unpack libdeflate COPYING
  make -C "$work/libdeflate" -j "$jobs" CC="$cc" AR=x86_64-w64-mingw32-ar libdeflatestatic.lib \
    >"$work/libdeflate-build.log" 2>&1 || {
    cat "$work/libdeflate-build.log" >&2
    exit 1
  }
  cp "$work/libdeflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$work/libdeflate/libdeflate.h" "$prefix/include/"
fi

{
  for entry in "${packages[@]}"; do
    echo "${entry%%:*} ${used[${entry%%:*}]}"
  done
} >"$prefix/share/licenses/versions"
printf '%s\n' "$stamp" >"$prefix/codecs.stamp"
rm "$prefix/codecs.incomplete"
for warning in "${warnings[@]}"; do
  say "note: $warning"
done
step "installed into $prefix"
