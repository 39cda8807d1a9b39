// SSSE3 row kernels (compiled with -mssse3, chosen only when the CPU has it).
//
// Conversion, 16 pixels at a time, in 16-bit lanes.  With c2 = 2 (Cb - 128)
// and d2 = 2 (Cr - 128):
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
// clamped to 0..255 by the unsigned saturating pack.
#include <tmmintrin.h>

#include <cstring>

#include "color/color.h"
#include "color/row_kernels_compose.h"
#include "color/row_kernels_x86.h"

namespace {

static_assert(kGreenPerCb == 64 * 5638 + 25 && kGreenPerCr == 64 * 11700 + 30);

// This file is built for SSSE3, so it calls no inline function it shares
// with other files (the linker could pick this file's copy for them); the
// tables are plain constant arrays.
//
// pshufb masks that interleave 16 B, 16 G and 16 R bytes into 48 bytes of
// B G R pixels: mask[chunk][channel] builds output bytes 16 chunk ..
// 16 chunk + 15 from that channel's plane.
struct InterleaveMasks {
    std::int8_t mask[3][3][16];
};

constexpr InterleaveMasks makeInterleaveMasks() {
    InterleaveMasks m{};
    for (int chunk = 0; chunk < 3; ++chunk)
        for (int channel = 0; channel < 3; ++channel)
            for (int i = 0; i < 16; ++i) {
                const int k = chunk * 16 + i;
                m.mask[chunk][channel][i] = static_cast<std::int8_t>(k % 3 == channel ? k / 3 : -1);
            }
    return m;
}

constexpr InterleaveMasks kInterleave = makeInterleaveMasks();

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

struct Constants {
    __m128i bgrMask[3][3];
    __m128i red = _mm_set1_epi16(kRedPerCr);
    __m128i blue = _mm_set1_epi16(kBluePerCb);
    __m128i greenHigh = _mm_set_epi16(-11700, -5638, -11700, -5638, -11700, -5638, -11700, -5638);
    __m128i greenLow = _mm_set_epi16(-30, -25, -30, -25, -30, -25, -30, -25);
    __m128i greenHalf = _mm_set1_epi32(2 * kGreenHalf);
    __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
    Constants() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInterleave.mask[chunk][channel]));
    }
};

// Green offsets of four pixels from interleaved (c2, d2) pairs.
inline __m128i greenOffsets(__m128i pairs, const Constants& k) {
    const __m128i high = _mm_slli_epi32(_mm_madd_epi16(pairs, k.greenHigh), 6);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(high, _mm_madd_epi16(pairs, k.greenLow)), k.greenHalf);
    return _mm_srai_epi32(sum, kGreenShift + 1);
}

// Channel values (Y + offset, not yet clamped) of 8 pixels, 16-bit lanes.
struct Channels {
    __m128i b, g, r;
};

// y16 holds 8 luma values; cHigh and dHigh hold 8 chroma bytes, sign bit
// flipped, in the high byte of each lane, so an arithmetic shift by 7 gives
// 2 (x - 128) directly.
inline Channels channels(__m128i y16, __m128i cHigh, __m128i dHigh, const Constants& k) {
    const __m128i c2 = _mm_srai_epi16(cHigh, 7);
    const __m128i d2 = _mm_srai_epi16(dHigh, 7);
    const __m128i g = _mm_packs_epi32(greenOffsets(_mm_unpacklo_epi16(c2, d2), k),
                                      greenOffsets(_mm_unpackhi_epi16(c2, d2), k));
    return {_mm_add_epi16(y16, _mm_mulhrs_epi16(c2, k.blue)), _mm_add_epi16(y16, g),
            _mm_add_epi16(y16, _mm_mulhrs_epi16(d2, k.red))};
}

void convert16(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, const Constants& k) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = load(y);
    const __m128i c = _mm_xor_si128(load(cb), k.sign);
    const __m128i d = _mm_xor_si128(load(cr), k.sign);
    const Channels lo = channels(_mm_unpacklo_epi8(yv, zero), _mm_unpacklo_epi8(zero, c), _mm_unpacklo_epi8(zero, d), k);
    const Channels hi = channels(_mm_unpackhi_epi8(yv, zero), _mm_unpackhi_epi8(zero, c), _mm_unpackhi_epi8(zero, d), k);
    const __m128i planes[3] = {_mm_packus_epi16(lo.b, hi.b), _mm_packus_epi16(lo.g, hi.g), _mm_packus_epi16(lo.r, hi.r)};
    for (int chunk = 0; chunk < 3; ++chunk) {
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], k.bgrMask[chunk][0]),
                                                    _mm_shuffle_epi8(planes[1], k.bgrMask[chunk][1])),
                                       _mm_shuffle_epi8(planes[2], k.bgrMask[chunk][2]));
        store(bgr + 16 * chunk, v);
    }
}

void yccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    static const Constants k;
    int j = 0;
    for (; j + 16 <= width; j += 16) convert16(y + j, cb + j, cr + j, bgr + 3 * j, k);
    if (j < width) {
        // The last few pixels go through a full-width chunk in scratch
        // space, so that nothing is written past the row.
        const auto n = static_cast<std::size_t>(width - j);
        std::uint8_t ty[16] = {}, tcb[16] = {}, tcr[16] = {}, out[48];
        std::memcpy(ty, y + j, n);
        std::memcpy(tcb, cb + j, n);
        std::memcpy(tcr, cr + j, n);
        convert16(ty, tcb, tcr, out, k);
        std::memcpy(bgr + 3 * j, out, 3 * n);
    }
}

}  // namespace

namespace ssse3 {

void expandChromaPairs(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i evens = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m128i odds = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    for (int j = 0; j < width; j += 16) {
        const __m128i v = load(chroma + j);
        store(cb + j, _mm_shuffle_epi8(v, evens));
        store(cr + j, _mm_shuffle_epi8(v, odds));
    }
}

// Expanded and smoothed in one pass.  With C the chroma line and A[p] the
// rounded mean of C[p] and C[p + 2] (the same component of the next pair),
// Cb is C0 A0 C2 A2 C4 A4 ... and Cr is C1 A1 C3 A3 ...: interleave C with
// A, then sort the 16-bit units into even (Cb) and odd (Cr) ones.  The last
// column has no next pair and keeps its repeated value.
void expandSmoothChromaPairs(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i sortUnits = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (int j = 0; j < width; j += 16) {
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

// Odd columns become the rounded mean of their neighbours (pavgb rounds
// halves up, as roundedAverage does); even columns and the last column keep
// their values.  Works in place: every mean reads only even columns.  The
// left neighbours come from the previous chunk's register rather than from
// memory, since reloading bytes just stored stalls on store forwarding.
void smoothOddColumns(std::uint8_t* line, int width) {
    const __m128i oddLanes = _mm_setr_epi8(-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0);  // from column 1
    int j = 1;
    if (j + 16 <= width - 1) {
        __m128i previous = _mm_slli_si128(load(line), 15);  // line[0] in the top lane
        for (; j + 16 <= width - 1; j += 16) {
            const __m128i keep = load(line + j);
            const __m128i left = _mm_alignr_epi8(keep, previous, 15);  // line[j - 1 .. j + 14]
            const __m128i mean = _mm_avg_epu8(left, load(line + j + 1));
            store(line + j, _mm_or_si128(_mm_and_si128(oddLanes, mean), _mm_andnot_si128(oddLanes, keep)));
            previous = keep;
        }
    }
    for (; j < width - 1; j += 2) line[j] = static_cast<std::uint8_t>((line[j - 1] + line[j + 1] + 1) >> 1);
}

void averageLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; j += 16) store(out + j, _mm_avg_epu8(load(a + j), load(b + j)));
}

void splitPackedRow(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    const __m128i lumaMask = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i cbMask = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i crMask = _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < width; j += 16) {
        const __m128i first = load(row + 2 * j);       // pixels j .. j + 7
        const __m128i second = load(row + 2 * j + 16);  // pixels j + 8 .. j + 15
        store(y + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, lumaMask), _mm_shuffle_epi8(second, lumaMask)));
        store(cb + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, cbMask), _mm_shuffle_epi8(second, cbMask)));
        store(cr + j, _mm_unpacklo_epi64(_mm_shuffle_epi8(first, crMask), _mm_shuffle_epi8(second, crMask)));
    }
}

void splitSmoothPackedRow(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, int width) {
    composedSplitSmooth<splitPackedRow, smoothOddColumns>(row, y, cb, cr, width);
}

}  // namespace ssse3

const RowKernels ssse3RowKernels = {
    "ssse3",
    yccRowToBgr,
    composedRowToBgrMean<ssse3::averageLines, yccRowToBgr>,
    composedBlockToBgr<ssse3::expandChromaPairs, yccRowToBgr>,
    ssse3::expandChromaPairs,
    ssse3::expandSmoothChromaPairs,
    ssse3::smoothOddColumns,
    ssse3::averageLines,
    ssse3::splitPackedRow,
    ssse3::splitSmoothPackedRow,
    composedPackedRowToBgr<ssse3::splitPackedRow, yccRowToBgr>,
    composedPackedRowToBgr<ssse3::splitSmoothPackedRow, yccRowToBgr>,
};
