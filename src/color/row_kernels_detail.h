// Inside the kernel variants: the building blocks the portable kernels are
// made of, which the tests check against the rules on their own, and the
// vector variants' tables.  The decoders use row_kernels.h alone.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"

namespace raw2bmp {

namespace portable {

// A planar chroma line to a Cb and a Cr line, each pair's values repeated
// over its two columns.  width is even.
void chromaPairsToLines(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);

// line[j] = roundedAverage(line[j - 1], line[j + 1]) for odd j < width - 1.
void interpolateOddColumns(std::uint8_t* line, int width);

// out[j] = roundedAverage(a[j], b[j]) for j < width.
void interpolateLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width);

// A packed row to a luma line and a Cb and a Cr line: Cb repeated to the
// right of its pixel, Cr to the left.  width is even.
void packedToYccLines(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width);

}  // namespace portable

#if defined(RAW2BMP_NEON_KERNELS)
extern const RowKernels neonRowKernels[kPixelFormatCount];
#endif

#if defined(RAW2BMP_X86_KERNELS)
extern const RowKernels ssse3RowKernels[kPixelFormatCount];
extern const RowKernels avx2RowKernels[kPixelFormatCount];
extern const RowKernels avx512RowKernels[kPixelFormatCount];
extern const RowKernels avx512VbmiRowKernels[kPixelFormatCount];
#endif

#if defined(RAW2BMP_WASM_KERNELS)
extern const RowKernels wasmSimdRowKernels[kPixelFormatCount];
#endif

}  // namespace raw2bmp
