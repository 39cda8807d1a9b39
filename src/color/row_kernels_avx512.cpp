// AVX-512 row kernels (compiled with -mavx512f -mavx512bw, chosen only when
// the CPU has them and the OS saves their state): row_kernels_x86_body.h on
// the traits of row_kernels_avx512.h, 64 pixels at a time.
#include "color/row_kernels_avx512.h"
#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86_body.h"

namespace raw2bmp {

namespace {

// 64-pixel chunks, finished with 32-pixel ones: every multiple of
// kWidestChunkPixels is whole chunks.
static_assert(kChunkPixels<Avx512> == 2 * kWidestChunkPixels && kWidestChunkPixels % kChunkPixels<Avx2> == 0);

}  // namespace

const RowKernels avx512RowKernels[kPixelFormatCount] = {
    rowKernelsOf<Avx512, PixelFormat::Bgr>("avx512"),
    rowKernelsOf<Avx512, PixelFormat::Rgb>("avx512"),
    rowKernelsOf<Avx512, PixelFormat::Bgra>("avx512"),
    rowKernelsOf<Avx512, PixelFormat::Rgba>("avx512"),
};

}  // namespace raw2bmp
