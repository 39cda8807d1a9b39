// AVX2 kernels (compiled with -mavx2, chosen only when the CPU has it): the
// arithmetic of row_kernels_ssse3.cpp on 32 pixels at a time.
//
// AVX2 unpacks and packs work within each 128-bit half.  Unpacking 32
// linear bytes to 16 bits gives lanes [0-7 | 16-23] and [8-15 | 24-31];
// packing the two back restores the linear order, so each half of a packed
// plane holds 16 consecutive pixels.  The SSSE3 interleave masks then apply
// to each half, and the halves are reassembled into 96 bytes of output.
//
// Without interpolation a planar block's two rows share their chroma, and
// each Cb, Cr pair serves two columns: the block kernel computes the three
// offsets once per pair and adds them to four luma values.
//
// Interpolated planar chroma lines have a routine of their own, on 32
// columns at a time (chromaPairsToLinesInterpolated below).
#include <immintrin.h>

#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86.h"

namespace raw2bmp {

namespace {

constexpr int kPixels = 32;
static_assert(kWidestChunkPixels % kPixels == 0);
constexpr InterleaveMasks<2> kInterleave = makeInterleaveMasks<2>();

inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

struct Constants {
    __m256i bgrMask[3][3];
    __m256i red = _mm256_set1_epi16(kRedPerCr);
    __m256i blue = _mm256_set1_epi16(kBluePerCb);
    __m256i greenHigh = _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrHigh) << 16) | static_cast<std::uint16_t>(-kGreenCbHigh)));
    __m256i greenLow = _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrLow) << 16) | static_cast<std::uint16_t>(-kGreenCbLow)));
    __m256i greenHalf = _mm256_set1_epi32(2 * kGreenHalf);
    __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    Constants() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kInterleave.mask[chunk][channel]));
    }
};

const Constants& constants() {
    static const Constants k;
    return k;
}

// Green offsets of 8 pixels from interleaved (c2, d2) pairs.
inline __m256i greenOffsets(__m256i pairs, const Constants& k) {
    const __m256i high = _mm256_slli_epi32(_mm256_madd_epi16(pairs, k.greenHigh), 6);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(high, _mm256_madd_epi16(pairs, k.greenLow)), k.greenHalf);
    return _mm256_srai_epi32(sum, kGreenShift + 1);
}

// Offsets of 16 pixels (16-bit lanes) from c2 = 2 (Cb - 128), d2 = 2 (Cr - 128).
struct Offsets {
    __m256i b, g, r;
};

inline Offsets offsets(__m256i c2, __m256i d2, const Constants& k) {
    const __m256i g = _mm256_packs_epi32(greenOffsets(_mm256_unpacklo_epi16(c2, d2), k),
                                         greenOffsets(_mm256_unpackhi_epi16(c2, d2), k));
    return {_mm256_mulhrs_epi16(c2, k.blue), g, _mm256_mulhrs_epi16(d2, k.red)};
}

// 32 pixels: luma in 16-bit lanes (pixels [0-7 | 16-23] in yLo,
// [8-15 | 24-31] in yHi) plus their offsets, to 96 bytes of B G R.
inline void storePixels(__m256i yLo, __m256i yHi, const Offsets& lo, const Offsets& hi, std::uint8_t* bgr,
                        const Constants& k) {
    const __m256i planes[3] = {_mm256_packus_epi16(_mm256_add_epi16(yLo, lo.b), _mm256_add_epi16(yHi, hi.b)),
                               _mm256_packus_epi16(_mm256_add_epi16(yLo, lo.g), _mm256_add_epi16(yHi, hi.g)),
                               _mm256_packus_epi16(_mm256_add_epi16(yLo, lo.r), _mm256_add_epi16(yHi, hi.r))};
    __m256i out[3];
    for (int chunk = 0; chunk < 3; ++chunk)
        out[chunk] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(planes[0], k.bgrMask[chunk][0]),
                                                     _mm256_shuffle_epi8(planes[1], k.bgrMask[chunk][1])),
                                     _mm256_shuffle_epi8(planes[2], k.bgrMask[chunk][2]));
    // Low halves: pixels 0 .. 15; high halves: 16 .. 31.
    store(bgr, _mm256_permute2x128_si256(out[0], out[1], 0x20));
    store(bgr + 32, _mm256_permute2x128_si256(out[2], out[0], 0x30));
    store(bgr + 64, _mm256_permute2x128_si256(out[1], out[2], 0x31));
}

// storePixels for 32 luma bytes in linear order.
inline void storeLinearPixels(__m256i y, const Offsets& lo, const Offsets& hi, std::uint8_t* bgr, const Constants& k) {
    const __m256i zero = _mm256_setzero_si256();
    storePixels(_mm256_unpacklo_epi8(y, zero), _mm256_unpackhi_epi8(y, zero), lo, hi, bgr, k);
}

// 32 pixels with one Cb and Cr byte each, all three in linear order.
inline void yccToBgrChunk(__m256i y, __m256i cb, __m256i cr, std::uint8_t* bgr, const Constants& k) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c = _mm256_xor_si256(cb, k.sign);
    const __m256i d = _mm256_xor_si256(cr, k.sign);
    // Chroma in the high byte of each lane: an arithmetic shift by 7 gives 2 (x - 128).
    const Offsets lo = offsets(_mm256_srai_epi16(_mm256_unpacklo_epi8(zero, c), 7),
                               _mm256_srai_epi16(_mm256_unpacklo_epi8(zero, d), 7), k);
    const Offsets hi = offsets(_mm256_srai_epi16(_mm256_unpackhi_epi8(zero, c), 7),
                               _mm256_srai_epi16(_mm256_unpackhi_epi8(zero, d), 7), k);
    storeLinearPixels(y, lo, hi, bgr, k);
}

void yccToBgrRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    std::uint8_t* const rows[1] = {bgr};
    forEachChunk<kPixels, 1>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        yccToBgrChunk(load(y + j), load(cb + j), load(cr + j), out[0], k);
    });
}

void yccToBgrRowInterpolated(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                             const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    std::uint8_t* const rows[1] = {bgr};
    forEachChunk<kPixels, 1>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        yccToBgrChunk(load(y + j), _mm256_avg_epu8(load(cbA + j), load(cbB + j)),
                      _mm256_avg_epu8(load(crA + j), load(crB + j)), out[0], k);
    });
}

// Offsets of 16 chroma pairs (linear, 32 bytes Cb Cr Cb Cr ...), each
// repeated over its two columns, in the lane layout storePixels expects.
inline void chromaPairOffsets(__m256i chromaPairs, Offsets& lo, Offsets& hi, const Constants& k) {
    // 16-bit lane i holds pair i: Cb in the low byte, Cr in the high byte.
    const __m256i pairs = _mm256_xor_si256(chromaPairs, k.sign);
    const __m256i c2 = _mm256_srai_epi16(_mm256_slli_epi16(pairs, 8), 7);
    const __m256i d2 = _mm256_srai_epi16(_mm256_and_si256(pairs, k.highBytes), 7);
    const Offsets perPair = offsets(c2, d2, k);
    // Pairs [0-3 | 8-11] doubled are columns [0-7 | 16-23]; [4-7 | 12-15] are [8-15 | 24-31].
    lo = {_mm256_unpacklo_epi16(perPair.b, perPair.b), _mm256_unpacklo_epi16(perPair.g, perPair.g),
          _mm256_unpacklo_epi16(perPair.r, perPair.r)};
    hi = {_mm256_unpackhi_epi16(perPair.b, perPair.b), _mm256_unpackhi_epi16(perPair.g, perPair.g),
          _mm256_unpackhi_epi16(perPair.r, perPair.r)};
}

void planarBlockToBgrRows(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                          std::uint8_t* top, std::uint8_t* bottom, int width) {
    const Constants& k = constants();
    std::uint8_t* const rows[2] = {top, bottom};
    forEachChunk<kPixels, 2>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        Offsets lo, hi;
        chromaPairOffsets(load(chroma + j), lo, hi, k);
        storeLinearPixels(load(upper + j), lo, hi, out[0], k);
        storeLinearPixels(load(lower + j), lo, hi, out[1], k);
    });
}

// Packed rows.  A 32-pixel chunk is 64 row bytes, Y Cb Y Cr ...  It is
// loaded as two vectors whose halves hold pixels [0-7 | 16-23] and
// [8-15 | 24-31]: 16 row bytes each, with 4m + 1 the Cb and 4m + 3 the Cr of
// pair m within a half.  That is the lane layout of the 16-bit arithmetic,
// so each half is shuffled on its own and nothing crosses between halves.
struct PackedMasks {
    // Cb Cr of the half's 4 pairs to bytes 0-7 (from the first vector) or
    // 8-15 (from the second), which makes the 16 pairs linear.
    std::int8_t pairs[2][32];
    // Per 16-bit lane (one pixel): Y in the low byte, or chroma in the high
    // byte, of even or odd pixels only (zero elsewhere).
    std::int8_t luma16[32];
    std::int8_t evenCb16[32];
    std::int8_t oddCb16[32];
    std::int8_t evenCr16[32];
    std::int8_t oddCr16[32];
};

constexpr PackedMasks makePackedMasks() {
    PackedMasks m{};
    for (int part = 0; part < 2; ++part)
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 8; ++i) {
                const int at = 16 * half + 8 * part + i;
                m.pairs[part][at] = static_cast<std::int8_t>(2 * i + 1);
            }
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 8; ++i) {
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
    // Bytes of the other part stay -1 (zero after the shuffle).
    for (int part = 0; part < 2; ++part)
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 8; ++i) {
                const int other = 16 * half + 8 * (1 - part) + i;
                m.pairs[part][other] = -1;
            }
    return m;
}

constexpr PackedMasks kPacked = makePackedMasks();

inline __m256i mask(const std::int8_t* m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)); }

// Two 16-byte loads, one for each half.
inline __m256i loadHalves(const std::uint8_t* low, const std::uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Chroma in the high byte of each 16-bit lane, from even pixels of one
// vector and odd pixels of another, as 2 (x - 128).
inline __m256i chroma16(__m256i evenFrom, const std::int8_t* evenMask, __m256i oddFrom, const std::int8_t* oddMask,
                        __m256i signHigh) {
    const __m256i high =
        _mm256_or_si256(_mm256_shuffle_epi8(evenFrom, mask(evenMask)), _mm256_shuffle_epi8(oddFrom, mask(oddMask)));
    return _mm256_srai_epi16(_mm256_xor_si256(high, signHigh), 7);
}

// 32 pixels from 64 row bytes at row, with chroma repeated: as in the
// planar block kernel, the offsets are computed once per pair.  The loads
// take pixels [0-7 | 16-23] and [8-15 | 24-31], so the pairs come out
// linear and the luma in the layout of the 16-bit arithmetic.
inline void packedToBgrChunk(const std::uint8_t* row, std::uint8_t* bgr, const Constants& k) {
    const __m256i a = loadHalves(row, row + 32), b = loadHalves(row + 16, row + 48);
    const __m256i pairs =
        _mm256_or_si256(_mm256_shuffle_epi8(a, mask(kPacked.pairs[0])), _mm256_shuffle_epi8(b, mask(kPacked.pairs[1])));
    Offsets lo, hi;
    chromaPairOffsets(pairs, lo, hi, k);
    storePixels(_mm256_shuffle_epi8(a, mask(kPacked.luma16)), _mm256_shuffle_epi8(b, mask(kPacked.luma16)), lo, hi, bgr,
                k);
}

// 32 pixels with interpolated chroma.  row - 4 .. row + 67 must be readable.
// The loads take pixels [0-7 | 16-23] and [8-15 | 24-31], the layout the
// 16-bit arithmetic works in, so that no lane-crossing step is needed.  Odd
// columns take the mean of the Cb 4 bytes on, even columns the mean of the
// Cr 4 bytes back.
inline void packedToBgrChunkInterpolated(const std::uint8_t* row, std::uint8_t* bgr, const Constants& k) {
    const __m256i signHigh = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i a = loadHalves(row, row + 32), b = loadHalves(row + 16, row + 48);
    // Each half of b continues the same half of a, so a shift across the
    // pair gives two of the four neighbour vectors without loading them.
    const __m256i aheadA = _mm256_avg_epu8(a, _mm256_alignr_epi8(b, a, 4));  // row + 4 | row + 36
    const __m256i aheadB = _mm256_avg_epu8(b, loadHalves(row + 20, row + 52));
    const __m256i backA = _mm256_avg_epu8(a, loadHalves(row - 4, row + 28));
    const __m256i backB = _mm256_avg_epu8(b, _mm256_alignr_epi8(b, a, 12));  // row + 12 | row + 44
    const Offsets lo = offsets(chroma16(a, kPacked.evenCb16, aheadA, kPacked.oddCb16, signHigh),
                               chroma16(backA, kPacked.evenCr16, a, kPacked.oddCr16, signHigh), k);
    const Offsets hi = offsets(chroma16(b, kPacked.evenCb16, aheadB, kPacked.oddCb16, signHigh),
                               chroma16(backB, kPacked.evenCr16, b, kPacked.oddCr16, signHigh), k);
    storePixels(_mm256_shuffle_epi8(a, mask(kPacked.luma16)), _mm256_shuffle_epi8(b, mask(kPacked.luma16)), lo, hi, bgr,
                k);
}

void packedToBgrRow(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    std::uint8_t* const rows[1] = {bgr};
    forEachChunk<kPixels, 1>(rows, 0, width,
                             [&](int j, std::uint8_t* const* out) { packedToBgrChunk(row + 2 * j, out[0], k); });
}

void packedToBgrRowInterpolated(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    packedRowInterpolated<kPixels>(
        row, bgr, width, [&k](const std::uint8_t* at, std::uint8_t* out) { packedToBgrChunkInterpolated(at, out, k); });
}

// As the SSSE3 routine, on 32 columns: with C the chroma pairs and A the
// rounded mean of each pair with the next, interleave C with A and sort the
// 16-bit units into even (Cb) and odd (Cr) ones.  The byte unpacks and the
// shuffle work within each 128-bit lane, so the low lane holds columns
// j .. j + 7 (lo) and j + 8 .. j + 15 (hi), the high lane j + 16 .. j + 31
// likewise, and the 64-bit unpacks put each line's columns in order.  The
// last column has no next pair and keeps its repeated value.
void chromaPairsToLinesInterpolated(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m256i sortUnits = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                               0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (int j = 0; j < width; j += kPixels) {
        const __m256i c = load(chroma + j);
        const __m256i a = _mm256_avg_epu8(c, load(chroma + j + 2));
        const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi8(c, a), sortUnits);
        const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi8(c, a), sortUnits);
        store(cb + j, _mm256_unpacklo_epi64(lo, hi));
        store(cr + j, _mm256_unpackhi_epi64(lo, hi));
    }
    if (width >= 2) {
        cb[width - 1] = chroma[width - 2];
        cr[width - 1] = chroma[width - 1];
    }
}

}  // namespace

const RowKernels avx2RowKernels = {
    .name = "avx2",
    .yccToBgrRow = yccToBgrRow,
    .yccToBgrRowInterpolated = yccToBgrRowInterpolated,
    .planarBlockToBgrRows = planarBlockToBgrRows,
    .chromaPairsToLinesInterpolated = chromaPairsToLinesInterpolated,
    .packedToBgrRow = packedToBgrRow,
    .packedToBgrRowInterpolated = packedToBgrRowInterpolated,
};

}  // namespace raw2bmp
