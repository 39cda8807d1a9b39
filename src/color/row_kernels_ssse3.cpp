// SSSE3 row kernels (compiled with -mssse3, chosen only when the CPU has
// it): the arithmetic of row_kernels_x86.h on 16 pixels at a time.
//
// The conversion of a row (yccToBgrRow) and the interpolated expansion of
// a planar chroma line are vectorised routines of their own; the other
// kernels are composed of vectorised steps (splitting a packed row,
// expanding or interpolating chroma lines, then yccToBgrRow), as in the
// portable variant.
#include <tmmintrin.h>

#include "color/row_kernels_compose.h"
#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86.h"

namespace raw2bmp {

namespace {

constexpr int kPixels = 16;
static_assert(kWidestChunkPixels % kPixels == 0);
constexpr InterleaveMasks<1> kInterleave = makeInterleaveMasks<1>();

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

struct Constants {
    __m128i bgrMask[3][3];
    __m128i red = _mm_set1_epi16(kRedPerCr);
    __m128i blue = _mm_set1_epi16(kBluePerCb);
    __m128i greenHigh = _mm_set1_epi32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrHigh) << 16) | static_cast<std::uint16_t>(-kGreenCbHigh)));
    __m128i greenLow = _mm_set1_epi32(
        static_cast<int>((static_cast<unsigned>(-kGreenCrLow) << 16) | static_cast<std::uint16_t>(-kGreenCbLow)));
    __m128i greenHalf = _mm_set1_epi32(2 * kGreenHalf);
    __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
    Constants() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] = load(reinterpret_cast<const std::uint8_t*>(kInterleave.mask[chunk][channel]));
    }
};

const Constants& constants() {
    static const Constants k;
    return k;
}

// Green offsets of 4 pixels from interleaved (c2, d2) pairs.
inline __m128i greenOffsets(__m128i pairs, const Constants& k) {
    const __m128i high = _mm_slli_epi32(_mm_madd_epi16(pairs, k.greenHigh), 6);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(high, _mm_madd_epi16(pairs, k.greenLow)), k.greenHalf);
    return _mm_srai_epi32(sum, kGreenShift + 1);
}

// Offsets of 8 pixels (16-bit lanes) from c2 = 2 (Cb - 128), d2 = 2 (Cr - 128).
struct Offsets {
    __m128i b, g, r;
};

inline Offsets offsets(__m128i c2, __m128i d2, const Constants& k) {
    const __m128i g =
        _mm_packs_epi32(greenOffsets(_mm_unpacklo_epi16(c2, d2), k), greenOffsets(_mm_unpackhi_epi16(c2, d2), k));
    return {_mm_mulhrs_epi16(c2, k.blue), g, _mm_mulhrs_epi16(d2, k.red)};
}

// 16 pixels: luma in 16-bit lanes (pixels 0-7 in yLo, 8-15 in yHi) plus
// their offsets, to 48 bytes of B G R.
inline void storePixels(__m128i yLo, __m128i yHi, const Offsets& lo, const Offsets& hi, std::uint8_t* bgr,
                        const Constants& k) {
    const __m128i planes[3] = {_mm_packus_epi16(_mm_add_epi16(yLo, lo.b), _mm_add_epi16(yHi, hi.b)),
                               _mm_packus_epi16(_mm_add_epi16(yLo, lo.g), _mm_add_epi16(yHi, hi.g)),
                               _mm_packus_epi16(_mm_add_epi16(yLo, lo.r), _mm_add_epi16(yHi, hi.r))};
    for (int chunk = 0; chunk < 3; ++chunk)
        store(bgr + 16 * chunk, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], k.bgrMask[chunk][0]),
                                                          _mm_shuffle_epi8(planes[1], k.bgrMask[chunk][1])),
                                             _mm_shuffle_epi8(planes[2], k.bgrMask[chunk][2])));
}

// 16 pixels with one Cb and Cr byte each.
inline void yccToBgrChunk(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr,
                          const Constants& k) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = load(y);
    const __m128i c = _mm_xor_si128(load(cb), k.sign);
    const __m128i d = _mm_xor_si128(load(cr), k.sign);
    const Offsets lo =
        offsets(_mm_srai_epi16(_mm_unpacklo_epi8(zero, c), 7), _mm_srai_epi16(_mm_unpacklo_epi8(zero, d), 7), k);
    const Offsets hi =
        offsets(_mm_srai_epi16(_mm_unpackhi_epi8(zero, c), 7), _mm_srai_epi16(_mm_unpackhi_epi8(zero, d), 7), k);
    storePixels(_mm_unpacklo_epi8(yv, zero), _mm_unpackhi_epi8(yv, zero), lo, hi, bgr, k);
}

void yccToBgrRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    std::uint8_t* const rows[1] = {bgr};
    forEachChunk<kPixels, 1>(rows, 0, width,
                             [&](int j, std::uint8_t* const* out) { yccToBgrChunk(y + j, cb + j, cr + j, out[0], k); });
}

// The steps the composed kernels are made of.  Each writes its lines in
// whole vectors, into the lines' slack.

void chromaPairsToLines(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i evens = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m128i odds = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    for (int j = 0; j < width; j += kPixels) {
        const __m128i v = load(chroma + j);
        store(cb + j, _mm_shuffle_epi8(v, evens));
        store(cr + j, _mm_shuffle_epi8(v, odds));
    }
}

// Odd columns become the rounded mean of their neighbours (pavgb rounds
// halves up, as roundedAverage does); even columns and the last column keep
// their values.  Works in place: every mean reads only even columns.  The
// left neighbours come from the previous chunk's register rather than from
// memory, since reloading bytes just stored stalls on store forwarding.
// The columns after the last whole vector are done one by one: a vector
// there would change the last column.
void interpolateOddColumns(std::uint8_t* line, int width) {
    const __m128i oddLanes = _mm_setr_epi8(-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0);  // from column 1
    int j = 1;
    if (j + kPixels <= width - 1) {
        __m128i previous = _mm_slli_si128(load(line), 15);  // line[0] in the top lane
        for (; j + kPixels <= width - 1; j += kPixels) {
            const __m128i keep = load(line + j);
            const __m128i left = _mm_alignr_epi8(keep, previous, 15);  // line[j - 1 .. j + 14]
            const __m128i mean = _mm_avg_epu8(left, load(line + j + 1));
            store(line + j, _mm_or_si128(_mm_and_si128(oddLanes, mean), _mm_andnot_si128(oddLanes, keep)));
            previous = keep;
        }
    }
    for (; j < width - 1; j += 2) line[j] = meanOf(line[j - 1], line[j + 1]);
}

void interpolateLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; j += kPixels) store(out + j, _mm_avg_epu8(load(a + j), load(b + j)));
}

void packedToYccLines(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i lumaMask = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i cbMask = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i crMask = _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < width; j += kPixels) {
        const __m128i first = load(row + 2 * j);        // pixels j .. j + 7
        const __m128i second = load(row + 2 * j + 16);  // pixels j + 8 .. j + 15
        store(y + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, lumaMask), _mm_shuffle_epi8(second, lumaMask)));
        store(cb + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, cbMask), _mm_shuffle_epi8(second, cbMask)));
        store(cr + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, crMask), _mm_shuffle_epi8(second, crMask)));
    }
}

// Expanded and interpolated in one pass.  With C the chroma line and A[p]
// the rounded mean of C[p] and C[p + 2] (the same component of the next
// pair), Cb is C0 A0 C2 A2 C4 A4 ... and Cr is C1 A1 C3 A3 ...: interleave C
// with A, then sort the 16-bit units into even (Cb) and odd (Cr) ones.  The
// last column has no next pair and keeps its repeated value.
void chromaPairsToLinesInterpolated(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i sortUnits = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (int j = 0; j < width; j += kPixels) {
        const __m128i c = load(chroma + j);
        const __m128i a = _mm_avg_epu8(c, load(chroma + j + 2));
        const __m128i lo = _mm_shuffle_epi8(_mm_unpacklo_epi8(c, a), sortUnits);  // Cb, Cr of columns j .. j + 7
        const __m128i hi = _mm_shuffle_epi8(_mm_unpackhi_epi8(c, a), sortUnits);  // columns j + 8 .. j + 15
        store(cb + j, _mm_unpacklo_epi64(lo, hi));
        store(cr + j, _mm_unpackhi_epi64(lo, hi));
    }
    if (width >= 2) {
        cb[width - 1] = chroma[width - 2];
        cr[width - 1] = chroma[width - 1];
    }
}

}  // namespace

const RowKernels ssse3RowKernels = {
    .name = "ssse3",
    .yccToBgrRow = yccToBgrRow,
    .yccToBgrRowInterpolated = composedYccToBgrRowInterpolated<interpolateLines, yccToBgrRow>,
    .planarBlockToBgrRows = composedPlanarBlockToBgrRows<chromaPairsToLines, yccToBgrRow>,
    .chromaPairsToLinesInterpolated = chromaPairsToLinesInterpolated,
    .packedToBgrRow = composedPackedToBgrRow<packedToYccLines, yccToBgrRow>,
    .packedToBgrRowInterpolated =
        composedPackedToBgrRowInterpolated<packedToYccLines, interpolateOddColumns, yccToBgrRow>,
};

}  // namespace raw2bmp
