// The SSSE3, AVX2 and AVX-512 kernels, written once over a vector width:
// templates over a traits type V that each file defines for its own
// instruction set and instantiates, built with its own compiler flags, and
// over the pixel format they write.
//
// V holds a vector type and thin wrappers of single instructions: loads and
// stores, unpacks and packs, byte shuffles, shifts, adds and multiplies.
// AVX2 and AVX-512 unpacks, packs and shuffles work within each 128-bit
// lane, so every step here is written per 16-byte half (a lane, whatever
// the vector's width): V::kHalves halves (1 for SSSE3, 2 for AVX2, 4 for
// AVX-512), each converting 16 consecutive pixels, and V::storeBgr and
// V::storeQuads put the halves' output back in order.  With one half, the
// steps that reassemble halves reduce to plain loads and stores.
//
// Unpacking a vector of linear bytes to 16 bits gives lanes holding pixels
// [0-7 | 16-23] and [8-15 | 24-31] (and so on for each further half);
// packing the two back restores the linear order, so each half of a packed
// plane holds 16 consecutive pixels and the interleave masks of
// row_kernels_x86.h apply to each half.
//
// Everything has internal linkage, for the reason row_kernels_simd.h gives.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"
#include "color/row_kernels_x86.h"

namespace raw2bmp {

namespace {

template <typename V>
inline constexpr int kChunkPixels = 16 * V::kHalves;

template <typename V>
struct Constants {
    using Vec = typename V::Vec;
    Vec bgrMask[3][3];
    Vec red = V::set16(kRedPerCr);
    Vec blue = V::set16(kBluePerCb);
    Vec greenHigh = V::set32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrHigh) << 16) | static_cast<std::uint16_t>(-kGreenCbHigh)));
    Vec greenLow = V::set32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrLow) << 16) | static_cast<std::uint16_t>(-kGreenCbLow)));
    Vec greenHalf = V::set32(2 * kGreenHalf);
    Vec sign = V::set8(static_cast<char>(0x80));
    Vec highBytes = V::set16(static_cast<short>(0xFF00));
    Vec opaque = V::set8(static_cast<char>(0xFF));  // the fourth byte of the 4-byte formats
    Constants() {
        static constexpr InterleaveMasks<V::kHalves> masks = makeInterleaveMasks<V::kHalves>();
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] = V::load(reinterpret_cast<const std::uint8_t*>(masks.mask[chunk][channel]));
    }
};

template <typename V>
const Constants<V>& constants() {
    static const Constants<V> k;
    return k;
}

// Green offsets of 4 pixels per half from interleaved (c2, d2) pairs.
template <typename V>
inline typename V::Vec greenOffsets(typename V::Vec pairs, const Constants<V>& k) {
    const auto high = V::template slli32<6>(V::madd16(pairs, k.greenHigh));
    const auto sum = V::add32(V::add32(high, V::madd16(pairs, k.greenLow)), k.greenHalf);
    return V::template srai32<kGreenShift + 1>(sum);
}

// Offsets of 8 pixels per half (16-bit lanes) from c2 = 2 (Cb - 128),
// d2 = 2 (Cr - 128).
template <typename V>
struct Offsets {
    typename V::Vec b, g, r;
};

template <typename V>
inline Offsets<V> offsets(typename V::Vec c2, typename V::Vec d2, const Constants<V>& k) {
    const auto g = V::packs32(greenOffsets(V::unpacklo16(c2, d2), k), greenOffsets(V::unpackhi16(c2, d2), k));
    return {V::mulhrs16(c2, k.blue), g, V::mulhrs16(d2, k.red)};
}

// Three planes of 16 bytes per half, in the order the format stores them
// (blue, green, red or red, green, blue), to its pixels.  Three bytes a
// pixel: 3 vectors, each half of output chunk c taking its bytes from the
// planes with the interleave masks, unless V interleaves whole vectors
// itself (V::interleave3: AVX-512 VBMI's byte permutes across the vector).
// Four: the planes and the opaque fourth byte interleaved by unpacks,
// pixels 4 q .. 4 q + 3 of each half in vector q.
template <typename V, PixelFormat F>
inline void storePlanes(typename V::Vec first, typename V::Vec green, typename V::Vec third, std::uint8_t* pixels,
                        const Constants<V>& k) {
    using Vec = typename V::Vec;
    if constexpr (bytesPerPixel(F) == 3 && requires(Vec v, std::uint8_t * p) { V::interleave3(v, v, v, p); }) {
        V::interleave3(first, green, third, pixels);
    } else if constexpr (bytesPerPixel(F) == 3) {
        Vec out[3];
        for (int chunk = 0; chunk < 3; ++chunk)
            out[chunk] =
                V::bitOr(V::bitOr(V::shuffle8(first, k.bgrMask[chunk][0]), V::shuffle8(green, k.bgrMask[chunk][1])),
                         V::shuffle8(third, k.bgrMask[chunk][2]));
        V::storeBgr(out, pixels);
    } else {
        const Vec lowPairs = V::unpacklo8(first, green), highPairs = V::unpackhi8(first, green);
        const Vec lowRest = V::unpacklo8(third, k.opaque), highRest = V::unpackhi8(third, k.opaque);
        const Vec out[4] = {V::unpacklo16(lowPairs, lowRest), V::unpackhi16(lowPairs, lowRest),
                            V::unpacklo16(highPairs, highRest), V::unpackhi16(highPairs, highRest)};
        V::storeQuads(out, pixels);
    }
}

// A chunk's pixels: luma in 16-bit lanes (pixels [0-7 | 16-23] in yLo,
// [8-15 | 24-31] in yHi) plus their offsets, to the format's pixels.
template <typename V, PixelFormat F>
inline void storePixels(typename V::Vec yLo, typename V::Vec yHi, const Offsets<V>& lo, const Offsets<V>& hi,
                        std::uint8_t* pixels, const Constants<V>& k) {
    const auto blue = V::packus16(V::add16(yLo, lo.b), V::add16(yHi, hi.b));
    const auto green = V::packus16(V::add16(yLo, lo.g), V::add16(yHi, hi.g));
    const auto red = V::packus16(V::add16(yLo, lo.r), V::add16(yHi, hi.r));
    if constexpr (blueFirst(F)) {
        storePlanes<V, F>(blue, green, red, pixels, k);
    } else {
        storePlanes<V, F>(red, green, blue, pixels, k);
    }
}

// storePixels for a vector of luma bytes in linear order.
template <typename V, PixelFormat F>
inline void storeLinearPixels(typename V::Vec y, const Offsets<V>& lo, const Offsets<V>& hi, std::uint8_t* pixels,
                              const Constants<V>& k) {
    const auto zero = V::zero();
    storePixels<V, F>(V::unpacklo8(y, zero), V::unpackhi8(y, zero), lo, hi, pixels, k);
}

// A chunk of pixels with one Cb and Cr byte each, all three in linear order.
template <typename V, PixelFormat F>
inline void yccToBgrChunk(typename V::Vec y, typename V::Vec cb, typename V::Vec cr, std::uint8_t* pixels,
                          const Constants<V>& k) {
    const auto zero = V::zero();
    const auto c = V::bitXor(cb, k.sign);
    const auto d = V::bitXor(cr, k.sign);
    // Chroma in the high byte of each lane: an arithmetic shift by 7 gives 2 (x - 128).
    const Offsets<V> lo =
        offsets<V>(V::template srai16<7>(V::unpacklo8(zero, c)), V::template srai16<7>(V::unpacklo8(zero, d)), k);
    const Offsets<V> hi =
        offsets<V>(V::template srai16<7>(V::unpackhi8(zero, c)), V::template srai16<7>(V::unpackhi8(zero, d)), k);
    storeLinearPixels<V, F>(y, lo, hi, pixels, k);
}

// The chunks of a row of Rows pixel rows: V's, and, where V has a narrower
// companion V::Narrower (AVX2 beside AVX-512), whole chunks of that after
// V's last whole chunk, so that a width that is a multiple of
// kWidestChunkPixels but not of V's chunk is still converted in whole
// chunks and reads nothing past its lines.  chunk(k, j, out) converts the
// chunk at column j with the constants k of its traits W, deduced from k.
template <typename V, PixelFormat F, int Rows, typename Chunk>
inline void rowChunks(std::uint8_t* const (&rows)[Rows], int width, Chunk chunk) {
    constexpr int bytes = bytesPerPixel(F);
    const Constants<V>& k = constants<V>();
    if constexpr (requires { typename V::Narrower; }) {
        using N = typename V::Narrower;
        const Constants<N>& narrow = constants<N>();
        const int whole = width / kChunkPixels<V> * kChunkPixels<V>;
        forEachChunk<kChunkPixels<V>, Rows, bytes>(rows, 0, whole,
                                                   [&](int j, std::uint8_t* const* out) { chunk(k, j, out); });
        forEachChunk<kChunkPixels<N>, Rows, bytes>(rows, whole, width,
                                                   [&](int j, std::uint8_t* const* out) { chunk(narrow, j, out); });
    } else {
        forEachChunk<kChunkPixels<V>, Rows, bytes>(rows, 0, width,
                                                   [&](int j, std::uint8_t* const* out) { chunk(k, j, out); });
    }
}

template <typename V, PixelFormat F>
void yccToBgrRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* pixels,
                 int width) {
    std::uint8_t* const rows[1] = {pixels};
    rowChunks<V, F>(rows, width, [&]<typename W>(const Constants<W>& k, int j, std::uint8_t* const* out) {
        yccToBgrChunk<W, F>(W::load(y + j), W::load(cb + j), W::load(cr + j), out[0], k);
    });
}

template <typename V, PixelFormat F>
void yccToBgrRowInterpolated(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                             const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* pixels, int width) {
    std::uint8_t* const rows[1] = {pixels};
    rowChunks<V, F>(rows, width, [&]<typename W>(const Constants<W>& k, int j, std::uint8_t* const* out) {
        yccToBgrChunk<W, F>(W::load(y + j), W::avg8(W::load(cbA + j), W::load(cbB + j)),
                            W::avg8(W::load(crA + j), W::load(crB + j)), out[0], k);
    });
}

// Without interpolation a planar block's two rows share their chroma, and
// each Cb, Cr pair serves two columns: the block kernel computes the three
// offsets once per pair and adds them to four luma values.
//
// Offsets of a vector of chroma pairs (linear, Cb Cr Cb Cr ...), each
// repeated over its two columns, in the lane layout storePixels expects.
template <typename V>
inline void chromaPairOffsets(typename V::Vec chromaPairs, Offsets<V>& lo, Offsets<V>& hi, const Constants<V>& k) {
    // 16-bit lane i holds pair i: Cb in the low byte, Cr in the high byte.
    const auto pairs = V::bitXor(chromaPairs, k.sign);
    const auto c2 = V::template srai16<7>(V::template slli16<8>(pairs));
    const auto d2 = V::template srai16<7>(V::bitAnd(pairs, k.highBytes));
    const Offsets<V> perPair = offsets<V>(c2, d2, k);
    // Pairs [0-3 | 8-11] doubled are columns [0-7 | 16-23]; [4-7 | 12-15] are [8-15 | 24-31].
    lo = {V::unpacklo16(perPair.b, perPair.b), V::unpacklo16(perPair.g, perPair.g),
          V::unpacklo16(perPair.r, perPair.r)};
    hi = {V::unpackhi16(perPair.b, perPair.b), V::unpackhi16(perPair.g, perPair.g),
          V::unpackhi16(perPair.r, perPair.r)};
}

template <typename V, PixelFormat F>
void planarBlockToBgrRows(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                          std::uint8_t* top, std::uint8_t* bottom, int width) {
    std::uint8_t* const rows[2] = {top, bottom};
    rowChunks<V, F>(rows, width, [&]<typename W>(const Constants<W>& k, int j, std::uint8_t* const* out) {
        Offsets<W> lo, hi;
        chromaPairOffsets<W>(W::load(chroma + j), lo, hi, k);
        storeLinearPixels<W, F>(W::load(upper + j), lo, hi, out[0], k);
        storeLinearPixels<W, F>(W::load(lower + j), lo, hi, out[1], k);
    });
}

// Packed rows.  A chunk of 16 pixels per half is 32 row bytes per half,
// Y Cb Y Cr ...  It is loaded as two vectors whose halves hold pixels
// [0-7 | 16-23] and [8-15 | 24-31]: 16 row bytes each, with 4m + 1 the Cb
// and 4m + 3 the Cr of pair m within a half.  That is the lane layout of
// the 16-bit arithmetic, so each half is shuffled on its own and nothing
// crosses between halves.
template <int Halves>
struct PackedMasks {
    // Cb Cr of the half's 4 pairs to bytes 0-7 (from the first vector) or
    // 8-15 (from the second), which makes the pairs linear.
    std::int8_t pairs[2][16 * Halves];
    // Per 16-bit lane (one pixel): Y in the low byte, or chroma in the high
    // byte, of even or odd pixels only (zero elsewhere).
    std::int8_t luma16[16 * Halves];
    std::int8_t evenCb16[16 * Halves];
    std::int8_t oddCb16[16 * Halves];
    std::int8_t evenCr16[16 * Halves];
    std::int8_t oddCr16[16 * Halves];
};

template <int Halves>
constexpr PackedMasks<Halves> makePackedMasks() {
    PackedMasks<Halves> m{};
    for (int half = 0; half < Halves; ++half)
        for (int i = 0; i < 8; ++i) {
            // Bytes of the other part stay -1 (zero after the shuffle).
            for (int part = 0; part < 2; ++part) {
                m.pairs[part][16 * half + 8 * part + i] = static_cast<std::int8_t>(2 * i + 1);
                m.pairs[part][16 * half + 8 * (1 - part) + i] = -1;
            }
            const int low = 16 * half + 2 * i, high = low + 1;
            const int cb = 4 * (i / 2) + 1, cr = cb + 2;
            const bool even = i % 2 == 0;
            m.luma16[low] = static_cast<std::int8_t>(2 * i);
            m.luma16[high] = -1;
            m.evenCb16[low] = m.oddCb16[low] = m.evenCr16[low] = m.oddCr16[low] = -1;
            m.evenCb16[high] = static_cast<std::int8_t>(even ? cb : -1);
            m.oddCb16[high] = static_cast<std::int8_t>(even ? -1 : cb);
            m.evenCr16[high] = static_cast<std::int8_t>(even ? cr : -1);
            m.oddCr16[high] = static_cast<std::int8_t>(even ? -1 : cr);
        }
    return m;
}

template <typename V>
inline constexpr PackedMasks<V::kHalves> kPacked = makePackedMasks<V::kHalves>();

template <typename V>
inline typename V::Vec mask(const std::int8_t* m) {
    return V::load(reinterpret_cast<const std::uint8_t*>(m));
}

// The two vectors of a packed chunk at row: pixels [0-7 | 16-23] in a and
// [8-15 | 24-31] in b, half h of each from 32 h bytes on: the chunk's two
// vectors of bytes, their 16-byte pieces dealt out alternately
// (V::splitHalves).  (V::loadHalves(p) loads half h from p + 32 h, for the
// neighbours of packed interpolation.)
template <typename V>
struct PackedChunk {
    typename V::Vec a, b;
};

template <typename V>
inline PackedChunk<V> loadPackedChunk(const std::uint8_t* row) {
    PackedChunk<V> chunk;
    V::splitHalves(V::load(row), V::load(row + 16 * V::kHalves), chunk.a, chunk.b);
    return chunk;
}

// Chroma in the high byte of each 16-bit lane, from even pixels of one
// vector and odd pixels of another, as 2 (x - 128).
template <typename V>
inline typename V::Vec chroma16(typename V::Vec evenFrom, const std::int8_t* evenMask, typename V::Vec oddFrom,
                                const std::int8_t* oddMask, typename V::Vec signHigh) {
    const auto high = V::bitOr(V::shuffle8(evenFrom, mask<V>(evenMask)), V::shuffle8(oddFrom, mask<V>(oddMask)));
    return V::template srai16<7>(V::bitXor(high, signHigh));
}

// A chunk from its row bytes at row, with chroma repeated: as in the planar
// block kernel, the offsets are computed once per pair.  The loads take
// pixels [0-7 | 16-23] and [8-15 | 24-31], so the pairs come out linear
// and the luma in the layout of the 16-bit arithmetic.
template <typename V, PixelFormat F>
inline void packedToBgrChunk(const std::uint8_t* row, std::uint8_t* pixels, const Constants<V>& k) {
    const auto [a, b] = loadPackedChunk<V>(row);
    const auto pairs =
        V::bitOr(V::shuffle8(a, mask<V>(kPacked<V>.pairs[0])), V::shuffle8(b, mask<V>(kPacked<V>.pairs[1])));
    Offsets<V> lo, hi;
    chromaPairOffsets<V>(pairs, lo, hi, k);
    storePixels<V, F>(V::shuffle8(a, mask<V>(kPacked<V>.luma16)), V::shuffle8(b, mask<V>(kPacked<V>.luma16)), lo, hi,
                      pixels, k);
}

// A chunk with interpolated chroma.  row - 4 .. row + 2 chunk + 3 must be
// readable.  Odd columns take the mean of the Cb 4 bytes on, even columns
// the mean of the Cr 4 bytes back.
template <typename V, PixelFormat F>
inline void packedToBgrChunkInterpolated(const std::uint8_t* row, std::uint8_t* pixels, const Constants<V>& k) {
    const auto signHigh = V::set16(static_cast<short>(0x8000));
    const auto [a, b] = loadPackedChunk<V>(row);
    // Each half of b continues the same half of a, so a shift across the
    // pair gives two of the four neighbour vectors without loading them.
    const auto aheadA = V::avg8(a, V::template alignr<4>(b, a));  // row + 4 | row + 36
    const auto aheadB = V::avg8(b, V::loadHalves(row + 20));
    const auto backA = V::avg8(a, V::loadHalves(row - 4));
    const auto backB = V::avg8(b, V::template alignr<12>(b, a));  // row + 12 | row + 44
    const PackedMasks<V::kHalves>& m = kPacked<V>;
    const Offsets<V> lo = offsets<V>(chroma16<V>(a, m.evenCb16, aheadA, m.oddCb16, signHigh),
                                     chroma16<V>(backA, m.evenCr16, a, m.oddCr16, signHigh), k);
    const Offsets<V> hi = offsets<V>(chroma16<V>(b, m.evenCb16, aheadB, m.oddCb16, signHigh),
                                     chroma16<V>(backB, m.evenCr16, b, m.oddCr16, signHigh), k);
    storePixels<V, F>(V::shuffle8(a, mask<V>(m.luma16)), V::shuffle8(b, mask<V>(m.luma16)), lo, hi, pixels, k);
}

template <typename V, PixelFormat F>
void packedToBgrRow(const std::uint8_t* row, std::uint8_t* pixels, int width) {
    std::uint8_t* const rows[1] = {pixels};
    rowChunks<V, F>(rows, width, [&]<typename W>(const Constants<W>& k, int j, std::uint8_t* const* out) {
        packedToBgrChunk<W, F>(row + 2 * j, out[0], k);
    });
}

// The first and the last chunk come from copies (packedRowInterpolated), so
// a last chunk of V's width reads nothing past the row even where it is
// partial: no narrower chunks are needed.
template <typename V, PixelFormat F>
void packedToBgrRowInterpolated(const std::uint8_t* row, std::uint8_t* pixels, int width) {
    const Constants<V>& k = constants<V>();
    packedRowInterpolated<kChunkPixels<V>, bytesPerPixel(F)>(
        row, pixels, width,
        [&k](const std::uint8_t* at, std::uint8_t* out) { packedToBgrChunkInterpolated<V, F>(at, out, k); });
}

// Expanded and interpolated in one pass.  With C the chroma line and A[p]
// the rounded mean of C[p] and C[p + 2] (the same component of the next
// pair), Cb is C0 A0 C2 A2 C4 A4 ... and Cr is C1 A1 C3 A3 ...: interleave C
// with A, then sort the 16-bit units into even (Cb) and odd (Cr) ones.  The
// unpacks and the shuffle work within each half, so half h holds columns
// 16 h .. 16 h + 7 in lo and 16 h + 8 .. 16 h + 15 in hi, and the 64-bit
// unpacks put each line's columns in order.  The last column has no next
// pair and keeps its repeated value.
template <typename V>
inline void chromaPairsChunk(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int j) {
    const auto sortUnits = V::repeat8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const auto c = V::load(chroma + j);
    const auto a = V::avg8(c, V::load(chroma + j + 2));
    const auto lo = V::shuffle8(V::unpacklo8(c, a), sortUnits);
    const auto hi = V::shuffle8(V::unpackhi8(c, a), sortUnits);
    V::store(cb + j, V::unpacklo64(lo, hi));
    V::store(cr + j, V::unpackhi64(lo, hi));
}

// Whole chunks of V, then (beside AVX-512) of V::Narrower, as rowChunks
// does; a last chunk that is partial writes past the lines' ends, as the
// contract allows.
template <typename V>
void chromaPairsToLinesInterpolated(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    int j = 0;
    if constexpr (requires { typename V::Narrower; }) {
        for (; j + kChunkPixels<V> <= width; j += kChunkPixels<V>) chromaPairsChunk<V>(chroma, cb, cr, j);
        for (; j < width; j += kChunkPixels<typename V::Narrower>)
            chromaPairsChunk<typename V::Narrower>(chroma, cb, cr, j);
    } else {
        for (; j < width; j += kChunkPixels<V>) chromaPairsChunk<V>(chroma, cb, cr, j);
    }
    if (width >= 2) {
        cb[width - 1] = chroma[width - 2];
        cr[width - 1] = chroma[width - 1];
    }
}

// The kernel table of a width and a format.
template <typename V, PixelFormat F>
constexpr RowKernels rowKernelsOf(const char* name) {
    return {
        .name = name,
        .format = F,
        .yccToBgrRow = yccToBgrRow<V, F>,
        .yccToBgrRowInterpolated = yccToBgrRowInterpolated<V, F>,
        .planarBlockToBgrRows = planarBlockToBgrRows<V, F>,
        .chromaPairsToLinesInterpolated = chromaPairsToLinesInterpolated<V>,
        .packedToBgrRow = packedToBgrRow<V, F>,
        .packedToBgrRowInterpolated = packedToBgrRowInterpolated<V, F>,
    };
}

}  // namespace

}  // namespace raw2bmp
