// What the SSSE3 and AVX2 kernels share.  Each of those files is built for
// its own instruction set, so everything here has internal linkage: each
// file gets its own copy, and the linker can never pick one file's copy of
// an inline function or template for another file (which would run AVX2
// instructions on a CPU that has only SSSE3).
//
// Conversion arithmetic, in 16-bit lanes.  With c2 = 2 (Cb - 128) and
// d2 = 2 (Cr - 128):
//
//   red offset    pmulhrsw(d2, 22970) = floor((2 d 22970 + 2^14) / 2^15)
//                                     = floor((8192 + 22970 d) / 2^14)
//   blue offset   pmulhrsw(c2, 29033), likewise
//   green offset  360857 and 748830 do not fit 16 bits; with
//                 360857 = 64 * 5638 + 25 and 748830 = 64 * 11700 + 30,
//                 2 (524288 - 360857 c - 748830 d)
//                   = 2^20 - 64 pmaddwd((c2, d2), (5638, 11700))
//                          - pmaddwd((c2, d2), (25, 30)),
//                 formed exactly in 32-bit lanes, then shifted right by 21.
//
// These are the same integers as the portable code's fixed-point formulas,
// so the results are identical bit for bit.  Each channel is Y + offset,
// clamped to 0..255 by the unsigned saturating pack.  Chroma enters with its
// sign bit flipped in the high byte of a 16-bit lane, so that an arithmetic
// shift right by 7 gives 2 (x - 128) directly.
#pragma once

#include <cstdint>
#include <cstring>

#include "color/color.h"

namespace {

inline constexpr int kGreenCbHigh = 5638, kGreenCbLow = 25;
inline constexpr int kGreenCrHigh = 11700, kGreenCrLow = 30;
static_assert(kGreenPerCb == 64 * kGreenCbHigh + kGreenCbLow && kGreenPerCr == 64 * kGreenCrHigh + kGreenCrLow);

// pshufb masks that interleave 16 B, 16 G and 16 R bytes into 48 bytes of
// B G R pixels: mask[chunk][channel] builds output bytes 16 chunk ..
// 16 chunk + 15 from that channel's plane, repeated for each 128-bit half
// of a vector (AVX2 shuffles within halves).
template <int Halves>
struct InterleaveMasks {
    std::int8_t mask[3][3][16 * Halves];
};

template <int Halves>
constexpr InterleaveMasks<Halves> makeInterleaveMasks() {
    InterleaveMasks<Halves> m{};
    for (int chunk = 0; chunk < 3; ++chunk)
        for (int channel = 0; channel < 3; ++channel)
            for (int half = 0; half < Halves; ++half)
                for (int i = 0; i < 16; ++i) {
                    const int k = chunk * 16 + i;
                    m.mask[chunk][channel][16 * half + i] = static_cast<std::int8_t>(k % 3 == channel ? k / 3 : -1);
                }
    return m;
}

// roundedAverage for the scalar steps (color.h's is an inline function
// shared with the other files).
inline std::uint8_t meanOf(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// The one remainder path of every conversion kernel, after libyuv's "Any"
// wrappers.  chunk(j, out) converts the Pixels pixels from column j into
// Rows BGR rows at out[0..Rows-1], reading whole vectors (a line may be read
// up to kRowSlack bytes past its end).  forEachChunk runs it over columns
// begin .. end - 1 (begin a multiple of Pixels): whole chunks write straight
// into the rows; a last, partial one writes into scratch rows, of which
// only its pixels are copied, so nothing is written past a row.
template <int Pixels, int Rows, typename Chunk>
inline void forEachChunk(std::uint8_t* const (&bgr)[Rows], int begin, int end, Chunk chunk) {
    int j = begin;
    for (; j + Pixels <= end; j += Pixels) {
        std::uint8_t* out[Rows];
        for (int r = 0; r < Rows; ++r) out[r] = bgr[r] + 3 * j;
        chunk(j, out);
    }
    if (j < end) {
        alignas(32) std::uint8_t scratch[Rows][3 * Pixels];
        std::uint8_t* out[Rows];
        for (int r = 0; r < Rows; ++r) out[r] = scratch[r];
        chunk(j, out);
        for (int r = 0; r < Rows; ++r) std::memcpy(bgr[r] + 3 * j, scratch[r], 3 * static_cast<std::size_t>(end - j));
    }
}

// The image edges of packed interpolation (not a remainder: they arise
// whatever the width).  A chunk of Pixels pixels at column j reads the 4
// row bytes before it (for the Cr before each even column) and the 4 after
// it (for the Cb after each odd column).  Before column 0 and after the
// last column there are no such samples: the rule keeps column 0's
// repeated Cr and the last column's repeated Cb, and a neighbour equal to
// that sample gives exactly that, since roundedAverage(x, x) = x.  For the
// first and the last chunk, this copies the chunk's row bytes with their
// context into edge (4 + 2 Pixels + 4 bytes) and sets the missing
// neighbours so; it returns where the chunk's bytes start in edge.
template <int Pixels>
inline const std::uint8_t* packedEdgeChunk(const std::uint8_t* row, int j, int width, std::uint8_t* edge) {
    const int n = width - j < Pixels ? width - j : Pixels;
    std::uint8_t* at = edge + 4;
    if (j != 0) {
        std::memcpy(edge, row + 2 * j - 4, 4);
    } else {
        std::memset(edge, 0, 4);
    }
    // The chunk and, unless it ends the row, the 4 bytes after it; zeros
    // after that.  Whole chunks, the common case, copy sizes known here,
    // which need no call.
    const int bytes = 2 * n + (j + n < width ? 4 : 0);
    if (bytes == 2 * Pixels + 4) {
        std::memcpy(at, row + 2 * j, 2 * Pixels + 4);
    } else if (bytes == 2 * Pixels) {
        std::memcpy(at, row + 2 * j, 2 * Pixels);
        std::memset(at + 2 * Pixels, 0, 4);
    } else {
        std::memcpy(at, row + 2 * j, static_cast<std::size_t>(bytes));
        std::memset(at + bytes, 0, static_cast<std::size_t>(2 * Pixels + 4 - bytes));
    }
    if (j == 0) edge[3] = row[3];                               // the Cr before column 0: the first Cr
    if (j + n == width) at[2 * n + 1] = row[2 * width - 3];      // the Cb after the last column: the last Cb
    return at;
}

}  // namespace
