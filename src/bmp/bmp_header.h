// The output file: an uncompressed 24-bit Windows bitmap.
//
//   54-byte header   14-byte file header + 40-byte BITMAPINFOHEADER
//   height rows      top row first, width * 3 bytes each, B G R per pixel;
//                    no row padding, since every supported width makes
//                    width * 3 a multiple of 4
//   2-byte trailer   two zero bytes, which also bring the file to a
//                    multiple of 4 bytes
//
// The header's file size field counts the trailer: width * height * 3 + 56.
// The height field holds -height, which tells readers the rows are stored
// top-down.
#pragma once

#include <cstdint>

namespace raw2bmp {

inline constexpr int kBmpHeaderSize = 54;
inline constexpr int kBmpTrailerSize = 2;

// All multi-byte fields little-endian.  Offsets 2, 18 and 22 (file size,
// width, height) are filled in per image by fillBmpHeader.
// clang-format off: a field a line, with its offset
inline constexpr std::uint8_t bmpHeaderTemplate[kBmpHeaderSize] = {
    'B',  'M',         // 0  signature
    0,    0,    0, 0,  // 2  file size (per image)
    0,    0,    0, 0,  // 6  reserved
    54,   0,    0, 0,  // 10 offset of pixel data
    40,   0,    0, 0,  // 14 information header size
    0,    0,    0, 0,  // 18 width (per image)
    0,    0,    0, 0,  // 22 -height (per image): top-down rows
    1,    0,           // 26 colour planes
    24,   0,           // 28 bits per pixel
    0,    0,    0, 0,  // 30 compression: none
    0,    0,    0, 0,  // 34 image data size: left 0, allowed when uncompressed
    0xAD, 0x1B, 0, 0,  // 38 horizontal resolution: 7085 pixels per metre
    0xAD, 0x1B, 0, 0,  // 42 vertical resolution: 7085 pixels per metre
    0,    0,    0, 0,  // 46 colours used
    0,    0,    0, 0,  // 50 important colours
};
// clang-format on
static_assert(0x1BAD == 7085);

// Length of the whole file, which is also the header's file size field.
constexpr std::int32_t bmpFileSize(std::int32_t width, std::int32_t height) {
    return width * height * 3 + kBmpHeaderSize + kBmpTrailerSize;
}

// Stores the three per-image fields into header (a copy of the template);
// no other byte changes.
void fillBmpHeader(std::uint8_t* header, std::int32_t width, std::int32_t height);

}  // namespace raw2bmp
