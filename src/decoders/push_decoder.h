// Decoding a RAW file as it arrives: the file's bytes are pushed in pieces
// of any size, in order, and each row of the picture is converted into the
// caller's whole picture as soon as the bytes it is made from are in.
//
// The file is a sequence of lines: a planar block is three lines of width
// bytes (upper luma, chroma pairs, lower luma), a packed stored row one
// line of rowStride bytes of which the first 2 * width are used (the
// padding after them is taken and ignored).  A line is used straight from
// the piece that holds it whole; one that spans pieces is gathered into
// the decoder's own copy of a line of its kind, as is a line a later line
// still needs once its piece is gone.  Rows come out in order:
//
//   packed      row r once its stored row's used bytes are in
//   planar      the upper row of block k once its chroma line is in, the
//               lower row once its lower luma is in; with interpolation
//               the lower row also needs the next block's chroma line
//               (the last block uses its own), so it comes out just
//               before the next block's upper row
//
// Rows are converted by the same kernels as a whole frame, so the picture
// is byte for byte the same however the file is cut.  Without
// interpolation a block whose lines are all in is converted as one (both
// rows share their chroma); only when a piece ends between its chroma and
// its lower luma is the upper row made alone, through a scratch row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "modes/camera_modes.h"

namespace raw2bmp {

struct PushDecoder {
    const CameraMode* mode;
    const RowKernels* kernels;
    int interpolate;
    std::uint8_t* pixels;    // the top row
    std::ptrdiff_t stride;   // bytes from a row to the next
    std::int64_t taken;      // bytes of the file pushed so far
    std::int32_t rows;       // complete rows, from the top
    std::int32_t lineBytes;  // of a line in the file
    std::int32_t usedBytes;  // of those, the ones rows are made from
    std::int32_t kinds;      // lines of a block (3 planar, 1 packed)
    std::int32_t line;       // the line now arriving
    std::int32_t lineTaken;  // of its bytes, in already
    bool upperDone;          // planar without interpolation: this block's upper row is made
    // The lines later lines need, by kind (upper, chroma, lower luma; a
    // packed row is kind 0): where each is now, in a piece or in own.
    const std::uint8_t* held[3];
    alignas(64) std::uint8_t own[3][kMaxLineBytes + kRowSlack];
    ChromaLines chroma;  // with interpolation: this block's and the next one's per-column chroma
    std::uint8_t* cb;
    std::uint8_t* cr;
    std::uint8_t* nextCb;
    std::uint8_t* nextCr;
    alignas(64) std::uint8_t scratch[kMaxRowBytes + kRowSlack];  // a row nobody asked for
};

// Starts d for a file of mode, writing rows stride bytes apart from pixels
// with kernels (whose format sets the bytes a pixel).  Arguments are the
// caller's to check.
void startPushDecoder(PushDecoder& d, const CameraMode& mode, const RowKernels& kernels, int interpolate,
                      std::uint8_t* pixels, std::ptrdiff_t stride);

// The next count bytes of the file (the caller keeps taken + count within
// its size); returns the rows complete so far.
std::int32_t pushBytes(PushDecoder& d, const std::uint8_t* bytes, std::size_t count);

}  // namespace raw2bmp
