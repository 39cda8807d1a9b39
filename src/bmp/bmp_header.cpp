/*
 * Writes a picture's file size, width and negated height into its header, low byte first whatever
 * the machine's byte order.
 */
#include "bmp/bmp_header.h"

namespace raw2bmp {

namespace {

void storeLittleEndian32(std::uint8_t* at, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);  // two's complement
    at[0] = static_cast<std::uint8_t>(bits);
    at[1] = static_cast<std::uint8_t>(bits >> 8);
    at[2] = static_cast<std::uint8_t>(bits >> 16);
    at[3] = static_cast<std::uint8_t>(bits >> 24);
}

}  // namespace

void fillBmpHeader(std::uint8_t* header, std::int32_t width, std::int32_t height) {
    storeLittleEndian32(header + 2, bmpFileSize(width, height));
    storeLittleEndian32(header + 18, width);
    // A height of 1200 is stored as -1200, bytes 50 FB FF FF.
    storeLittleEndian32(header + 22, -height);
}

}  // namespace raw2bmp
