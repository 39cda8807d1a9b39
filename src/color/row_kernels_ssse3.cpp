// SSSE3 row kernels (compiled with -mssse3, chosen only when the CPU has
// it): row_kernels_x86_body.h on 16 pixels at a time, one 128-bit vector.
#include <tmmintrin.h>

#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86_body.h"

namespace raw2bmp {

namespace {

// The instructions the body is written in, at 128 bits.
struct Ssse3 {
    using Vec = __m128i;
    // A Vec here is a single 128-bit half, which is why loadHalves and splitHalves have nothing to
    // rearrange.
    static constexpr int kHalves = 1;

    // Unaligned access, since row pointers carry no alignment guarantee.
    static Vec load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
    static void store(std::uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
    // One half only: the vector at p; and two vectors as they are.
    static Vec loadHalves(const std::uint8_t* p) { return load(p); }
    static void splitHalves(Vec first, Vec second, Vec& even, Vec& odd) {
        even = first;
        odd = second;
    }
    // Three vectors of 3-byte pixels, or four of 4-byte ones, already in
    // order.
    static void storeBgr(const Vec (&out)[3], std::uint8_t* pixels) {
        // 48 bytes in all: 16 pixels of 3 bytes.
        for (int i = 0; i < 3; ++i) store(pixels + 16 * i, out[i]);
    }
    static void storeQuads(const Vec (&out)[4], std::uint8_t* pixels) {
        for (int i = 0; i < 4; ++i) store(pixels + 16 * i, out[i]);
    }

    static Vec zero() { return _mm_setzero_si128(); }
    static Vec set8(char x) { return _mm_set1_epi8(x); }
    static Vec set16(short x) { return _mm_set1_epi16(x); }
    static Vec set32(int x) { return _mm_set1_epi32(x); }
    // Needs exactly 16 arguments, the first going to the lowest byte; the cast lets values above
    // 127 through as bit patterns.
    template <typename... Bytes>
    static Vec repeat8(Bytes... b) {
        return _mm_setr_epi8(static_cast<char>(b)...);
    }

    static Vec bitAnd(Vec a, Vec b) { return _mm_and_si128(a, b); }
    static Vec bitOr(Vec a, Vec b) { return _mm_or_si128(a, b); }
    static Vec bitXor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
    static Vec add16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
    static Vec add32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
    // Rounds up, (a + b + 1) >> 1, as roundedAverage does.
    static Vec avg8(Vec a, Vec b) { return _mm_avg_epu8(a, b); }
    // Multiplies signed 16-bit lanes and adds neighbouring products into 32-bit lanes, so two
    // weighted terms are summed without losing bits.
    static Vec madd16(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
    // Each lane is (a * b + 2^14) >> 15, a rounded product: 2 times 22970 gives 62324 >> 15 = 1.
    static Vec mulhrs16(Vec a, Vec b) { return _mm_mulhrs_epi16(a, b); }
    // The shift count is a template parameter because the instruction takes it as an immediate.
    template <int N>
    static Vec slli16(Vec a) {
        return _mm_slli_epi16(a, N);
    }
    template <int N>
    static Vec slli32(Vec a) {
        return _mm_slli_epi32(a, N);
    }
    template <int N>
    static Vec srai16(Vec a) {
        return _mm_srai_epi16(a, N);
    }
    template <int N>
    static Vec srai32(Vec a) {
        return _mm_srai_epi32(a, N);
    }

    static Vec packs32(Vec a, Vec b) { return _mm_packs_epi32(a, b); }
    // Takes signed lanes and clamps them to 0..255: -5 becomes 0 and 300 becomes 255.
    static Vec packus16(Vec a, Vec b) { return _mm_packus_epi16(a, b); }
    static Vec unpacklo8(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
    static Vec unpackhi8(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
    static Vec unpacklo16(Vec a, Vec b) { return _mm_unpacklo_epi16(a, b); }
    static Vec unpackhi16(Vec a, Vec b) { return _mm_unpackhi_epi16(a, b); }
    static Vec unpacklo64(Vec a, Vec b) { return _mm_unpacklo_epi64(a, b); }
    static Vec unpackhi64(Vec a, Vec b) { return _mm_unpackhi_epi64(a, b); }
    // A mask byte with its top bit set yields zero; otherwise its low four bits pick a byte of a.
    static Vec shuffle8(Vec a, Vec m) { return _mm_shuffle_epi8(a, m); }
    // Takes 16 bytes from byte N of low onwards, continuing into high: N = 1 gives low's bytes 1
    // to 15, then high's byte 0.
    template <int N>
    static Vec alignr(Vec high, Vec low) {
        return _mm_alignr_epi8(high, low, N);
    }
};

static_assert(kWidestChunkPixels % kChunkPixels<Ssse3> == 0);

}  // namespace

// Entries follow PixelFormat's order, because the selection code indexes the table by format.
const RowKernels ssse3RowKernels[kPixelFormatCount] = {
    rowKernelsOf<Ssse3, PixelFormat::Bgr>("ssse3"),
    rowKernelsOf<Ssse3, PixelFormat::Rgb>("ssse3"),
    rowKernelsOf<Ssse3, PixelFormat::Bgra>("ssse3"),
    rowKernelsOf<Ssse3, PixelFormat::Rgba>("ssse3"),
};

}  // namespace raw2bmp
