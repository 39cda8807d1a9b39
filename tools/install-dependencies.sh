#!/usr/bin/env bash
# Installs what building raw2bmp and running all of its tests and CI stages
# need, on Debian 12 (apt-get, as root): only what the machine lacks, each
# package found by the command or file it gives.  .ci/run calls it first;
# a developer runs it once on a new machine:
#   sudo tools/install-dependencies.sh
set -euo pipefail

packages=()
command -v cmake >/dev/null || packages+=(cmake)
command -v g++ >/dev/null || packages+=(g++)
command -v man >/dev/null || packages+=(man-db)
[ -x /usr/bin/strace ] || packages+=(strace)  # injects read and write errors into the program
# FUSE views of one file: a mirror of a folder, and exFAT's case folding.
command -v bindfs >/dev/null || packages+=(bindfs)
command -v mount.exfat-fuse >/dev/null || packages+=(exfat-fuse)
command -v mkfs.exfat >/dev/null || packages+=(exfatprogs)
# A FUSE view of the tests' own that misbehaves on request (fusepy), and
# btrfs, whose files carry no device number of their disk.
/usr/bin/python3 -c 'import fusepy' 2>/dev/null || /usr/bin/python3 -c 'import fuse' 2>/dev/null ||
  packages+=(python3-fusepy)
command -v fusermount >/dev/null || command -v fusermount3 >/dev/null || packages+=(fuse3)
command -v mkfs.btrfs >/dev/null || packages+=(btrfs-progs)
# The recipe that spreads an archive over hosts: GNU parallel, and rsync
# for sending files to them.
command -v parallel >/dev/null || packages+=(parallel)
# ACLs on a replaced file, set and read back.
command -v setfacl >/dev/null || packages+=(acl)
command -v rsync >/dev/null || packages+=(rsync)
# Which programs hold a file open (a Windows program under Wine holding one
# in the tests).
command -v fuser >/dev/null || packages+=(psmisc)
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || packages+=(libbenchmark-dev)
# libyuv beside the kernels in bench/frame_pairs, the frame conversion set against its calls.
[ -f /usr/include/libyuv.h ] || packages+=(libyuv-dev)
# raw2bmp-card's JPEG, PNG and TIFF (libjpeg-turbo's libjpeg, libpng,
# libtiff and libdeflate for TIFF's strips), TurboJPEG for the card's JPEG
# floor in bench/, and exiftool to read the pictures' EXIF back.
[ -f /usr/include/jpeglib.h ] || packages+=(libjpeg62-turbo-dev)
[ -f /usr/include/png.h ] || packages+=(libpng-dev)
[ -f /usr/include/tiffio.h ] || compgen -G '/usr/include/*/tiffio.h' >/dev/null || packages+=(libtiff-dev)
[ -f /usr/include/libdeflate.h ] || packages+=(libdeflate-dev)
[ -f /usr/include/turbojpeg.h ] || packages+=(libturbojpeg0-dev)
command -v exiftool >/dev/null || packages+=(libimage-exiftool-perl)
# The pictures' dates are read back under another time zone too.
[ -f /usr/share/zoneinfo/Asia/Kolkata ] || packages+=(tzdata)
# Real BMP readers for the interop tests.
[ -x /usr/bin/python3 ] || packages+=(python3)
/usr/bin/python3 -c 'import PIL' 2>/dev/null || packages+=(python3-pil)
[ -x /usr/bin/convert ] || packages+=(imagemagick)
command -v ffmpeg >/dev/null || packages+=(ffmpeg)
# The Windows build and Wine to run it.
command -v x86_64-w64-mingw32-g++-posix >/dev/null || packages+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || packages+=(wine64)
# Other CPUs, an emulator to run them (and an x86 CPU without SSE4.1, on
# which V8 has no WebAssembly SIMD, for the page), GoogleTest's source for their tests;
# clang and libc++.
for triplet in aarch64-linux-gnu s390x-linux-gnu arm-linux-gnueabihf riscv64-linux-gnu i686-linux-gnu; do
  command -v $triplet-g++ >/dev/null || packages+=(g++-$triplet)
done
command -v qemu-aarch64 >/dev/null && command -v qemu-s390x >/dev/null && command -v qemu-arm >/dev/null &&
  command -v qemu-riscv64 >/dev/null && command -v qemu-x86_64 >/dev/null || packages+=(qemu-user)
# XFS, whose large volumes number inodes beyond 32 bits.
command -v mkfs.xfs >/dev/null || packages+=(xfsprogs)
[ -f /usr/src/googletest/CMakeLists.txt ] || packages+=(googletest)
command -v clang++ >/dev/null || packages+=(clang)
command -v clang-format >/dev/null || packages+=(clang-format)  # the code's style, checked
# libFuzzer's runtime (clang only recommends it).
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 || packages+=(libclang-rt-14-dev)
[ -f /usr/lib/llvm-14/lib/libc++.a ] || packages+=(libc++-14-dev libc++abi-14-dev)
# The Python package (python/): its module's headers, numpy, pytest for
# its tests, and venv, pip and setuptools for the README's install into a
# virtual environment.
/usr/bin/python3 -c 'import numpy' 2>/dev/null || packages+=(python3-numpy)
/usr/bin/python3 -c 'import pytest' 2>/dev/null || packages+=(python3-pytest)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || packages+=(python3-venv)
/usr/bin/python3 -c 'import pip, setuptools, wheel' 2>/dev/null || packages+=(python3-pip python3-setuptools)
/usr/bin/python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(sysconfig.get_paths()["include"] + "/Python.h"))' ||
  packages+=(python3-dev)
# Checking the packages.
command -v lintian >/dev/null || packages+=(lintian)
command -v unzip >/dev/null || packages+=(unzip)
command -v dpkg-shlibdeps >/dev/null || packages+=(dpkg-dev)
command -v desktop-file-validate >/dev/null || packages+=(desktop-file-utils)  # the page's menu entry
# Building programs against the library.
command -v pkg-config >/dev/null || packages+=(pkgconf)
# The image codecs of the Windows build and the page, built from Debian's
# source packages (tools/build-codecs.sh) at the versions of the native
# -dev packages: those, the unpackers of their tarballs (dpkg-source is
# dpkg-dev's, above), CMake's Ninja, and nasm for libjpeg-turbo's SIMD
# code.
for dev in zlib1g-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libdeflate-dev; do
  [ "$(dpkg-query -W -f '${db:Status-Status}' $dev 2>/dev/null)" = installed ] || packages+=($dev)
done
command -v bzip2 >/dev/null || packages+=(bzip2)
command -v xz >/dev/null || packages+=(xz-utils)
command -v ninja >/dev/null || packages+=(ninja-build)
command -v nasm >/dev/null || packages+=(nasm)
# The WebAssembly build and the page's test: emscripten, the acorn module
# its JavaScript optimiser needs, Chromium and Firefox, npm for puppeteer-core.
command -v emcc >/dev/null || packages+=(emscripten)
[ -d /usr/share/nodejs/acorn ] || packages+=(node-acorn)
[ -x /usr/bin/chromium ] || packages+=(chromium)
[ -x /usr/bin/firefox-esr ] || packages+=(firefox-esr)
command -v npm >/dev/null || packages+=(npm)
# The page in WebKit, Safari's engine: WebKitGTK's WebDriver server (its
# MiniBrowser comes with the library) and a display for it.
command -v WebKitWebDriver >/dev/null || packages+=(webkit2gtk-driver)
command -v Xvfb >/dev/null || packages+=(xvfb)

# Debian's source packages (deb-src) beside the binary ones, for the
# archive's own entries alone (Debian's URIs, or its archive key), in
# either format of apt's sources; each added once.
sources_added=0
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  # deb822 stanzas, a paragraph each: "Types: deb" gains deb-src.
  perl -00 -pe 'if (m{^URIs:.*\bdebian\.org/(?:archive/)?debian}mi || m{^Signed-By:.*debian-archive-keyring}mi) {
      s/^(Types:(?![^\n]*\bdeb-src\b)[^\n]*)$/$1 deb-src/mi }' "$file" >"$file.new"
  if cmp -s "$file" "$file.new"; then rm "$file.new"; else mv "$file.new" "$file" && sources_added=1; fi
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  # One-line entries: each "deb ..." line of Debian's gets its "deb-src ..." twin.
  awk '{ print }
       /^deb[ \t]/ && /debian\.org\/(archive\/)?debian|debian-archive-keyring/ { line = $0; sub(/^deb/, "deb-src", line); wanted[line] = 1 }
       /^deb-src[ \t]/ { present[$0] = 1 }
       END { for (line in wanted) if (!(line in present)) print line }' "$file" >"$file.new"
  if cmp -s "$file" "$file.new"; then rm "$file.new"; else mv "$file.new" "$file" && sources_added=1; fi
done

# The package lists are read again when a package is missing, when the
# sources gained deb-src, or when no source index was read yet.
export DEBIAN_FRONTEND=noninteractive
if [ ${#packages[@]} -gt 0 ] || [ $sources_added = 1 ] || [ -z "$(apt-cache showsrc zlib 2>/dev/null)" ]; then
  apt-get update || { sleep 10; apt-get update; }
fi
if [ ${#packages[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${packages[@]}" ||
    { sleep 10; apt-get install -y --no-install-recommends "${packages[@]}"; }
fi

