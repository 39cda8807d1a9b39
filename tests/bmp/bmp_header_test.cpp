#include <gtest/gtest.h>

#include <cstring>

#include "bmp/bmp_header.h"

namespace {

std::int32_t field32(const std::uint8_t* h, int offset) {
    return static_cast<std::int32_t>(h[offset] | h[offset + 1] << 8 | h[offset + 2] << 16 |
                                     static_cast<std::uint32_t>(h[offset + 3]) << 24);
}

TEST(BmpHeader, FillsPerImageFieldsAndNothingElse) {
    struct Case {
        int width, height;
        std::int32_t fileSize;
    };
    const Case cases[] = {{2848, 2132, 18215864}, {1024, 768, 2359352}, {2304, 1728, 11943992}};
    std::uint8_t header[kBmpHeaderSize];
    std::memcpy(header, bmpHeaderTemplate, kBmpHeaderSize);
    // Filling one image after another must leave no trace of the earlier one.
    fillBmpHeader(header, 4000, 3000);
    for (const Case& c : cases) {
        fillBmpHeader(header, c.width, c.height);
        EXPECT_EQ(field32(header, 2), c.fileSize);
        EXPECT_EQ(field32(header, 18), c.width);
        EXPECT_EQ(field32(header, 22), -c.height);
        for (int i = 0; i < kBmpHeaderSize; ++i) {
            if ((i < 2 || i >= 6) && (i < 18 || i >= 26)) {
                EXPECT_EQ(header[i], bmpHeaderTemplate[i]) << i;
            }
        }
    }
}

TEST(BmpHeader, NegativeHeightBytes) {
    std::uint8_t header[kBmpHeaderSize];
    std::memcpy(header, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(header, 2848, 2132);
    const std::uint8_t expected[] = {0xAC, 0xF7, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(header + 22, expected, 4));
}

TEST(BmpHeader, TemplateFixedFields) {
    const std::uint8_t* h = bmpHeaderTemplate;
    EXPECT_EQ(h[0], 'B');
    EXPECT_EQ(h[1], 'M');
    EXPECT_EQ(field32(h, 6), 0);
    EXPECT_EQ(field32(h, 10), 54);
    EXPECT_EQ(field32(h, 14), 40);
    EXPECT_EQ(h[26] | h[27] << 8, 1);
    EXPECT_EQ(h[28] | h[29] << 8, 24);
    EXPECT_EQ(field32(h, 30), 0);
    EXPECT_EQ(field32(h, 34), 0);
    EXPECT_EQ(field32(h, 38), 7085);
    EXPECT_EQ(field32(h, 42), 7085);
    EXPECT_EQ(field32(h, 46), 0);
    EXPECT_EQ(field32(h, 50), 0);
}

}  // namespace
