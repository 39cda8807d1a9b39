// YCbCr to BGR for one pixel, and the rounded chroma average.
//
// The cameras store full-range (JFIF) YCbCr.  With c = Cb - 128 and
// d = Cr - 128 a pixel is
//
//     R = Y + 1.402   d
//     G = Y - 0.34414 c - 0.71414 d
//     B = Y + 1.772   c
//
// where each factor is the double nearest to the decimal constant, and each
// channel is floor(exact value + 0.5) clamped to 0..255.  "Exact" matters:
// evaluating in plain double precision rounds the products and gets some
// bytes wrong (blue for Cb = 3 with Y >= 222, green for the chroma pairs
// (78, 178) and (178, 78)), because the exact sums land within 1e-15 of a
// rounding boundary.
//
// Since Y is an integer, floor(Y + x) = Y + floor(x): each channel is Y plus
// an offset that depends on chroma alone.  The offsets are computed here in
// fixed point, floor((K + A c + B d) / 2^S), with constants chosen so that
// the result equals the exact one for every one of the 65536 chroma pairs
// (the test suite checks all 16.7 million Y, Cb, Cr triples against an
// independent exact evaluation).  Red's and green's constants are the
// factors scaled and rounded to nearest (22970, 360857, 748830); blue's
// nearest, 29032, is off by one at c = -125 and c = 125, whose exact sums
// lie closest to a rounding boundary, so blue uses 29033, found by
// searching the nearest values' neighbourhood for constants that reproduce
// every chroma value.
//
//   red    floor((8192   + 22970  d)          / 2^14)
//   blue   floor((8192   + 29033  c)          / 2^14)
//   green  floor((524288 - 360857 c - 748830 d) / 2^20)
//
// All intermediate values fit comfortably in 32 bits.
#pragma once

#include <cstdint>

namespace raw2bmp {

inline constexpr int kRedBlueShift = 14;
inline constexpr std::int32_t kRedBlueHalf = 1 << (kRedBlueShift - 1);
inline constexpr std::int32_t kRedPerCr = 22970;
inline constexpr std::int32_t kBluePerCb = 29033;

inline constexpr int kGreenShift = 20;
inline constexpr std::int32_t kGreenHalf = 1 << (kGreenShift - 1);
inline constexpr std::int32_t kGreenPerCb = 360857;
inline constexpr std::int32_t kGreenPerCr = 748830;

// Right shifts of negative values round toward minus infinity (C++20), which
// is the floor the conversion needs.
constexpr int redOffset(int cr) { return (kRedBlueHalf + kRedPerCr * (cr - 128)) >> kRedBlueShift; }
constexpr int blueOffset(int cb) { return (kRedBlueHalf + kBluePerCb * (cb - 128)) >> kRedBlueShift; }
constexpr int greenOffset(int cb, int cr) {
    return (kGreenHalf - kGreenPerCb * (cb - 128) - kGreenPerCr * (cr - 128)) >> kGreenShift;
}

constexpr std::uint8_t clampToByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Writes blue, green, red at destination.
constexpr void yccToBgr(std::uint8_t* destination, int y, int cb, int cr) {
    destination[0] = clampToByte(y + blueOffset(cb));
    destination[1] = clampToByte(y + greenOffset(cb, cr));
    destination[2] = clampToByte(y + redOffset(cr));
}

// Mean of two bytes with halves rounded up: (a + b) * 0.5 + 0.5, truncated.
constexpr std::uint8_t roundedAverage(std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>((a + b + 1) >> 1);
}

}  // namespace raw2bmp
