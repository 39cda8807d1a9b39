// The AVX2 traits of row_kernels_x86_body.h: 32 pixels at a time, two
// 128-bit halves of a 256-bit vector, within which AVX2 unpacks, packs and
// shuffles.  Included by the files built for AVX2 and for AVX-512 (whose
// rows end in AVX2 chunks where they are not whole 64-pixel chunks); like
// everything a vector file includes it has internal linkage, so each file
// gets its own copy built with its own flags.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace raw2bmp {

namespace {

// The instructions the body is written in, at 256 bits.
struct Avx2 {
    using Vec = __m256i;
    static constexpr int kHalves = 2;

    static Vec load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
    static void store(std::uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
    // Two 16-byte loads, one for each half: p and p + 32.
    static Vec loadHalves(const std::uint8_t* p) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
    }
    // The 16-byte pieces of first and second, 0 1 | 2 3, dealt out: 0 2 to
    // even, 1 3 to odd.
    static void splitHalves(Vec first, Vec second, Vec& even, Vec& odd) {
        even = _mm256_permute2x128_si256(first, second, 0x20);
        odd = _mm256_permute2x128_si256(first, second, 0x31);
    }
    // Three vectors of 3-byte pixels whose low halves hold pixels 0 .. 15
    // and high halves 16 .. 31, to 96 bytes in order.
    static void storeBgr(const Vec (&out)[3], std::uint8_t* pixels) {
        store(pixels, _mm256_permute2x128_si256(out[0], out[1], 0x20));
        store(pixels + 32, _mm256_permute2x128_si256(out[2], out[0], 0x30));
        store(pixels + 64, _mm256_permute2x128_si256(out[1], out[2], 0x31));
    }
    // Four vectors of 4-byte pixels, vector q holding pixels 4 q .. 4 q + 3
    // in its low half and 16 + 4 q .. 19 + 4 q in its high half, to 128
    // bytes in order.
    static void storeQuads(const Vec (&out)[4], std::uint8_t* pixels) {
        store(pixels, _mm256_permute2x128_si256(out[0], out[1], 0x20));
        store(pixels + 32, _mm256_permute2x128_si256(out[2], out[3], 0x20));
        store(pixels + 64, _mm256_permute2x128_si256(out[0], out[1], 0x31));
        store(pixels + 96, _mm256_permute2x128_si256(out[2], out[3], 0x31));
    }

    static Vec zero() { return _mm256_setzero_si256(); }
    static Vec set8(char x) { return _mm256_set1_epi8(x); }
    static Vec set16(short x) { return _mm256_set1_epi16(x); }
    static Vec set32(int x) { return _mm256_set1_epi32(x); }
    // The same 16 bytes in each half.
    template <typename... Bytes>
    static Vec repeat8(Bytes... b) {
        return _mm256_setr_epi8(static_cast<char>(b)..., static_cast<char>(b)...);
    }

    static Vec bitAnd(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    static Vec bitOr(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    static Vec bitXor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
    static Vec add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
    static Vec add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
    static Vec avg8(Vec a, Vec b) { return _mm256_avg_epu8(a, b); }
    static Vec madd16(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
    static Vec mulhrs16(Vec a, Vec b) { return _mm256_mulhrs_epi16(a, b); }
    template <int N>
    static Vec slli16(Vec a) {
        return _mm256_slli_epi16(a, N);
    }
    template <int N>
    static Vec slli32(Vec a) {
        return _mm256_slli_epi32(a, N);
    }
    template <int N>
    static Vec srai16(Vec a) {
        return _mm256_srai_epi16(a, N);
    }
    template <int N>
    static Vec srai32(Vec a) {
        return _mm256_srai_epi32(a, N);
    }

    static Vec packs32(Vec a, Vec b) { return _mm256_packs_epi32(a, b); }
    static Vec packus16(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
    static Vec unpacklo8(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
    static Vec unpackhi8(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
    static Vec unpacklo16(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
    static Vec unpackhi16(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
    static Vec unpacklo64(Vec a, Vec b) { return _mm256_unpacklo_epi64(a, b); }
    static Vec unpackhi64(Vec a, Vec b) { return _mm256_unpackhi_epi64(a, b); }
    static Vec shuffle8(Vec a, Vec m) { return _mm256_shuffle_epi8(a, m); }
    template <int N>
    static Vec alignr(Vec high, Vec low) {
        return _mm256_alignr_epi8(high, low, N);
    }
};

}  // namespace

}  // namespace raw2bmp
