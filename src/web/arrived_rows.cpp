// The BMP rows of a RAW file that has partly arrived, for the page's
// worker: the browser hands it the file in pieces, with pauses between
// them, and the rows whose RAW bytes are in are converted during those
// pauses instead of after the last piece.
//
// A row needs the bytes it is made from: a planar block (three lines of
// width bytes) gives two rows, and with interpolation its lower row also
// needs the next block's chroma line; a packed stored row gives one row.
// Rows are converted in order, each once (but for the look-ahead below),
// into the BMP's place for them, with the same code as a whole frame: a
// part of the file is converted as a frame of its own, a mode of fewer
// rows.  With interpolation a planar part takes the block after its last
// one too, since its last block's lower row needs it; that block's own
// rows come out as a last block's would, and the next part, which starts
// with it, writes them again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bmp/bmp_header.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "modes/camera_modes.h"

using namespace raw2bmp;

extern "C" {

// The rows of the RAW file at raw (raw_bytes long, the mode's size) that
// the first arrived bytes make, from row done on (the count this returned
// before, 0 at first), into the whole BMP at bmp; the header with the
// first call, the trailer once the last row is made.  Returns the number
// of rows made so far, or -1 for a size of no mode, a count outside the
// file, or an unknown flag.
std::int32_t raw2bmp_web_arrived_rows(const std::uint8_t* raw, std::int32_t raw_bytes, std::uint32_t flags,
                                      std::uint8_t* bmp, std::int32_t arrived, std::int32_t done) {
    const CameraMode* found = detectMode(raw_bytes);
    if (found == nullptr || arrived < 0 || arrived > raw_bytes || done < 0 || done > found->height ||
        (flags & ~1u) != 0)
        return -1;
    const CameraMode& mode = *found;
    const int interpolate = (flags & 1u) != 0 ? 1 : 0;
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(mode.width) * 3;
    if (done == 0) {
        std::memcpy(bmp, bmpHeaderTemplate, kBmpHeaderSize);
        fillBmpHeader(bmp, mode.width, mode.height);
    }
    std::uint8_t* rows = bmp + kBmpHeaderSize;
    CameraMode part = mode;
    std::int32_t end = done;
    ChromaLines lines;
    if (mode.kind == ModeKind::Planar) {
        if (done % 2 != 0) return -1;
        const std::int32_t blockBytes = 3 * mode.width;
        const std::int32_t blocks = mode.height / 2;
        const std::int32_t in = arrived / blockBytes;
        const std::int32_t ready = interpolate != 0 && in < blocks ? in - 1 : in;
        const std::int32_t first = done / 2;
        if (ready > first) {
            const std::int32_t taken = interpolate != 0 && ready < blocks ? ready + 1 : ready;
            part.height = 2 * (taken - first);
            convertPlanarFrame(lines, bestRowKernels(), raw + static_cast<std::ptrdiff_t>(first) * blockBytes, part,
                               interpolate, rows + 2 * first * rowBytes, rowBytes);
            end = 2 * ready;
        }
    } else {
        const std::int32_t ready = arrived / mode.rowStride;
        if (ready > done) {
            part.height = ready - done;
            convertPackedFrame(lines, bestRowKernels(), raw + static_cast<std::ptrdiff_t>(done) * mode.rowStride, part,
                               interpolate, rows + done * rowBytes, rowBytes);
            end = ready;
        }
    }
    if (end == mode.height) {
        rows[mode.height * rowBytes] = 0;
        rows[mode.height * rowBytes + 1] = 0;
    }
    return end;
}
}
