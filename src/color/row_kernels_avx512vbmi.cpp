// AVX-512 VBMI row kernels (compiled with -mavx512vbmi as well, chosen only
// when the CPU has it: Ice Lake and later, Zen 4 and later): the AVX-512
// kernels with the 3-byte formats' interleave done by byte permutes across
// the whole vector.
//
// The three planes hold 64 consecutive pixels each (each 128-bit half
// holds 16 of them, in order), so output byte k of the chunk's 192 is byte
// k / 3 of plane k % 3.  Each 64-byte output vector takes its bytes from
// the first two planes with one two-table permute (vpermt2b) and those of
// the third plane with one masked permute (vpermb): six permutes in place
// of nine in-half shuffles, six ORs and six half permutes.
#include "color/row_kernels_avx512.h"
#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86_body.h"

namespace raw2bmp {

namespace {

// For output vector i: the index of each byte in the first two planes
// (first 0..63, green 64..127), its index in the third plane, and which
// bytes come from the third.
struct Interleave {
    std::uint8_t firstTwo[3][64];
    std::uint8_t third[3][64];
    std::uint64_t fromThird[3];
};

constexpr Interleave makeInterleave() {
    Interleave m{};
    for (int i = 0; i < 3; ++i)
        for (int t = 0; t < 64; ++t) {
            const int k = 64 * i + t, pixel = k / 3, plane = k % 3;
            m.firstTwo[i][t] = static_cast<std::uint8_t>(plane == 1 ? 64 + pixel : pixel);
            m.third[i][t] = static_cast<std::uint8_t>(pixel);
            if (plane == 2) m.fromThird[i] |= std::uint64_t{1} << t;
        }
    return m;
}

inline constexpr Interleave kInterleave = makeInterleave();

struct Avx512Vbmi : Avx512 {
    // Three planes of 64 pixels to 192 bytes of 3-byte pixels.
    static void interleave3(Vec first, Vec green, Vec third, std::uint8_t* pixels) {
        for (int i = 0; i < 3; ++i) {
            const Vec firstTwo = _mm512_permutex2var_epi8(first, load(kInterleave.firstTwo[i]), green);
            store(pixels + 64 * i,
                  _mm512_mask_permutexvar_epi8(firstTwo, kInterleave.fromThird[i], load(kInterleave.third[i]), third));
        }
    }
};

}  // namespace

const RowKernels avx512VbmiRowKernels[kPixelFormatCount] = {
    rowKernelsOf<Avx512Vbmi, PixelFormat::Bgr>("avx512vbmi"),
    rowKernelsOf<Avx512Vbmi, PixelFormat::Rgb>("avx512vbmi"),
    rowKernelsOf<Avx512Vbmi, PixelFormat::Bgra>("avx512vbmi"),
    rowKernelsOf<Avx512Vbmi, PixelFormat::Rgba>("avx512vbmi"),
};

}  // namespace raw2bmp
