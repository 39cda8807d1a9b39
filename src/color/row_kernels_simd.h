// What every vector variant shares: the remainder path, the image edges of
// packed interpolation, a scalar mean.  Each vector file is built for its
// own instruction set, so everything here has internal linkage: each file
// gets its own copy, and the linker can never pick one file's copy of an
// inline function or template for another file (which would run AVX2
// instructions on a CPU that has only SSSE3).
#pragma once

#include <cstdint>
#include <cstring>

namespace raw2bmp {

namespace {

// roundedAverage for the scalar steps (color.h's is an inline function
// shared with the other files).
inline std::uint8_t meanOf(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// The one remainder path of every conversion kernel, after libyuv's "Any"
// wrappers.  chunk(j, out) converts the Pixels pixels from column j into
// Rows pixel rows at out[0..Rows-1], Bytes bytes a pixel, reading whole
// vectors (a line may be read up to kRowSlack bytes past its end).
// forEachChunk runs it over columns begin .. end - 1 (begin a multiple of
// Pixels): whole chunks write straight into the rows; a last, partial one
// writes into scratch rows, of which only its pixels are copied, so
// nothing is written past a row.
template <int Pixels, int Rows, int Bytes, typename Chunk>
inline void forEachChunk(std::uint8_t* const (&rows)[Rows], int begin, int end, Chunk chunk) {
    int j = begin;
    for (; j + Pixels <= end; j += Pixels) {
        std::uint8_t* out[Rows];
        for (int r = 0; r < Rows; ++r) out[r] = rows[r] + Bytes * j;
        chunk(j, out);
    }
    if (j < end) {
        alignas(64) std::uint8_t scratch[Rows][Bytes * Pixels];
        std::uint8_t* out[Rows];
        for (int r = 0; r < Rows; ++r) out[r] = scratch[r];
        chunk(j, out);
        for (int r = 0; r < Rows; ++r)
            std::memcpy(rows[r] + Bytes * j, scratch[r], Bytes * static_cast<std::size_t>(end - j));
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
    if (j == 0) edge[3] = row[3];                            // the Cr before column 0: the first Cr
    if (j + n == width) at[2 * n + 1] = row[2 * width - 3];  // the Cb after the last column: the last Cb
    return at;
}

// A packed row with interpolated chroma, from chunk(at, out), which
// converts the Pixels pixels whose row bytes start at at into out.  The
// first and the last chunk read their row bytes from a copy that supplies
// the neighbours outside the image (packedEdgeChunk); the chunks between
// them are always whole and read the row itself.  A last chunk that is
// partial is also the remainder, which forEachChunk writes through scratch.
template <int Pixels, int Bytes, typename Chunk>
inline void packedRowInterpolated(const std::uint8_t* row, std::uint8_t* pixels, int width, Chunk chunk) {
    const int lastChunk = (width - 1) / Pixels * Pixels;
    alignas(64) std::uint8_t firstEdge[4 + 2 * Pixels + 4], lastEdge[4 + 2 * Pixels + 4];
    const std::uint8_t* first = packedEdgeChunk<Pixels>(row, 0, width, firstEdge);
    std::uint8_t* const rows[1] = {pixels};
    forEachChunk<Pixels, 1, Bytes>(rows, 0, lastChunk == 0 ? width : Pixels,
                                   [&](int, std::uint8_t* const* out) { chunk(first, out[0]); });
    if (lastChunk == 0) return;
    for (int j = Pixels; j < lastChunk; j += Pixels) chunk(row + 2 * j, pixels + Bytes * j);
    const std::uint8_t* last = packedEdgeChunk<Pixels>(row, lastChunk, width, lastEdge);
    forEachChunk<Pixels, 1, Bytes>(rows, lastChunk, width, [&](int, std::uint8_t* const* out) { chunk(last, out[0]); });
}

}  // namespace

}  // namespace raw2bmp
