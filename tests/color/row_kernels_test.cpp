// Every kernel variant against the portable one, on random lines of many
// widths, including odd ones and the modes' own.
#include <gtest/gtest.h>

#include <cstring>

#include "color/row_kernels.h"
#include "support/test_support.h"

namespace {

constexpr int kMaxWidth = 5000;

std::vector<int> testWidths() {
    std::vector<int> widths;
    for (int w = 1; w <= 100; ++w) widths.push_back(w);
    for (int w : {255, 256, 257, 1023, 1024, 1600, 2304, 2848, 4999, 5000}) widths.push_back(w);
    return widths;
}

struct Lines {
    Bytes a = Bytes(kMaxWidth + kRowSlack), b = Bytes(kMaxWidth + kRowSlack), c = Bytes(kMaxWidth + kRowSlack);
    Bytes packed = Bytes(2 * kMaxWidth + kRowSlack);
};

class RowKernelVariants : public ::testing::Test {
  protected:
    void SetUp() override { count = availableRowKernels(variants, 8); }
    const RowKernels* variants[8];
    int count = 0;
};

TEST_F(RowKernelVariants, ConversionMatchesPortable) {
    for (int v = 1; v < count; ++v) {
        for (int w : testWidths()) {
            const Bytes y = randomBytes(kMaxWidth + kRowSlack, 1u + w);
            const Bytes cb = randomBytes(kMaxWidth + kRowSlack, 2u + w);
            const Bytes cr = randomBytes(kMaxWidth + kRowSlack, 3u + w);
            Bytes want(3 * kMaxWidth + kRowSlack, 0xEE), got(3 * kMaxWidth + kRowSlack, 0xEE);
            portableRowKernels.yccRowToBgr(y.data(), cb.data(), cr.data(), want.data(), w);
            variants[v]->yccRowToBgr(y.data(), cb.data(), cr.data(), got.data(), w);
            ASSERT_EQ(0, std::memcmp(want.data(), got.data(), 3 * w)) << variants[v]->name << " width " << w;
        }
    }
}

// The conversion kernels write exactly the row: the byte after it is left
// alone, since the next row may already be there.
TEST_F(RowKernelVariants, ConversionsMatchPortableAndStayInTheRow) {
    for (int v = 1; v < count; ++v) {
        const RowKernels& k = *variants[v];
        for (int w : testWidths()) {
            Bytes in[5];
            for (int i = 0; i < 5; ++i) in[i] = randomBytes(kMaxWidth + kRowSlack, 100u * w + i);
            const std::size_t rowBytes = 3 * static_cast<std::size_t>(w);
            Bytes want(2 * rowBytes + kRowSlack, 0xEE), got = want;

            portableRowKernels.yccRowToBgrMean(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                                               want.data(), w);
            k.yccRowToBgrMean(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), got.data(), w);
            ASSERT_TRUE(want == got) << k.name << " mean, width " << w;

            portableRowKernels.yccRowToBgr(in[0].data(), in[1].data(), in[2].data(), want.data(), w);
            k.yccRowToBgr(in[0].data(), in[1].data(), in[2].data(), got.data(), w);
            ASSERT_TRUE(want == got) << k.name << " row, width " << w;

            if (w % 2 == 0) {
                for (auto packed : {&RowKernels::yccPackedRowToBgr, &RowKernels::yccPackedRowToBgrSmooth}) {
                    const Bytes row = randomBytes(2 * kMaxWidth + kRowSlack, 7u * w);
                    (portableRowKernels.*packed)(row.data(), want.data(), w);
                    (k.*packed)(row.data(), got.data(), w);
                    ASSERT_TRUE(want == got) << k.name << " packed, width " << w;
                }
                // Bottom row right after the top row, as in the output batch.
                portableRowKernels.yccBlockToBgr(in[0].data(), in[1].data(), in[2].data(), want.data(),
                                                 want.data() + rowBytes, w);
                k.yccBlockToBgr(in[0].data(), in[1].data(), in[2].data(), got.data(), got.data() + rowBytes, w);
                ASSERT_TRUE(want == got) << k.name << " block, width " << w;
            }
        }
    }
}

TEST_F(RowKernelVariants, ChromaKernelsMatchPortable) {
    for (int v = 1; v < count; ++v) {
        const RowKernels& k = *variants[v];
        for (int w : testWidths()) {
            const Bytes src = randomBytes(2 * kMaxWidth + kRowSlack, 7u * w);
            const Bytes other = randomBytes(kMaxWidth + kRowSlack, 11u * w);
            Lines want, got;

            if (w % 2 == 0) {
                portableRowKernels.expandChromaPairs(src.data(), want.a.data(), want.b.data(), w);
                k.expandChromaPairs(src.data(), got.a.data(), got.b.data(), w);
                ASSERT_EQ(0, std::memcmp(want.a.data(), got.a.data(), w)) << k.name << " expand cb " << w;
                ASSERT_EQ(0, std::memcmp(want.b.data(), got.b.data(), w)) << k.name << " expand cr " << w;

                portableRowKernels.expandSmoothChromaPairs(src.data(), want.a.data(), want.b.data(), w);
                k.expandSmoothChromaPairs(src.data(), got.a.data(), got.b.data(), w);
                ASSERT_EQ(0, std::memcmp(want.a.data(), got.a.data(), w)) << k.name << " expand smooth cb " << w;
                ASSERT_EQ(0, std::memcmp(want.b.data(), got.b.data(), w)) << k.name << " expand smooth cr " << w;

                for (auto split : {&RowKernels::splitPackedRow, &RowKernels::splitSmoothPackedRow}) {
                    (portableRowKernels.*split)(src.data(), want.a.data(), want.b.data(), want.c.data(), w);
                    (k.*split)(src.data(), got.a.data(), got.b.data(), got.c.data(), w);
                    ASSERT_EQ(0, std::memcmp(want.a.data(), got.a.data(), w)) << k.name << " split y " << w;
                    ASSERT_EQ(0, std::memcmp(want.b.data(), got.b.data(), w)) << k.name << " split cb " << w;
                    ASSERT_EQ(0, std::memcmp(want.c.data(), got.c.data(), w)) << k.name << " split cr " << w;
                }
            }

            Bytes smoothWant(src.begin(), src.begin() + kMaxWidth + kRowSlack), smoothGot = smoothWant;
            portableRowKernels.smoothOddColumns(smoothWant.data(), w);
            k.smoothOddColumns(smoothGot.data(), w);
            ASSERT_EQ(0, std::memcmp(smoothWant.data(), smoothGot.data(), w)) << k.name << " smooth " << w;

            portableRowKernels.averageLines(src.data(), other.data(), want.a.data(), w);
            k.averageLines(src.data(), other.data(), got.a.data(), w);
            ASSERT_EQ(0, std::memcmp(want.a.data(), got.a.data(), w)) << k.name << " average " << w;
            // In place, as the decoders use it.
            Bytes inPlace(src.begin(), src.begin() + kMaxWidth + kRowSlack);
            k.averageLines(inPlace.data(), other.data(), inPlace.data(), w);
            ASSERT_EQ(0, std::memcmp(want.a.data(), inPlace.data(), w)) << k.name << " average in place " << w;
        }
    }
}

// The portable kernels against the rules they implement, on one short line.
TEST(PortableRowKernels, ChromaRules) {
    const std::uint8_t packed[] = {50, 90, 60, 200, 70, 110, 80, 220};
    std::uint8_t y[4 + kRowSlack], cb[4 + kRowSlack], cr[4 + kRowSlack];
    portableRowKernels.splitPackedRow(packed, y, cb, cr, 4);
    EXPECT_EQ(Bytes(y, y + 4), (Bytes{50, 60, 70, 80}));
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 90, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 220, 220}));
    portableRowKernels.smoothOddColumns(cb, 4);
    portableRowKernels.smoothOddColumns(cr + 1, 3);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 100, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 210, 220}));

    const std::uint8_t chroma[] = {10, 1, 30, 2};
    portableRowKernels.expandChromaPairs(chroma, cb, cr, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 10, 30, 30}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{1, 1, 2, 2}));
    portableRowKernels.smoothOddColumns(cb, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 20, 30, 30}));
}

}  // namespace
