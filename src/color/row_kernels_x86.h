// x86 row kernels, built only for x86-64 targets.  The SSSE3 file holds the
// chroma kernels and a 16-pixel conversion; the AVX2 file a 32-pixel
// conversion and reuses the SSSE3 chroma kernels, which are cheap next to it.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"

namespace ssse3 {
void expandChromaPairs(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);
void expandSmoothChromaPairs(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);
void smoothOddColumns(std::uint8_t* line, int width);
void averageLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width);
void splitPackedRow(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width);
void splitSmoothPackedRow(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width);
}  // namespace ssse3

extern const RowKernels ssse3RowKernels;
extern const RowKernels avx2RowKernels;
