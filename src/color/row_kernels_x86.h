// The arithmetic and the interleave masks of the SSSE3 and AVX2 kernels
// (row_kernels_x86_body.h).  Everything here has internal linkage, for the
// reason row_kernels_simd.h gives.
//
// Conversion arithmetic, in 16-bit lanes.  With c2 = 2 (Cb - 128) and
// d2 = 2 (Cr - 128):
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
// clamped to 0..255 by the unsigned saturating pack.  Chroma enters with its
// sign bit flipped in the high byte of a 16-bit lane, so that an arithmetic
// shift right by 7 gives 2 (x - 128) directly.
#pragma once

#include <cstdint>

#include "color/color.h"
#include "color/row_kernels_simd.h"

namespace raw2bmp {

namespace {

inline constexpr int kGreenCbHigh = 5638, kGreenCbLow = 25;
inline constexpr int kGreenCrHigh = 11700, kGreenCrLow = 30;
static_assert(kGreenPerCb == 64 * kGreenCbHigh + kGreenCbLow && kGreenPerCr == 64 * kGreenCrHigh + kGreenCrLow);

// pshufb masks that interleave 16 B, 16 G and 16 R bytes into 48 bytes of
// B G R pixels: mask[chunk][channel] builds output bytes 16 chunk ..
// 16 chunk + 15 from that channel's plane, repeated for each 128-bit half
// of a vector (AVX2 shuffles within halves).
template <int Halves>
struct InterleaveMasks {
    std::int8_t mask[3][3][16 * Halves];
};

template <int Halves>
constexpr InterleaveMasks<Halves> makeInterleaveMasks() {
    InterleaveMasks<Halves> m{};
    for (int chunk = 0; chunk < 3; ++chunk)
        for (int channel = 0; channel < 3; ++channel)
            for (int half = 0; half < Halves; ++half)
                for (int i = 0; i < 16; ++i) {
                    const int k = chunk * 16 + i;
                    m.mask[chunk][channel][16 * half + i] = static_cast<std::int8_t>(k % 3 == channel ? k / 3 : -1);
                }
    return m;
}

}  // namespace

}  // namespace raw2bmp
