// AVX2 row kernels (compiled with -mavx2, chosen only when the CPU has it):
// row_kernels_x86_body.h on 32 pixels at a time, two 128-bit halves of a
// 256-bit vector, within which AVX2 unpacks, packs and shuffles.
#include "color/row_kernels_avx2.h"
#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86_body.h"

namespace raw2bmp {

namespace {

static_assert(kWidestChunkPixels % kChunkPixels<Avx2> == 0);

}  // namespace

const RowKernels avx2RowKernels[kPixelFormatCount] = {
    rowKernelsOf<Avx2, PixelFormat::Bgr>("avx2"),
    rowKernelsOf<Avx2, PixelFormat::Rgb>("avx2"),
    rowKernelsOf<Avx2, PixelFormat::Bgra>("avx2"),
    rowKernelsOf<Avx2, PixelFormat::Rgba>("avx2"),
};

}  // namespace raw2bmp
