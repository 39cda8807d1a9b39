// Kernels made of simpler ones, for variants that have no fused version of
// their own: templates over the parts.  They have internal linkage, like
// everything a vector file includes, so that each file built for its own
// instruction set instantiates its own copies and the linker never picks
// one file's copy for another.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"

namespace raw2bmp {

namespace {

template <auto interpolateLines, auto yccToBgrRow>
void composedYccToBgrRowInterpolated(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                                     const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* bgr, int width) {
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    interpolateLines(cbA, cbB, cb, width);
    interpolateLines(crA, crB, cr, width);
    yccToBgrRow(y, cb, cr, bgr, width);
}

template <auto chromaPairsToLines, auto yccToBgrRow>
void composedPlanarBlockToBgrRows(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                                  std::uint8_t* top, std::uint8_t* bottom, int width) {
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    chromaPairsToLines(chroma, cb, cr, width);
    yccToBgrRow(upper, cb, cr, top, width);
    yccToBgrRow(lower, cb, cr, bottom, width);
}

template <auto chromaPairsToLines, auto interpolateOddColumns>
void composedChromaPairsToLinesInterpolated(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    chromaPairsToLines(chroma, cb, cr, width);
    interpolateOddColumns(cb, width);
    interpolateOddColumns(cr, width);
}

template <auto packedToYccLines, auto yccToBgrRow>
void composedPackedToBgrRow(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    alignas(64) std::uint8_t y[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    packedToYccLines(row, y, cb, cr, width);
    yccToBgrRow(y, cb, cr, bgr, width);
}

template <auto packedToYccLines, auto interpolateOddColumns, auto yccToBgrRow>
void composedPackedToBgrRowInterpolated(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    alignas(64) std::uint8_t y[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    packedToYccLines(row, y, cb, cr, width);
    interpolateOddColumns(cb, width);
    // Cr's interpolated columns are the even ones from 2: seen from column 1
    // they are the odd columns of a line one shorter.
    interpolateOddColumns(cr + 1, width - 1);
    yccToBgrRow(y, cb, cr, bgr, width);
}

}  // namespace

}  // namespace raw2bmp
