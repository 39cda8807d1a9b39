// NEON row kernels for aarch64, where NEON is part of every CPU, and for
// 32-bit ARM (ARMv7), where the CPU's capabilities decide at run time.  The
// arithmetic is that of the x86 kernels, in
// 16-bit lanes, with c2 = 2 (Cb - 128) and d2 = 2 (Cr - 128):
//
//   red offset    vqrdmulh(d2, 22970) = sat((2 d2 22970 + 2^15) >> 16)
//                                     = floor((8192 + 22970 d) / 2^14)
//                 (pmulhrsw's counterpart; |2 d2 22970| < 2^31, so the
//                 saturation never acts)
//   blue offset   vqrdmulh(c2, 29033), likewise
//   green offset  floor((2^20 - 360857 c2 - 748830 d2) / 2^21), formed
//                 exactly in 32-bit lanes (|sum| < 2^29) with the portable
//                 code's own constants; the narrowing shift takes 16 bits
//                 and an arithmetic shift the other 5, and floor(floor(x /
//                 2^16) / 2^5) = floor(x / 2^21)
//
// so the results are those of the portable code bit for bit.  Each channel
// is Y + offset (a widening add of the luma bytes), clamped to 0..255 by
// the saturating narrow to unsigned bytes, and vst3q_u8 interleaves B, G, R
// (or R, G, B), vst4q_u8 the same with a fourth byte of 255.
// The rounded mean of two chroma bytes is vrhaddq_u8, (a + b + 1) >> 1 like
// roundedAverage.
//
// Structure repeats the AVX2 file: conversions run on whole chunks through
// forEachChunk, the planar block and the packed kernels compute offsets
// once per chroma pair, and packed interpolation takes its first and last
// chunks from copies that supply the neighbours outside the image.
#include <arm_neon.h>

#include "color/color.h"
#include "color/row_kernels_detail.h"
#include "color/row_kernels_simd.h"

namespace raw2bmp {

namespace {

// The few steps that AArch64 does on the upper half of a vector, or as one
// zip, in a single instruction; 32-bit ARM builds the same lanes from
// halves.
#if defined(__aarch64__)
inline int32x4_t widenHigh(int16x8_t x) { return vmovl_high_s16(x); }
inline int16x8_t doubledHigh(int8x16_t x) { return vshll_high_n_s8(x, 1); }
inline uint16x8_t addHigh(uint16x8_t sum, uint8x16_t bytes) { return vaddw_high_u8(sum, bytes); }
inline int16x8_t upperHalves(int32x4_t lo, int32x4_t hi) { return vshrn_high_n_s32(vshrn_n_s32(lo, 16), hi, 16); }
inline uint8x16_t saturated(int16x8_t lo, int16x8_t hi) { return vqmovun_high_s16(vqmovun_s16(lo), hi); }
inline int16x8_t zipLow(int16x8_t a, int16x8_t b) { return vzip1q_s16(a, b); }
inline int16x8_t zipHigh(int16x8_t a, int16x8_t b) { return vzip2q_s16(a, b); }
inline uint8x16_t zipLow(uint8x16_t a, uint8x16_t b) { return vzip1q_u8(a, b); }
inline uint8x16_t zipHigh(uint8x16_t a, uint8x16_t b) { return vzip2q_u8(a, b); }
#else
inline int32x4_t widenHigh(int16x8_t x) { return vmovl_s16(vget_high_s16(x)); }
inline int16x8_t doubledHigh(int8x16_t x) { return vshll_n_s8(vget_high_s8(x), 1); }
inline uint16x8_t addHigh(uint16x8_t sum, uint8x16_t bytes) { return vaddw_u8(sum, vget_high_u8(bytes)); }
inline int16x8_t upperHalves(int32x4_t lo, int32x4_t hi) {
    return vcombine_s16(vshrn_n_s32(lo, 16), vshrn_n_s32(hi, 16));
}
inline uint8x16_t saturated(int16x8_t lo, int16x8_t hi) { return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi)); }
inline int16x8_t zipLow(int16x8_t a, int16x8_t b) { return vzipq_s16(a, b).val[0]; }
inline int16x8_t zipHigh(int16x8_t a, int16x8_t b) { return vzipq_s16(a, b).val[1]; }
inline uint8x16_t zipLow(uint8x16_t a, uint8x16_t b) { return vzipq_u8(a, b).val[0]; }
inline uint8x16_t zipHigh(uint8x16_t a, uint8x16_t b) { return vzipq_u8(a, b).val[1]; }
#endif

// Offsets of 8 pixels (16-bit lanes).
struct Offsets {
    int16x8_t b, g, r;
};

inline int16x8_t greenOffsets(int16x8_t c2, int16x8_t d2) {
    const int32x4_t half = vdupq_n_s32(2 * kGreenHalf);
    const int32x4_t lo = vmlaq_n_s32(vmlaq_n_s32(half, vmovl_s16(vget_low_s16(c2)), -kGreenPerCb),
                                     vmovl_s16(vget_low_s16(d2)), -kGreenPerCr);
    const int32x4_t hi = vmlaq_n_s32(vmlaq_n_s32(half, widenHigh(c2), -kGreenPerCb), widenHigh(d2), -kGreenPerCr);
    return vshrq_n_s16(upperHalves(lo, hi), kGreenShift + 1 - 16);
}

inline Offsets offsets(int16x8_t c2, int16x8_t d2) {
    return {vqrdmulhq_n_s16(c2, kBluePerCb), greenOffsets(c2, d2), vqrdmulhq_n_s16(d2, kRedPerCr)};
}

// Chroma bytes as 2 (x - 128): the sign bit flipped makes them signed
// bytes x - 128, which a widening shift doubles.
inline int8x16_t centred(uint8x16_t chroma) { return vreinterpretq_s8_u8(veorq_u8(chroma, vdupq_n_u8(0x80))); }
inline int16x8_t low2(int8x16_t x) { return vshll_n_s8(vget_low_s8(x), 1); }
inline int16x8_t high2(int8x16_t x) { return doubledHigh(x); }

// Offsets of 16 pixels, each with its own Cb and Cr byte.
inline void pixelOffsets(uint8x16_t cb, uint8x16_t cr, Offsets& lo, Offsets& hi) {
    const int8x16_t c = centred(cb), d = centred(cr);
    lo = offsets(low2(c), low2(d));
    hi = offsets(high2(c), high2(d));
}

// One channel of 16 pixels: luma plus offsets (wrapping 16-bit adds, which
// give the signed sum), narrowed with saturation.
inline uint8x16_t channel(uint8x16_t y, int16x8_t lo, int16x8_t hi) {
    const int16x8_t sumLo = vreinterpretq_s16_u16(vaddw_u8(vreinterpretq_u16_s16(lo), vget_low_u8(y)));
    const int16x8_t sumHi = vreinterpretq_s16_u16(addHigh(vreinterpretq_u16_s16(hi), y));
    return saturated(sumLo, sumHi);
}

// 16 pixels, luma y in order, offsets lo for pixels 0-7 and hi for 8-15,
// to 16 pixels of format F.
template <PixelFormat F>
inline void storePixels(uint8x16_t y, const Offsets& lo, const Offsets& hi, std::uint8_t* pixels) {
    const uint8x16_t blue = channel(y, lo.b, hi.b), green = channel(y, lo.g, hi.g), red = channel(y, lo.r, hi.r);
    const uint8x16_t first = blueFirst(F) ? blue : red, third = blueFirst(F) ? red : blue;
    if constexpr (bytesPerPixel(F) == 3) {
        vst3q_u8(pixels, uint8x16x3_t{{first, green, third}});
    } else {
        vst4q_u8(pixels, uint8x16x4_t{{first, green, third, vdupq_n_u8(255)}});
    }
}

// The offsets of 16 chroma pairs (pair p in lane p of cb and cr), each
// repeated over its two columns: pixels 0-7, 8-15, 16-23 and 24-31.
struct PairOffsets {
    Offsets quarter[4];
};

inline Offsets repeatLow(const Offsets& o) { return {zipLow(o.b, o.b), zipLow(o.g, o.g), zipLow(o.r, o.r)}; }
inline Offsets repeatHigh(const Offsets& o) { return {zipHigh(o.b, o.b), zipHigh(o.g, o.g), zipHigh(o.r, o.r)}; }

inline PairOffsets chromaPairOffsets(uint8x16_t cb, uint8x16_t cr) {
    Offsets lo, hi;
    pixelOffsets(cb, cr, lo, hi);
    return {{repeatLow(lo), repeatHigh(lo), repeatLow(hi), repeatHigh(hi)}};
}

// 32 pixels of luma in order with their pairs' offsets.
template <PixelFormat F>
inline void storePairPixels(const std::uint8_t* y, const PairOffsets& o, std::uint8_t* pixels) {
    storePixels<F>(vld1q_u8(y), o.quarter[0], o.quarter[1], pixels);
    storePixels<F>(vld1q_u8(y + 16), o.quarter[2], o.quarter[3], pixels + 16 * bytesPerPixel(F));
}

constexpr int kPixels = 16;      // conversions of per-pixel chroma
constexpr int kPairPixels = 32;  // conversions of chroma pairs: 16 pairs
static_assert(kWidestChunkPixels % kPixels == 0 && kWidestChunkPixels % kPairPixels == 0);

template <PixelFormat F>
void yccToBgrRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* pixels,
                 int width) {
    std::uint8_t* const rows[1] = {pixels};
    forEachChunk<kPixels, 1, bytesPerPixel(F)>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        Offsets lo, hi;
        pixelOffsets(vld1q_u8(cb + j), vld1q_u8(cr + j), lo, hi);
        storePixels<F>(vld1q_u8(y + j), lo, hi, out[0]);
    });
}

template <PixelFormat F>
void yccToBgrRowInterpolated(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                             const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* pixels, int width) {
    std::uint8_t* const rows[1] = {pixels};
    forEachChunk<kPixels, 1, bytesPerPixel(F)>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        Offsets lo, hi;
        pixelOffsets(vrhaddq_u8(vld1q_u8(cbA + j), vld1q_u8(cbB + j)), vrhaddq_u8(vld1q_u8(crA + j), vld1q_u8(crB + j)),
                     lo, hi);
        storePixels<F>(vld1q_u8(y + j), lo, hi, out[0]);
    });
}

// Both rows share the block's pairs: their offsets are computed once for
// four pixels.
template <PixelFormat F>
void planarBlockToBgrRows(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                          std::uint8_t* top, std::uint8_t* bottom, int width) {
    std::uint8_t* const rows[2] = {top, bottom};
    forEachChunk<kPairPixels, 2, bytesPerPixel(F)>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        const uint8x16x2_t pairs = vld2q_u8(chroma + j);  // Cb, Cr of 16 pairs
        const PairOffsets o = chromaPairOffsets(pairs.val[0], pairs.val[1]);
        storePairPixels<F>(upper + j, o, out[0]);
        storePairPixels<F>(lower + j, o, out[1]);
    });
}

// With C the chroma pairs and A the rounded mean of each pair with the
// next, the Cb line is C0 A0 C1 A1 ... of the Cb components, and the Cr
// line the same of the Cr components: a two-way interleaving store.  The
// last column has no next pair and keeps its repeated value.
void chromaPairsToLinesInterpolated(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width) {
    for (int j = 0; j < width; j += kPairPixels) {
        const uint8x16x2_t pairs = vld2q_u8(chroma + j);
        const uint8x16x2_t next = vld2q_u8(chroma + j + 2);
        vst2q_u8(cb + j, uint8x16x2_t{{pairs.val[0], vrhaddq_u8(pairs.val[0], next.val[0])}});
        vst2q_u8(cr + j, uint8x16x2_t{{pairs.val[1], vrhaddq_u8(pairs.val[1], next.val[1])}});
    }
    if (width >= 2) {
        cb[width - 1] = chroma[width - 2];
        cr[width - 1] = chroma[width - 1];
    }
}

// Packed rows.  vld4q_u8 splits 32 pixels (64 row bytes, Y Cb Y Cr ...)
// into the luma of even pixels, the 16 Cb, the luma of odd pixels and the
// 16 Cr: pair p is pixels 2p and 2p + 1.  The luma is put back in order
// with a zip.
inline uint8x16x2_t lumaInOrder(const uint8x16x4_t& row) {
    return {{zipLow(row.val[0], row.val[2]), zipHigh(row.val[0], row.val[2])}};
}

template <PixelFormat F>
void packedToBgrRow(const std::uint8_t* row, std::uint8_t* pixels, int width) {
    std::uint8_t* const rows[1] = {pixels};
    forEachChunk<kPairPixels, 1, bytesPerPixel(F)>(rows, 0, width, [&](int j, std::uint8_t* const* out) {
        const uint8x16x4_t samples = vld4q_u8(row + 2 * j);
        const PairOffsets o = chromaPairOffsets(samples.val[1], samples.val[3]);
        const uint8x16x2_t y = lumaInOrder(samples);
        storePixels<F>(y.val[0], o.quarter[0], o.quarter[1], out[0]);
        storePixels<F>(y.val[1], o.quarter[2], o.quarter[3], out[0] + 16 * bytesPerPixel(F));
    });
}

// 32 pixels with interpolated chroma from the row bytes at, which must be
// readable from at - 1 (the Cr before the chunk) to at + 65 (the Cb after
// it).  Even pixel 2p has Cb[p] and the mean of Cr[p - 1] and Cr[p]; odd
// pixel 2p + 1 the mean of Cb[p] and Cb[p + 1], and Cr[p].  The neighbours
// are the vectors shifted by one lane, filled from the bytes around.
template <PixelFormat F>
inline void packedToBgrChunkInterpolated(const std::uint8_t* at, std::uint8_t* pixels) {
    const uint8x16x4_t samples = vld4q_u8(at);
    const uint8x16_t cb = samples.val[1], cr = samples.val[3];
    const uint8x16_t crBefore = vextq_u8(vld1q_dup_u8(at - 1), cr, 15);
    const uint8x16_t cbAfter = vextq_u8(cb, vld1q_dup_u8(at + 65), 1);
    Offsets evenLo, evenHi, oddLo, oddHi;
    pixelOffsets(cb, vrhaddq_u8(crBefore, cr), evenLo, evenHi);
    pixelOffsets(vrhaddq_u8(cb, cbAfter), cr, oddLo, oddHi);
    // Pixels in order: even and odd lanes interleaved.
    const Offsets quarter[4] = {
        {zipLow(evenLo.b, oddLo.b), zipLow(evenLo.g, oddLo.g), zipLow(evenLo.r, oddLo.r)},
        {zipHigh(evenLo.b, oddLo.b), zipHigh(evenLo.g, oddLo.g), zipHigh(evenLo.r, oddLo.r)},
        {zipLow(evenHi.b, oddHi.b), zipLow(evenHi.g, oddHi.g), zipLow(evenHi.r, oddHi.r)},
        {zipHigh(evenHi.b, oddHi.b), zipHigh(evenHi.g, oddHi.g), zipHigh(evenHi.r, oddHi.r)},
    };
    const uint8x16x2_t y = lumaInOrder(samples);
    storePixels<F>(y.val[0], quarter[0], quarter[1], pixels);
    storePixels<F>(y.val[1], quarter[2], quarter[3], pixels + 16 * bytesPerPixel(F));
}

template <PixelFormat F>
void packedToBgrRowInterpolated(const std::uint8_t* row, std::uint8_t* pixels, int width) {
    packedRowInterpolated<kPairPixels, bytesPerPixel(F)>(
        row, pixels, width,
        [](const std::uint8_t* at, std::uint8_t* out) { packedToBgrChunkInterpolated<F>(at, out); });
}

template <PixelFormat F>
constexpr RowKernels neonKernelsOf() {
    return {
        .name = "neon",
        .format = F,
        .yccToBgrRow = yccToBgrRow<F>,
        .yccToBgrRowInterpolated = yccToBgrRowInterpolated<F>,
        .planarBlockToBgrRows = planarBlockToBgrRows<F>,
        .chromaPairsToLinesInterpolated = chromaPairsToLinesInterpolated,
        .packedToBgrRow = packedToBgrRow<F>,
        .packedToBgrRowInterpolated = packedToBgrRowInterpolated<F>,
    };
}

}  // namespace

const RowKernels neonRowKernels[kPixelFormatCount] = {
    neonKernelsOf<PixelFormat::Bgr>(),
    neonKernelsOf<PixelFormat::Rgb>(),
    neonKernelsOf<PixelFormat::Bgra>(),
    neonKernelsOf<PixelFormat::Rgba>(),
};

}  // namespace raw2bmp
