// The AVX-512 traits of row_kernels_x86_body.h: 64 pixels at a time, four
// 128-bit halves of a 512-bit vector, within which AVX-512 BW unpacks,
// packs and shuffles as AVX2 does within its two.  Included by the files
// built for AVX-512 BW and for AVX-512 VBMI, each with its own flags; like
// everything a vector file includes it has internal linkage.
//
// Every mode's width is a multiple of 32 pixels but not always of 64
// (2848): a row's last 32 pixels are then one chunk of the AVX2 traits,
// compiled in the same file (Avx512::Narrower), so that nothing is read
// past a line.  Packed interpolation needs no such chunk: its last chunk is
// read from a copy of the row's end.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "color/row_kernels_avx2.h"

namespace raw2bmp {

namespace {

// The instructions the body is written in, at 512 bits.
struct Avx512 {
    using Vec = __m512i;
    using Narrower = Avx2;
    static constexpr int kHalves = 4;

    static Vec load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint8_t* p, Vec v) { _mm512_storeu_si512(p, v); }
    // Half h from p + 32 h: bytes 0-15 and 32-47 of each 64 bytes, loaded
    // under a mask (the bytes between are not read, so nothing past
    // p + 111 is touched), then the four halves put together.
    static Vec loadHalves(const std::uint8_t* p) {
        constexpr __mmask64 halves = 0x0000FFFF0000FFFFull;
        const Vec low = _mm512_maskz_loadu_epi8(halves, p);
        const Vec high = _mm512_maskz_loadu_epi8(halves, p + 64);
        return _mm512_shuffle_i64x2(low, high, 0x88);  // halves 0, 2 of low, then of high
    }
    // The 16-byte pieces of first and second, 0 1 2 3 | 4 5 6 7, dealt out:
    // 0 2 4 6 to even, 1 3 5 7 to odd.
    static void splitHalves(Vec first, Vec second, Vec& even, Vec& odd) {
        even = _mm512_shuffle_i64x2(first, second, 0x88);
        odd = _mm512_shuffle_i64x2(first, second, 0xDD);
    }
    // Halves l0 .. l3 of the pair a, b: 0 .. 3 are a's, 4 .. 7 b's.
    static Vec halvesOf(Vec a, Vec b, int l0, int l1, int l2, int l3) {
        return _mm512_permutex2var_epi64(
            a, _mm512_setr_epi64(2 * l0, 2 * l0 + 1, 2 * l1, 2 * l1 + 1, 2 * l2, 2 * l2 + 1, 2 * l3, 2 * l3 + 1), b);
    }
    // Three vectors of 3-byte pixels, half h of vector c holding output
    // bytes 48 h + 16 c .. 48 h + 16 c + 15, to 192 bytes in order: output
    // vector i is 16-byte chunks 4 i .. 4 i + 3, chunk 3 h + c being half h
    // of vector c.  Each takes its four halves from three vectors, in two
    // two-vector permutes.
    static void storeBgr(const Vec (&out)[3], std::uint8_t* pixels) {
        const Vec a = out[0], b = out[1], c = out[2];
        store(pixels, halvesOf(halvesOf(a, b, 0, 4, 1, 1), c, 0, 1, 4, 2));        // a0 b0 c0 a1
        store(pixels + 64, halvesOf(halvesOf(b, c, 1, 5, 2, 2), a, 0, 1, 6, 2));   // b1 c1 a2 b2
        store(pixels + 128, halvesOf(halvesOf(c, a, 2, 7, 3, 3), b, 0, 1, 7, 2));  // c2 a3 b3 c3
    }
    // Four vectors of 4-byte pixels, half h of vector q holding pixels
    // 16 h + 4 q .. 16 h + 4 q + 3, to 256 bytes in order: output vector i is
    // half i of each of the four, a 4 x 4 transpose of halves.
    static void storeQuads(const Vec (&out)[4], std::uint8_t* pixels) {
        const Vec lowHalves01 = _mm512_shuffle_i64x2(out[0], out[1], 0x44);   // 0.0 0.1 1.0 1.1
        const Vec lowHalves23 = _mm512_shuffle_i64x2(out[2], out[3], 0x44);   // 2.0 2.1 3.0 3.1
        const Vec highHalves01 = _mm512_shuffle_i64x2(out[0], out[1], 0xEE);  // 0.2 0.3 1.2 1.3
        const Vec highHalves23 = _mm512_shuffle_i64x2(out[2], out[3], 0xEE);  // 2.2 2.3 3.2 3.3
        store(pixels, _mm512_shuffle_i64x2(lowHalves01, lowHalves23, 0x88));
        store(pixels + 64, _mm512_shuffle_i64x2(lowHalves01, lowHalves23, 0xDD));
        store(pixels + 128, _mm512_shuffle_i64x2(highHalves01, highHalves23, 0x88));
        store(pixels + 192, _mm512_shuffle_i64x2(highHalves01, highHalves23, 0xDD));
    }

    static Vec zero() { return _mm512_setzero_si512(); }
    static Vec set8(char x) { return _mm512_set1_epi8(x); }
    static Vec set16(short x) { return _mm512_set1_epi16(x); }
    static Vec set32(int x) { return _mm512_set1_epi32(x); }
    // The same 16 bytes in each half.
    template <typename... Bytes>
    static Vec repeat8(Bytes... b) {
        return _mm512_broadcast_i32x4(_mm_setr_epi8(static_cast<char>(b)...));
    }

    static Vec bitAnd(Vec a, Vec b) { return _mm512_and_si512(a, b); }
    static Vec bitOr(Vec a, Vec b) { return _mm512_or_si512(a, b); }
    static Vec bitXor(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
    static Vec add16(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
    static Vec add32(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
    static Vec avg8(Vec a, Vec b) { return _mm512_avg_epu8(a, b); }
    static Vec madd16(Vec a, Vec b) { return _mm512_madd_epi16(a, b); }
    static Vec mulhrs16(Vec a, Vec b) { return _mm512_mulhrs_epi16(a, b); }
    template <int N>
    static Vec slli16(Vec a) {
        return _mm512_slli_epi16(a, N);
    }
    template <int N>
    static Vec slli32(Vec a) {
        return _mm512_slli_epi32(a, N);
    }
    template <int N>
    static Vec srai16(Vec a) {
        return _mm512_srai_epi16(a, N);
    }
    template <int N>
    static Vec srai32(Vec a) {
        return _mm512_srai_epi32(a, N);
    }

    static Vec packs32(Vec a, Vec b) { return _mm512_packs_epi32(a, b); }
    static Vec packus16(Vec a, Vec b) { return _mm512_packus_epi16(a, b); }
    static Vec unpacklo8(Vec a, Vec b) { return _mm512_unpacklo_epi8(a, b); }
    static Vec unpackhi8(Vec a, Vec b) { return _mm512_unpackhi_epi8(a, b); }
    static Vec unpacklo16(Vec a, Vec b) { return _mm512_unpacklo_epi16(a, b); }
    static Vec unpackhi16(Vec a, Vec b) { return _mm512_unpackhi_epi16(a, b); }
    static Vec unpacklo64(Vec a, Vec b) { return _mm512_unpacklo_epi64(a, b); }
    static Vec unpackhi64(Vec a, Vec b) { return _mm512_unpackhi_epi64(a, b); }
    static Vec shuffle8(Vec a, Vec m) { return _mm512_shuffle_epi8(a, m); }
    template <int N>
    static Vec alignr(Vec high, Vec low) {
        return _mm512_alignr_epi8(high, low, N);
    }
};

}  // namespace

}  // namespace raw2bmp
