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
#include "decoders/block_reader.h"
#include "decoders/decoders.h"

namespace raw2bmp {

DecodeStatus decodePacked(DecoderWork& work, const RowKernels& k, const CameraMode& mode, int interpolate,
                          ByteSource source, RowSink sink) {
    const int width = mode.width;
    const int rowBytes = width * bytesPerPixel(k.format);
    BlockReader storedRows = startBlocks(work, source, mode.rowStride, mode.fileSize);
    for (int r = 0; r < mode.height; ++r) {
        const std::uint8_t* stored = nextBlock(storedRows);
        if (stored == nullptr) return inputStatus(storedRows);
        std::uint8_t* bgr = sink.room(sink.context, rowBytes);
        if (bgr == nullptr) return DecodeStatus::SinkFailed;
        (interpolate ? k.packedToBgrRowInterpolated : k.packedToBgrRow)(stored, bgr, width);
    }
    return DecodeStatus::Complete;
}

void convertPackedFrame(ChromaLines&, const RowKernels& k, const std::uint8_t* raw, const CameraMode& mode,
                        int interpolate, std::uint8_t* rows, std::ptrdiff_t stride) {
    for (int r = 0; r < mode.height; ++r)
        (interpolate ? k.packedToBgrRowInterpolated : k.packedToBgrRow)(
            raw + static_cast<std::size_t>(r) * static_cast<std::size_t>(mode.rowStride), rows + r * stride,
            mode.width);
}

}  // namespace raw2bmp
