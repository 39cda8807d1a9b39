#include "color/color.h"
#include "color/row_kernels.h"
#include "color/row_kernels_compose.h"

namespace {

void yccRowToBgrPortable(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* bgr, int width) {
    for (int j = 0; j < width; ++j) yccToBgr(bgr + 3 * j, y[j], cb[j], cr[j]);
}

void expandChromaPairsPortable(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr,
                               int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        cb[j] = cb[j + 1] = chroma[j];
        cr[j] = cr[j + 1] = chroma[j + 1];
    }
}

void smoothOddColumnsPortable(std::uint8_t* line, int width) {
    for (int j = 1; j < width - 1; j += 2) line[j] = roundedAverage(line[j - 1], line[j + 1]);
}

void averageLinesPortable(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                          int width) {
    for (int j = 0; j < width; ++j) out[j] = roundedAverage(a[j], b[j]);
}

void splitPackedRowPortable(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb,
                            std::uint8_t* cr, int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        y[j] = row[2 * j];
        y[j + 1] = row[2 * j + 2];
        cb[j] = cb[j + 1] = row[2 * j + 1];
        cr[j] = cr[j + 1] = row[2 * j + 3];
    }
}

}  // namespace

const RowKernels portableRowKernels = {
    "portable",
    yccRowToBgrPortable,
    composedRowToBgrMean<averageLinesPortable, yccRowToBgrPortable>,
    composedBlockToBgr<expandChromaPairsPortable, yccRowToBgrPortable>,
    expandChromaPairsPortable,
    composedExpandSmooth<expandChromaPairsPortable, smoothOddColumnsPortable>,
    smoothOddColumnsPortable,
    averageLinesPortable,
    splitPackedRowPortable,
    composedSplitSmooth<splitPackedRowPortable, smoothOddColumnsPortable>,
    composedPackedRowToBgr<splitPackedRowPortable, yccRowToBgrPortable>,
    composedPackedRowToBgr<composedSplitSmooth<splitPackedRowPortable, smoothOddColumnsPortable>, yccRowToBgrPortable>,
};
