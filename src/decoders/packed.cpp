// Packed 4:2:2 layout (C330).
//
// The file is height stored rows of rowStride bytes.  A row starts
// Y0 Cb Y1 Cr Y2 Cb Y3 Cr ...: byte 2j is the luma of pixel j, byte 2j + 1
// is Cb sited at pixel j when j is even and Cr sited at pixel j when j is
// odd.  The bytes from 2 * width to rowStride - 1 are padding and are read
// and ignored.
//
// Cb is repeated to the right of its pixel and Cr to the left.  With
// interpolation the column between two samples takes their rounded mean:
// odd columns for Cb (the last column keeps its repeated value) and even
// columns from 2 for Cr (column 0 keeps its repeated value).  Chroma has
// full vertical resolution, so there is nothing to interpolate vertically.
#include "decoders/decoders.h"
#include "decoders/line_storage.h"

int convertPacked(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate, const char* outputName,
                  const char* inputName) {
    const RowKernels& k = activeRowKernels();
    const int width = mode.width;
    const int rowBytes = width * 3;
    BlockReader storedRows = startBlocks(input, mode.rowStride);
    RowWriter rows = startRows(output, outputName);

    for (int r = 0; r < mode.height; ++r) {
        const std::uint8_t* stored = nextBlock(storedRows);
        if (stored == nullptr) return failOnRead(rows, inputName);
        std::uint8_t* bgr = nextRows(rows, rowBytes);
        if (bgr == nullptr) return 1;
        (interpolate ? k.packedToBgrRowInterpolated : k.packedToBgrRow)(stored, bgr, width);
    }
    return finishRows(rows);
}

void convertPackedFrame(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows) {
    const RowKernels& k = activeRowKernels();
    const auto rowBytes = 3 * static_cast<std::size_t>(mode.width);
    for (int r = 0; r < mode.height; ++r)
        (interpolate ? k.packedToBgrRowInterpolated : k.packedToBgrRow)(
            raw + static_cast<std::size_t>(r) * static_cast<std::size_t>(mode.rowStride),
            rows + static_cast<std::size_t>(r) * rowBytes, mode.width);
}
