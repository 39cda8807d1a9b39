// The plain portable kernels: one loop per rule, straight from the
// definitions in row_kernels.h.
#include "color/color.h"
#include "color/row_kernels.h"
#include "color/row_kernels_compose.h"
#include "color/row_kernels_detail.h"

namespace raw2bmp {

namespace portable {

// Byte index and column index coincide here: a pair takes two bytes and covers two columns, so
// chroma[j] and chroma[j + 1] belong to columns j and j + 1. With an odd width the last column
// would stay unwritten.
void chromaPairsToLines(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        cb[j] = cb[j + 1] = chroma[j];
        cr[j] = cr[j + 1] = chroma[j + 1];
    }
}

// Works in place because it writes odd columns and reads even ones, so no mean feeds another.
// Stopping before width - 1 leaves the last column its repeated value: 10 10 21 21 becomes 10 16
// 21 21.
void interpolateOddColumns(std::uint8_t* line, int width) {
    for (int j = 1; j < width - 1; j += 2) line[j] = roundedAverage(line[j - 1], line[j + 1]);
}

void interpolateLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; ++j) out[j] = roundedAverage(a[j], b[j]);
}

// A pair takes four row bytes, Y Cb Y Cr, starting at 2 * j. For j = 2 the luma comes from row[4]
// and row[6], Cb from row[5] and Cr from row[7].
void packedToYccLines(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    for (int j = 0; j + 1 < width; j += 2) {
        y[j] = row[2 * j];
        y[j + 1] = row[2 * j + 2];
        cb[j] = cb[j + 1] = row[2 * j + 1];
        cr[j] = cr[j + 1] = row[2 * j + 3];
    }
}

}  // namespace portable

namespace {

// Pixel j in format: blue, green and red in its order, then 255 in the
// 4-byte formats.
template <PixelFormat Format>
void yccToPixelRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* pixels,
                   int width) {
    constexpr int bytes = bytesPerPixel(Format);
    // Green stays at byte 1 in every format; blue and red take bytes 0 and 2, so one index fixes
    // the other.
    constexpr int blue = blueFirst(Format) ? 0 : 2, red = 2 - blue;
    for (int j = 0; j < width; ++j) {
        std::uint8_t bgr[3];
        yccToBgr(bgr, y[j], cb[j], cr[j]);
        std::uint8_t* at = pixels + bytes * j;
        at[blue] = bgr[0];
        at[1] = bgr[1];
        at[red] = bgr[2];
        if constexpr (bytes == 4) at[3] = 255;
    }
}

template <PixelFormat Format>
constexpr RowKernels portableKernelsOf() {
    // Constexpr, so that the function's address can be a template argument of the composed kernels
    // below.
    constexpr auto row = yccToPixelRow<Format>;
    return {
        .name = "portable",
        .format = Format,
        .yccToBgrRow = row,
        .yccToBgrRowInterpolated = composedYccToBgrRowInterpolated<portable::interpolateLines, row>,
        .planarBlockToBgrRows = composedPlanarBlockToBgrRows<portable::chromaPairsToLines, row>,
        .chromaPairsToLinesInterpolated =
            composedChromaPairsToLinesInterpolated<portable::chromaPairsToLines, portable::interpolateOddColumns>,
        .packedToBgrRow = composedPackedToBgrRow<portable::packedToYccLines, row>,
        .packedToBgrRowInterpolated =
            composedPackedToBgrRowInterpolated<portable::packedToYccLines, portable::interpolateOddColumns, row>,
    };
}

}  // namespace

// Indexed by static_cast<int>(format), so the entries must keep PixelFormat's order.
// fastestRowKernels also starts from this table when no variant fits.
const RowKernels portableRowKernels[kPixelFormatCount] = {
    portableKernelsOf<PixelFormat::Bgr>(),
    portableKernelsOf<PixelFormat::Rgb>(),
    portableKernelsOf<PixelFormat::Bgra>(),
    portableKernelsOf<PixelFormat::Rgba>(),
};

}  // namespace raw2bmp
