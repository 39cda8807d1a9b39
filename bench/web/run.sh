#!/bin/sh
# The page's performance goals, measured on this machine:
#   - the page converts a 2848 x 2132 RAW file (from the file chosen to its
#     BMP ready to save) within 3 x the native command's whole-process time;
#   - the WebAssembly SIMD kernels convert whole frames within 2 x the time
#     of the native SSSE3 kernels.
# Builds what it needs in build-bench-web (native) and build-bench-web-wasm;
# needs emscripten, chromium and tests/web's npm packages (npm ci --prefix
# tests/web).
set -eu
cd "$(dirname "$0")/../.."
export EMSDK_PYTHON=/usr/bin/python3
cmake -S . -B build-bench-web -DRAW2BMP_TESTS=OFF -DRAW2BMP_BENCH=ON > /dev/null
cmake --build build-bench-web -j "$(nproc)" --target raw2bmp frame_timing > /dev/null
# The page as it ships: with the codecs (built once into build-codecs-wasm,
# as CI builds them), its module's memory as large as they need.
tools/build-codecs.sh wasm build-codecs-wasm > /dev/null
emcmake cmake -S . -B build-bench-web-wasm -DRAW2BMP_BENCH=ON -DRAW2BMP_CODECS=ON \
    -DCMAKE_PREFIX_PATH="$PWD/build-codecs-wasm" > /dev/null
cmake --build build-bench-web-wasm -j "$(nproc)" > /dev/null

echo "== whole frames, ms (fastest round)"
build-bench-web/bench/frame_timing > build-bench-web/native.txt
node build-bench-web-wasm/bench/web/frame_timing.js > build-bench-web/wasm.txt
cat build-bench-web/native.txt build-bench-web/wasm.txt
echo "== wasm-simd128 against ssse3"
awk 'NR == FNR { if ($1 == "ssse3") native[$2 " " $3] = $4; next }
     $1 == "wasm-simd128" { key = $2 " " $3; ratio = $4 / native[key]; if (ratio > worst) worst = ratio
                            printf "%-20s %8.3f ms against %8.3f ms: %.2f x\n", key, $4, native[key], ratio }
     END { printf "goal, within 2 x: %s\n", worst <= 2 ? "met" : "NOT met" }' \
    build-bench-web/native.txt build-bench-web/wasm.txt

echo "== the page in headless Chromium"
node bench/web/page_bench.js build-bench-web-wasm/web/index.html build-bench-web/raw2bmp
