// Planar 4:2:0 layout (C633).
//
// The file is height / 2 blocks and nothing else.  Block k covers rows 2k and
// 2k + 1 and is three lines of width bytes:
//
//   upper luma   Y of row 2k, left to right
//   chroma       width / 2 pairs Cb, Cr; pair m serves columns 2m and 2m + 1
//                of both rows of the block
//   lower luma   Y of row 2k + 1
//
// Without interpolation each pair is repeated over its 2 x 2 pixels.  With
// interpolation the odd columns take the rounded mean of their neighbours'
// chroma (the last column keeps its repeated value), and the lower row takes
// the rounded mean of its block's smoothed chroma and the next block's; the
// last block has no next block and uses its own.
//
// The input is read strictly in order, one block ahead: block k + 1 is read
// before the rows of block k are made, so a short read of block k + 1 leaves
// the output with the rows of blocks 0 to k - 1.
#include <utility>

#include "decoders/block_reader.h"
#include "decoders/decoders.h"

namespace raw2bmp {

namespace {

// With interpolation: the smoothed per-column chroma of the block being
// converted, and of the block after it.
struct BlockChroma {
    std::uint8_t* cb;
    std::uint8_t* cr;
    std::uint8_t* nextCb;
    std::uint8_t* nextCr;
};

BlockChroma startChroma(ChromaLines& lines, const RowKernels& k, const std::uint8_t* first, int width,
                        int interpolate) {
    BlockChroma chroma = {lines.line[0], lines.line[1], lines.line[2], lines.line[3]};
    if (interpolate) k.chromaPairsToLinesInterpolated(first + width, chroma.nextCb, chroma.nextCr, width);
    return chroma;
}

// The two rows of block, given the block after it (nullptr for the last).
void blockRows(const RowKernels& k, const std::uint8_t* block, const std::uint8_t* next, int width, int interpolate,
               BlockChroma& chroma, std::uint8_t* top, std::uint8_t* bottom) {
    const std::uint8_t* upper = block;
    const std::uint8_t* lower = block + 2 * width;
    if (!interpolate) {
        k.planarBlockToBgrRows(upper, lower, block + width, top, bottom, width);
        return;
    }
    // The block's chroma was expanded when it was the next one.
    std::swap(chroma.cb, chroma.nextCb);
    std::swap(chroma.cr, chroma.nextCr);
    k.yccToBgrRow(upper, chroma.cb, chroma.cr, top, width);
    if (next == nullptr) {
        k.yccToBgrRow(lower, chroma.cb, chroma.cr, bottom, width);
        return;
    }
    k.chromaPairsToLinesInterpolated(next + width, chroma.nextCb, chroma.nextCr, width);
    k.yccToBgrRowInterpolated(lower, chroma.cb, chroma.nextCb, chroma.cr, chroma.nextCr, bottom, width);
}

}  // namespace

DecodeStatus decodePlanar(DecoderWork& work, const RowKernels& k, const CameraMode& mode, int interpolate,
                          ByteSource source, RowSink sink) {
    const int width = mode.width;
    const int rowBytes = width * bytesPerPixel(k.format);
    BlockReader blocks = startBlocks(work, source, 3 * width, mode.fileSize);

    const std::uint8_t* next = nextBlock(blocks);
    if (next == nullptr) return inputStatus(blocks);
    BlockChroma chroma = startChroma(work.chroma, k, next, width, interpolate);

    for (int r = 0; r < mode.height; r += 2) {
        const std::uint8_t* block = next;
        next = nullptr;
        if (r < mode.height - 2) {
            next = nextBlock(blocks);
            if (next == nullptr) return inputStatus(blocks);
        }
        std::uint8_t* top = sink.room(sink.context, 2 * rowBytes);
        if (top == nullptr) return DecodeStatus::SinkFailed;
        blockRows(k, block, next, width, interpolate, chroma, top, top + rowBytes);
    }
    return DecodeStatus::Complete;
}

void convertPlanarFrame(ChromaLines& lines, const RowKernels& k, const std::uint8_t* raw, const CameraMode& mode,
                        int interpolate, std::uint8_t* rows, std::ptrdiff_t stride) {
    const int width = mode.width;
    const std::size_t blockBytes = 3 * static_cast<std::size_t>(width);
    const int blockCount = mode.height / 2;
    BlockChroma chroma = startChroma(lines, k, raw, width, interpolate);
    for (int b = 0; b < blockCount; ++b) {
        const auto block = static_cast<std::size_t>(b);
        const std::uint8_t* next = b + 1 < blockCount ? raw + (block + 1) * blockBytes : nullptr;
        std::uint8_t* top = rows + 2 * b * stride;
        blockRows(k, raw + block * blockBytes, next, width, interpolate, chroma, top, top + stride);
    }
}

}  // namespace raw2bmp
