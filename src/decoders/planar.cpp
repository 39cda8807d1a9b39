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
// before the rows of block k are written, so a short read of block k + 1
// leaves the output with the rows of blocks 0 to k - 1.
#include <utility>

#include "decoders/decoders.h"
#include "decoders/line_storage.h"

namespace {

struct Block {
    std::uint8_t* upper;
    std::uint8_t* chroma;
    std::uint8_t* lower;
};

bool readBlock(std::FILE* input, const Block& block, int width) {
    return readExactly(input, block.upper, width) && readExactly(input, block.chroma, width) &&
           readExactly(input, block.lower, width);
}

}  // namespace

int convertPlanar(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate,
                  const char* outputName, const char* inputName) {
    const RowKernels& k = activeRowKernels();
    LineStorage& s = decoderStorage();
    const int width = mode.width;
    const int height = mode.height;
    const int rowBytes = width * 3;
    RowWriter rows = startRows(output, outputName);

    Block readSet = {s.line[0], s.line[1], s.line[2]};
    Block currentSet = {s.line[3], s.line[4], s.line[5]};
    std::uint8_t* cb = s.line[6];
    std::uint8_t* cr = s.line[7];
    std::uint8_t* nextCb = s.line[8];
    std::uint8_t* nextCr = s.line[9];
    std::uint8_t* lowerCb = s.line[10];
    std::uint8_t* lowerCr = s.line[11];

    // Expanded (and, with interpolation, smoothed) chroma of the read set.
    auto expandReadChroma = [&] {
        k.expandChromaPairs(readSet.chroma, nextCb, nextCr, width);
        if (interpolate) {
            k.smoothOddColumns(nextCb, width);
            k.smoothOddColumns(nextCr, width);
        }
    };

    if (!readBlock(input, readSet, width)) return failOnRead(rows, inputName);
    expandReadChroma();

    for (int r = 0; r < height; r += 2) {
        // The block just read becomes the current one; its chroma is
        // already expanded.
        std::swap(readSet, currentSet);
        std::swap(cb, nextCb);
        std::swap(cr, nextCr);

        const bool lastBlock = r >= height - 2;
        if (!lastBlock) {
            if (!readBlock(input, readSet, width)) return failOnRead(rows, inputName);
            expandReadChroma();
        }

        const std::uint8_t* u = cb;
        const std::uint8_t* v = cr;
        if (interpolate && !lastBlock) {
            k.averageLines(cb, nextCb, lowerCb, width);
            k.averageLines(cr, nextCr, lowerCr, width);
            u = lowerCb;
            v = lowerCr;
        }

        // Top row first: a kernel's overrun past its end lands in the
        // bottom row's place, which is converted next.
        std::uint8_t* top = nextRow(rows, rowBytes);
        if (top == nullptr) return 1;
        k.yccRowToBgr(currentSet.upper, cb, cr, top, width);
        std::uint8_t* bottom = nextRow(rows, rowBytes);
        if (bottom == nullptr) return 1;
        k.yccRowToBgr(currentSet.lower, u, v, bottom, width);
    }
    return finishRows(rows);
}
