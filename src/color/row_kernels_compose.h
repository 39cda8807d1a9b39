// Kernels made of simpler ones, for variants that have no fused version of
// their own.  Templates over the parts, so that each variant instantiates
// its own copy from its own parts.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"
#include "driver/camera_modes.h"

template <auto averageLines, auto yccRowToBgr>
void composedRowToBgrMean(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                          const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* bgr, int width) {
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    averageLines(cbA, cbB, cb, width);
    averageLines(crA, crB, cr, width);
    yccRowToBgr(y, cb, cr, bgr, width);
}

template <auto expandChromaPairs, auto yccRowToBgr>
void composedBlockToBgr(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                        std::uint8_t* top, std::uint8_t* bottom, int width) {
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    expandChromaPairs(chroma, cb, cr, width);
    yccRowToBgr(upper, cb, cr, top, width);
    yccRowToBgr(lower, cb, cr, bottom, width);
}

template <auto expandChromaPairs, auto smoothOddColumns>
void composedExpandSmooth(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    expandChromaPairs(chroma, cb, cr, width);
    smoothOddColumns(cb, width);
    smoothOddColumns(cr, width);
}

template <auto splitPackedRow, auto smoothOddColumns>
void composedSplitSmooth(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    splitPackedRow(row, y, cb, cr, width);
    smoothOddColumns(cb, width);
    // Cr's interpolated columns are the even ones from 2: seen from column 1
    // they are the odd columns of a line one shorter.
    smoothOddColumns(cr + 1, width - 1);
}

template <auto split, auto yccRowToBgr>
void composedPackedRowToBgr(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    alignas(64) std::uint8_t y[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cb[kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t cr[kMaxLineBytes + kRowSlack];
    split(row, y, cb, cr, width);
    yccRowToBgr(y, cb, cr, bgr, width);
}
