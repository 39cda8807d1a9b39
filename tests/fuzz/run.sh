#!/usr/bin/env bash
# The library under the two checks the main suite cannot make:
#
#   fuzz  the libFuzzer target over raw2bmp_stream (tests/fuzz), built with
#         clang and AddressSanitizer and UndefinedBehaviorSanitizer, run for
#         RAW2BMP_FUZZ_SECONDS (60) from a few seed inputs; a crash, a
#         sanitizer report or a result that differs from raw2bmp_to_bmp's
#         fails, and libFuzzer leaves the input that did it in the build
#         folder (crash-*), to be run again with stream_fuzzer crash-...;
#   tsan  the test suite built with ThreadSanitizer, its test of eight
#         conversions at once run; any report fails.
#
#   tests/fuzz/run.sh             both (the ThreadSanitizer build made while
#                                 the fuzzer runs)
#   tests/fuzz/run.sh fuzz|tsan   only those
#
# The build folders are build-fuzz and build-tsan in the source tree, or
# RAW2BMP_FUZZ_BUILD and RAW2BMP_TSAN_BUILD.  Needs clang (libFuzzer) and
# GoogleTest, which .ci/run installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${RAW2BMP_JOBS:-$(nproc)}
fuzz_build=${RAW2BMP_FUZZ_BUILD:-$root/build-fuzz}
tsan_build=${RAW2BMP_TSAN_BUILD:-$root/build-tsan}
seconds=${RAW2BMP_FUZZ_SECONDS:-60}

fuzz() {
  echo "== libFuzzer over raw2bmp_stream, ${seconds} s"
  CXX=clang++ cmake -S "$root/tests/fuzz" -B "$fuzz_build" >/dev/null
  cmake --build "$fuzz_build" -j "$jobs" --target stream_fuzzer
  # Seeds: each mode once with every way of stopping (see stream_fuzzer.cpp
  # for the layout: mode, flags, where, extra bytes, no read sizes and the
  # work 3 bytes into its allocation, a pattern), and reads of a few sizes.
  local corpus=$fuzz_build/corpus
  mkdir -p "$corpus"
  local mode flags
  for mode in 0 1 2 3 4 5; do
    for flags in 0 3 5 7; do
      printf "\\x$mode\\x$flags\\x05\\x00\\x03\\x30\\x10\\x80\\xf0\\x20\\x80\\x7f" >"$corpus/seed-$mode-$flags"
    done
  done
  printf '\x04\x01\x00\x00\x00\x03\x00\x00\xff\x03\x10\x09\x55\xaa\x01' >"$corpus/seed-sizes"
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  # Inputs up to 256 bytes from the start (the pattern is repeated over
  # megabytes anyway); -timeout catches a conversion that never ends.
  (cd "$fuzz_build" && ./stream_fuzzer -max_total_time="$seconds" -timeout=60 -max_len=256 -len_control=0 \
    -print_final_stats=1 corpus)
}

# Shared runtimes: a program linked with -static cannot take the
# sanitizer's.
tsan_build_with() {
  CXXFLAGS="-fsanitize=thread" LDFLAGS="-fsanitize=thread" \
    cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAW2BMP_STATIC=OFF -DRAW2BMP_BENCH=OFF \
    -DRAW2BMP_WERROR=ON >/dev/null
  cmake --build "$tsan_build" -j "$1" --target raw2bmp_library_tests
}

tsan_run() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$tsan_build/tests/raw2bmp_library_tests" --gtest_filter='Library.ConcurrentConversionsAreExact'
}

tsan() {
  echo "== ThreadSanitizer over concurrent conversions"
  tsan_build_with "$jobs"
  tsan_run
}

# Both: libFuzzer runs on one processor for its whole time, so
# ThreadSanitizer's build takes the others meanwhile, its output shown
# once the fuzzer is done (and waited for, should the fuzzer fail).
both() {
  tsan_log=$(mktemp)
  tsan_build_with "$((jobs > 1 ? jobs - 1 : 1))" >"$tsan_log" 2>&1 &
  tsan_builder=$!
  trap 'wait "$tsan_builder"; rm -f "$tsan_log"' EXIT
  fuzz
  echo "== ThreadSanitizer over concurrent conversions (built while the fuzzer ran)"
  local status=0
  wait "$tsan_builder" || status=$?
  trap 'rm -f "$tsan_log"' EXIT
  cat "$tsan_log"
  [ "$status" -eq 0 ] || exit "$status"
  tsan_run
}

steps=(both)
[ $# -gt 0 ] && steps=("$@")
for step in "${steps[@]}"; do
  case $step in
    both | fuzz | tsan) "$step" ;;
    *) echo "no step $step; the steps: fuzz tsan" >&2; exit 2 ;;
  esac
done
