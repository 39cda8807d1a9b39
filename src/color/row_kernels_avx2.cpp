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
// Built for AVX2: no inline function or template instance shared with other
// files is used here (the linker could pick this file's copy for them), and
// the tables are plain arrays.
#include <immintrin.h>

#include <cstring>

#include "color/color.h"
#include "color/row_kernels_x86.h"

namespace {

struct InterleaveMasks {
    std::int8_t mask[3][3][32];  // the SSSE3 masks, once for each half
};

constexpr InterleaveMasks makeInterleaveMasks() {
    InterleaveMasks m{};
    for (int chunk = 0; chunk < 3; ++chunk)
        for (int channel = 0; channel < 3; ++channel)
            for (int i = 0; i < 16; ++i) {
                const int k = chunk * 16 + i;
                m.mask[chunk][channel][i] = m.mask[chunk][channel][i + 16] =
                    static_cast<std::int8_t>(k % 3 == channel ? k / 3 : -1);
            }
    return m;
}

constexpr InterleaveMasks kInterleave = makeInterleaveMasks();

static_assert(kGreenPerCb == 64 * 5638 + 25 && kGreenPerCr == 64 * 11700 + 30);

inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

struct Constants {
    __m256i bgrMask[3][3];
    __m256i red = _mm256_set1_epi16(kRedPerCr);
    __m256i blue = _mm256_set1_epi16(kBluePerCb);
    __m256i greenHigh = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-11700) << 16) | static_cast<std::uint16_t>(-5638)));
    __m256i greenLow = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-30) << 16) | static_cast<std::uint16_t>(-25)));
    __m256i greenHalf = _mm256_set1_epi32(2 * kGreenHalf);
    __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    Constants() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kInterleave.mask[chunk][channel]));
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

// 32 pixels: luma y, offsets lo for lanes [0-7 | 16-23] and hi for
// [8-15 | 24-31], to 96 bytes of B G R.
inline void storePixels16(__m256i yLo, __m256i yHi, const Offsets& lo, const Offsets& hi, std::uint8_t* bgr,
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

inline void storePixels(__m256i y, const Offsets& lo, const Offsets& hi, std::uint8_t* bgr, const Constants& k) {
    const __m256i zero = _mm256_setzero_si256();
    storePixels16(_mm256_unpacklo_epi8(y, zero), _mm256_unpackhi_epi8(y, zero), lo, hi, bgr, k);
}

// 32 pixels with one Cb and Cr byte each, all three in linear order.
inline void convert32Linear(__m256i y, __m256i cb, __m256i cr, std::uint8_t* bgr, const Constants& k) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c = _mm256_xor_si256(cb, k.sign);
    const __m256i d = _mm256_xor_si256(cr, k.sign);
    // Chroma in the high byte of each lane: an arithmetic shift by 7 gives 2 (x - 128).
    const Offsets lo = offsets(_mm256_srai_epi16(_mm256_unpacklo_epi8(zero, c), 7),
                               _mm256_srai_epi16(_mm256_unpacklo_epi8(zero, d), 7), k);
    const Offsets hi = offsets(_mm256_srai_epi16(_mm256_unpackhi_epi8(zero, c), 7),
                               _mm256_srai_epi16(_mm256_unpackhi_epi8(zero, d), 7), k);
    storePixels(y, lo, hi, bgr, k);
}

inline void convert32(const std::uint8_t* y, __m256i cb, __m256i cr, std::uint8_t* bgr, const Constants& k) {
    convert32Linear(load(y), cb, cr, bgr, k);
}

// Runs chunk(j, y, ..., out) over full 32-pixel chunks, then once more for
// the remaining pixels with inputs copied into zero-padded scratch space,
// so that nothing is written past the row.
template <int Inputs, typename Chunk>
inline void forEachChunk(const std::uint8_t* const (&lines)[Inputs], std::uint8_t* bgr, int width, Chunk chunk) {
    int j = 0;
    for (; j + 32 <= width; j += 32) {
        const std::uint8_t* at[Inputs];
        for (int i = 0; i < Inputs; ++i) at[i] = lines[i] + j;
        chunk(at, bgr + 3 * j);
    }
    if (j < width) {
        const auto n = static_cast<std::size_t>(width - j);
        alignas(32) std::uint8_t scratch[Inputs][64] = {};
        alignas(32) std::uint8_t out[96];
        const std::uint8_t* at[Inputs];
        for (int i = 0; i < Inputs; ++i) {
            std::memcpy(scratch[i], lines[i] + j, n);
            at[i] = scratch[i];
        }
        chunk(at, out);
        std::memcpy(bgr + 3 * j, out, 3 * n);
    }
}

void yccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    const std::uint8_t* const lines[3] = {y, cb, cr};
    forEachChunk<3>(lines, bgr, width, [&k](const std::uint8_t* const* at, std::uint8_t* out) {
        convert32(at[0], load(at[1]), load(at[2]), out, k);
    });
}

void yccRowToBgrMean(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB, const std::uint8_t* crA,
                     const std::uint8_t* crB, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    const std::uint8_t* const lines[5] = {y, cbA, cbB, crA, crB};
    forEachChunk<5>(lines, bgr, width, [&k](const std::uint8_t* const* at, std::uint8_t* out) {
        convert32(at[0], _mm256_avg_epu8(load(at[1]), load(at[2])), _mm256_avg_epu8(load(at[3]), load(at[4])), out, k);
    });
}

// Offsets of 16 chroma pairs (linear, 32 bytes Cb Cr Cb Cr ...), each
// repeated over its two columns, in the lane layout storePixels expects.
inline void pairOffsets(__m256i chromaPairs, Offsets& lo, Offsets& hi, const Constants& k) {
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

void yccBlockToBgr(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma, std::uint8_t* top,
                   std::uint8_t* bottom, int width) {
    const Constants& k = constants();
    int j = 0;
    for (; j + 32 <= width; j += 32) {
        Offsets lo, hi;
        pairOffsets(load(chroma + j), lo, hi, k);
        storePixels(load(upper + j), lo, hi, top + 3 * j, k);
        storePixels(load(lower + j), lo, hi, bottom + 3 * j, k);
    }
    if (j < width) {
        const auto n = static_cast<std::size_t>(width - j);
        alignas(32) std::uint8_t u[32] = {}, l[32] = {}, c[32] = {};
        alignas(32) std::uint8_t outTop[96], outBottom[96];
        std::memcpy(u, upper + j, n);
        std::memcpy(l, lower + j, n);
        std::memcpy(c, chroma + j, n);
        Offsets lo, hi;
        pairOffsets(load(c), lo, hi, k);
        storePixels(load(u), lo, hi, outTop, k);
        storePixels(load(l), lo, hi, outBottom, k);
        std::memcpy(top + 3 * j, outTop, 3 * n);
        std::memcpy(bottom + 3 * j, outBottom, 3 * n);
    }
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
    const __m256i high = _mm256_or_si256(_mm256_shuffle_epi8(evenFrom, mask(evenMask)), _mm256_shuffle_epi8(oddFrom, mask(oddMask)));
    return _mm256_srai_epi16(_mm256_xor_si256(high, signHigh), 7);
}

// 32 pixels from 64 row bytes at row, with chroma repeated: as in the
// planar block kernel, the offsets are computed once per pair.  The loads
// take pixels [0-7 | 16-23] and [8-15 | 24-31], so the pairs come out
// linear and the luma in the layout of the 16-bit arithmetic.
inline void packedChunk(const std::uint8_t* row, std::uint8_t* bgr, const Constants& k) {
    const __m256i a = loadHalves(row, row + 32), b = loadHalves(row + 16, row + 48);
    const __m256i pairs = _mm256_or_si256(_mm256_shuffle_epi8(a, mask(kPacked.pairs[0])), _mm256_shuffle_epi8(b, mask(kPacked.pairs[1])));
    Offsets lo, hi;
    pairOffsets(pairs, lo, hi, k);
    storePixels16(_mm256_shuffle_epi8(a, mask(kPacked.luma16)), _mm256_shuffle_epi8(b, mask(kPacked.luma16)), lo, hi, bgr, k);
}

// 32 pixels with interpolated chroma.  row - 4 .. row + 67 must be readable.
// The loads take pixels [0-7 | 16-23] and [8-15 | 24-31], the layout the
// 16-bit arithmetic works in, so that no lane-crossing step is needed.  Odd
// columns take the mean of the Cb 4 bytes on, even columns the mean of the
// Cr 4 bytes back.
inline void packedSmoothChunk(const std::uint8_t* row, std::uint8_t* bgr, const Constants& k) {
    const __m256i signHigh = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i a = loadHalves(row, row + 32), b = loadHalves(row + 16, row + 48);
    // Each half of b continues the same half of a, so a shift across the
    // pair gives two of the four neighbour vectors without loading them.
    const __m256i aheadA = _mm256_avg_epu8(a, _mm256_alignr_epi8(b, a, 4));    // row + 4 | row + 36
    const __m256i aheadB = _mm256_avg_epu8(b, loadHalves(row + 20, row + 52));
    const __m256i backA = _mm256_avg_epu8(a, loadHalves(row - 4, row + 28));
    const __m256i backB = _mm256_avg_epu8(b, _mm256_alignr_epi8(b, a, 12));   // row + 12 | row + 44
    const Offsets lo = offsets(chroma16(a, kPacked.evenCb16, aheadA, kPacked.oddCb16, signHigh),
                               chroma16(backA, kPacked.evenCr16, a, kPacked.oddCr16, signHigh), k);
    const Offsets hi = offsets(chroma16(b, kPacked.evenCb16, aheadB, kPacked.oddCb16, signHigh),
                               chroma16(backB, kPacked.evenCr16, b, kPacked.oddCr16, signHigh), k);
    storePixels16(_mm256_shuffle_epi8(a, mask(kPacked.luma16)), _mm256_shuffle_epi8(b, mask(kPacked.luma16)), lo, hi, bgr, k);
}

void yccPackedRowToBgr(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    int j = 0;
    for (; j + 32 <= width; j += 32) packedChunk(row + 2 * j, bgr + 3 * j, k);
    if (j < width) {
        const auto n = static_cast<std::size_t>(width - j);
        alignas(32) std::uint8_t in[64] = {}, out[96];
        std::memcpy(in, row + 2 * j, 2 * n);
        packedChunk(in, out, k);
        std::memcpy(bgr + 3 * j, out, 3 * n);
    }
}

// The first and last chunks of a row go through scratch copies whose
// missing neighbours are set so that the means keep the edge values: before
// column 0 a Cr equal to the first Cr, after the last column a Cb equal to
// the last Cb (roundedAverage(x, x) = x).  This is one such chunk, of at
// most 32 pixels, at column j.
void packedSmoothEdgeChunk(const std::uint8_t* row, std::uint8_t* bgr, int j, int width, const Constants& k) {
    const int n = width - j < 32 ? width - j : 32;
    alignas(32) std::uint8_t in[4 + 64 + 8] = {}, out[96];
    std::uint8_t* at = in + 4;
    if (j != 0) std::memcpy(in, row + 2 * j - 4, 4);
    std::memcpy(at, row + 2 * j, static_cast<std::size_t>(2 * n + (j + n < width ? 4 : 0)));
    if (j == 0) in[3] = row[3];
    if (j + n == width) at[2 * n + 1] = row[2 * width - 3];
    packedSmoothChunk(at, out, k);
    std::memcpy(bgr + 3 * j, out, static_cast<std::size_t>(3 * n));
}

void yccPackedRowToBgrSmooth(const std::uint8_t* row, std::uint8_t* bgr, int width) {
    const Constants& k = constants();
    const int lastChunk = (width - 1) / 32 * 32;
    packedSmoothEdgeChunk(row, bgr, 0, width, k);
    for (int j = 32; j < lastChunk; j += 32) packedSmoothChunk(row + 2 * j, bgr + 3 * j, k);
    if (lastChunk > 0) packedSmoothEdgeChunk(row, bgr, lastChunk, width, k);
}

void averageLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; j += 32) store(out + j, _mm256_avg_epu8(load(a + j), load(b + j)));
}

}  // namespace

const RowKernels avx2RowKernels = {
    "avx2",
    yccRowToBgr,
    yccRowToBgrMean,
    yccBlockToBgr,
    ssse3::expandChromaPairs,
    ssse3::expandSmoothChromaPairs,
    ssse3::smoothOddColumns,
    averageLines,
    ssse3::splitPackedRow,
    ssse3::splitSmoothPackedRow,
    yccPackedRowToBgr,
    yccPackedRowToBgrSmooth,
};
