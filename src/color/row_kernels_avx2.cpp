// AVX2 conversion kernel (compiled with -mavx2, chosen only when the CPU has
// it): the SSSE3 arithmetic of row_kernels_ssse3.cpp on 32 pixels at a time.
// The chroma kernels are the SSSE3 ones.
//
// AVX2 unpacks and packs work within each 128-bit half, so after unpacking
// to 16 bits and packing back the bytes are in their original order, and
// each half holds 16 consecutive pixels: the SSSE3 interleave masks apply to
// each half, and the halves are reassembled into 96 bytes of output.
#include <immintrin.h>

#include "color/color.h"
#include "color/row_kernels_x86.h"

namespace {

// Built for AVX2: no inline function shared with other files is called
// here (see row_kernels_ssse3.cpp), and the tables are plain arrays.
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
    Constants() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                bgrMask[chunk][channel] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kInterleave.mask[chunk][channel]));
    }
};

static_assert(kGreenPerCb == 64 * 5638 + 25 && kGreenPerCr == 64 * 11700 + 30);

inline __m256i greenOffsets(__m256i pairs, const Constants& k) {
    const __m256i high = _mm256_slli_epi32(_mm256_madd_epi16(pairs, k.greenHigh), 6);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(high, _mm256_madd_epi16(pairs, k.greenLow)), k.greenHalf);
    return _mm256_srai_epi32(sum, kGreenShift + 1);
}

struct Channels {
    __m256i b, g, r;
};

inline Channels channels(__m256i y16, __m256i cHigh, __m256i dHigh, const Constants& k) {
    const __m256i c2 = _mm256_srai_epi16(cHigh, 7);
    const __m256i d2 = _mm256_srai_epi16(dHigh, 7);
    const __m256i g = _mm256_packs_epi32(greenOffsets(_mm256_unpacklo_epi16(c2, d2), k),
                                         greenOffsets(_mm256_unpackhi_epi16(c2, d2), k));
    return {_mm256_add_epi16(y16, _mm256_mulhrs_epi16(c2, k.blue)), _mm256_add_epi16(y16, g),
            _mm256_add_epi16(y16, _mm256_mulhrs_epi16(d2, k.red))};
}

void yccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int width) {
    static const Constants k;
    const __m256i zero = _mm256_setzero_si256();
    for (int j = 0; j < width; j += 32, bgr += 96) {
        const __m256i yv = load(y + j);
        const __m256i c = _mm256_xor_si256(load(cb + j), k.sign);
        const __m256i d = _mm256_xor_si256(load(cr + j), k.sign);
        const Channels lo = channels(_mm256_unpacklo_epi8(yv, zero), _mm256_unpacklo_epi8(zero, c),
                                     _mm256_unpacklo_epi8(zero, d), k);
        const Channels hi = channels(_mm256_unpackhi_epi8(yv, zero), _mm256_unpackhi_epi8(zero, c),
                                     _mm256_unpackhi_epi8(zero, d), k);
        const __m256i planes[3] = {_mm256_packus_epi16(lo.b, hi.b), _mm256_packus_epi16(lo.g, hi.g),
                                   _mm256_packus_epi16(lo.r, hi.r)};
        __m256i out[3];
        for (int chunk = 0; chunk < 3; ++chunk)
            out[chunk] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(planes[0], k.bgrMask[chunk][0]),
                                                         _mm256_shuffle_epi8(planes[1], k.bgrMask[chunk][1])),
                                         _mm256_shuffle_epi8(planes[2], k.bgrMask[chunk][2]));
        // Low halves: pixels j .. j + 15; high halves: j + 16 .. j + 31.
        store(bgr, _mm256_permute2x128_si256(out[0], out[1], 0x20));
        store(bgr + 32, _mm256_permute2x128_si256(out[2], out[0], 0x30));
        store(bgr + 64, _mm256_permute2x128_si256(out[1], out[2], 0x31));
    }
}

void averageLines(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width) {
    for (int j = 0; j < width; j += 32) store(out + j, _mm256_avg_epu8(load(a + j), load(b + j)));
}

}  // namespace

const RowKernels avx2RowKernels = {
    "avx2", yccRowToBgr, ssse3::expandChromaPairs, ssse3::smoothOddColumns, averageLines, ssse3::splitPackedRow,
};
