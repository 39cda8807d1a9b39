// The plain portable kernels: one loop per rule, straight from the
// definitions in row_kernels.h.
#include "color/color.h"
#include "color/row_kernels.h"
#include "color/row_kernels_compose.h"
#include "color/row_kernels_detail.h"

namespace raw2bmp {

namespace portable {

// One Cb Cr pair covers two pixels, so chroma[2] and chroma[3] fill columns 2 and 3 of cb and cr.
// With an odd width the last column has no pair and is left unwritten.
void chromaPairsToLines(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        cb[j] = cb[j + 1] = chroma[j];
        cr[j] = cr[j + 1] = chroma[j + 1];
    }
}

void interpolateOddColumns(std::uint8_t* line, int width) {
    // Working in place is sound because only odd columns are written and only even ones read. At
    // width 6, columns 1 and 3 become averages, while column 5 has no right neighbour and keeps
    // its value.
    for (int j = 1; j < width - 1; j += 2) line[j] = roundedAverage(line[j - 1], line[j + 1]);
}

void interpolateLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; ++j) out[j] = roundedAverage(a[j], b[j]);
}

void packedToYccLines(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        // Four bytes hold two pixels as Y Cb Y Cr: at j = 2, bytes 4 and 6 are the lumas, 5 and 7
        // the shared chroma.
        y[j] = row[2 * j];
        y[j + 1] = row[2 * j + 2];
        cb[j] = cb[j + 1] = row[2 * j + 1];
        cr[j] = cr[j + 1] = row[2 * j + 3];
    }
}

}  // namespace portable

namespace {

void yccToBgrRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    for (int j = 0; j < width; ++j) yccToBgr(bgr + 3 * j, y[j], cb[j], cr[j]);
}

}  // namespace

// The composed entries take the steps above as template arguments, so changing packedToYccLines,
// for example, changes both packed kernels.
const RowKernels portableRowKernels = {
    .name = "portable",
    .yccToBgrRow = yccToBgrRow,
    .yccToBgrRowInterpolated = composedYccToBgrRowInterpolated<portable::interpolateLines, yccToBgrRow>,
    .planarBlockToBgrRows = composedPlanarBlockToBgrRows<portable::chromaPairsToLines, yccToBgrRow>,
    .chromaPairsToLinesInterpolated =
        composedChromaPairsToLinesInterpolated<portable::chromaPairsToLines, portable::interpolateOddColumns>,
    .packedToBgrRow = composedPackedToBgrRow<portable::packedToYccLines, yccToBgrRow>,
    .packedToBgrRowInterpolated =
        composedPackedToBgrRowInterpolated<portable::packedToYccLines, portable::interpolateOddColumns, yccToBgrRow>,
};

}  // namespace raw2bmp
