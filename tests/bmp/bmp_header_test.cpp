#include <gtest/gtest.h>

#include <cstring>

#include "bmp/bmp_header.h"

using namespace raw2bmp;

namespace {

std::int32_t field32(const std::uint8_t* h, int offset) {
    return static_cast<std::int32_t>(h[offset] | h[offset + 1] << 8 | h[offset + 2] << 16 |
                                     static_cast<std::uint32_t>(h[offset + 3]) << 24);
}

// The per-image fields, little-endian, the height negative (rows top
// first).  The other bytes are checked against the format's definition,
// independently of the template, by the tests' reference writer.
TEST(BmpHeader, FillsPerImageFields) {
    struct Case {
        int width, height;
        std::int32_t fileSize;
        std::uint8_t heightBytes[4];
    };
    const Case cases[] = {
        {2848, 2132, 18215864, {0xAC, 0xF7, 0xFF, 0xFF}},
        {1024, 768, 2359352, {0x00, 0xFD, 0xFF, 0xFF}},
        {2304, 1728, 11943992, {0x40, 0xF9, 0xFF, 0xFF}},
    };
    std::uint8_t header[kBmpHeaderSize];
    std::memcpy(header, bmpHeaderTemplate, kBmpHeaderSize);
    // Filling one image after another must leave no trace of the earlier one.
    fillBmpHeader(header, 4000, 3000);
    for (const Case& c : cases) {
        fillBmpHeader(header, c.width, c.height);
        EXPECT_EQ(field32(header, 2), c.fileSize);
        EXPECT_EQ(field32(header, 18), c.width);
        EXPECT_EQ(0, std::memcmp(header + 22, c.heightBytes, 4)) << c.height;
    }
}

}  // namespace
