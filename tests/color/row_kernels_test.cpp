// Every kernel variant against the portable one, on random lines of many
// widths, including odd ones and the modes' own; and the choice of variant.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "color/row_kernels.h"
#include "color/row_kernels_detail.h"
#include "decoders/decoders.h"
#include "support/test_support.h"

namespace {

constexpr int kMaxWidth = 5000;

std::vector<int> testWidths() {
    std::vector<int> widths;
    for (int w = 1; w <= 100; ++w) widths.push_back(w);
    for (int w : {255, 256, 257, 1023, 1024, 1600, 2304, 2848, 4999, 5000}) widths.push_back(w);
    return widths;
}

class RowKernelVariants : public ::testing::Test {
  protected:
    void SetUp() override { count = availableRowKernels(variants, 8); }
    const RowKernels* variants[8];
    int count = 0;
};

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

            portableRowKernels.yccToBgrRowInterpolated(in[0].data(), in[1].data(), in[2].data(), in[3].data(),
                                                       in[4].data(), want.data(), w);
            k.yccToBgrRowInterpolated(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), got.data(), w);
            ASSERT_TRUE(want == got) << k.name << " interpolated, width " << w;

            portableRowKernels.yccToBgrRow(in[0].data(), in[1].data(), in[2].data(), want.data(), w);
            k.yccToBgrRow(in[0].data(), in[1].data(), in[2].data(), got.data(), w);
            ASSERT_TRUE(want == got) << k.name << " row, width " << w;

            if (w % 2 == 0) {
                for (auto packed : {&RowKernels::packedToBgrRow, &RowKernels::packedToBgrRowInterpolated}) {
                    const Bytes row = randomBytes(2 * kMaxWidth + kRowSlack, 7u * w);
                    (portableRowKernels.*packed)(row.data(), want.data(), w);
                    (k.*packed)(row.data(), got.data(), w);
                    ASSERT_TRUE(want == got) << k.name << " packed, width " << w;
                }
                // Bottom row right after the top row, as in the output batch.
                portableRowKernels.planarBlockToBgrRows(in[0].data(), in[1].data(), in[2].data(), want.data(),
                                                        want.data() + rowBytes, w);
                k.planarBlockToBgrRows(in[0].data(), in[1].data(), in[2].data(), got.data(), got.data() + rowBytes, w);
                ASSERT_TRUE(want == got) << k.name << " block, width " << w;
            }
        }
    }
}

TEST_F(RowKernelVariants, ChromaLinesMatchPortable) {
    for (int v = 1; v < count; ++v) {
        const RowKernels& k = *variants[v];
        for (int w = 2; w <= 5000; w += w < 100 ? 2 : 254) {
            const Bytes chroma = randomBytes(kMaxWidth + kRowSlack, 7u * w);
            Bytes wantCb(kMaxWidth + kRowSlack), wantCr = wantCb, gotCb = wantCb, gotCr = wantCb;
            portableRowKernels.chromaPairsToLinesInterpolated(chroma.data(), wantCb.data(), wantCr.data(), w);
            k.chromaPairsToLinesInterpolated(chroma.data(), gotCb.data(), gotCr.data(), w);
            ASSERT_EQ(0, std::memcmp(wantCb.data(), gotCb.data(), w)) << k.name << " cb " << w;
            ASSERT_EQ(0, std::memcmp(wantCr.data(), gotCr.data(), w)) << k.name << " cr " << w;
        }
    }
}

// The portable building blocks against the rules they implement, on one
// short line.
TEST(PortableRowKernels, ChromaRules) {
    const std::uint8_t packed[] = {50, 90, 60, 200, 70, 110, 80, 220};
    std::uint8_t y[4 + kRowSlack], cb[4 + kRowSlack], cr[4 + kRowSlack];
    portable::packedToYccLines(packed, y, cb, cr, 4);
    EXPECT_EQ(Bytes(y, y + 4), (Bytes{50, 60, 70, 80}));
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 90, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 220, 220}));
    portable::interpolateOddColumns(cb, 4);
    portable::interpolateOddColumns(cr + 1, 3);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 100, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 210, 220}));

    const std::uint8_t chroma[] = {10, 1, 30, 2};
    portable::chromaPairsToLines(chroma, cb, cr, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 10, 30, 30}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{1, 1, 2, 2}));
    portable::interpolateOddColumns(cb, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 20, 30, 30}));

    std::uint8_t mean[2];
    const std::uint8_t a[] = {10, 255}, b[] = {13, 254};
    portable::interpolateLines(a, b, mean, 2);
    EXPECT_EQ(Bytes(mean, mean + 2), (Bytes{12, 255}));
}

std::vector<std::string> offeredNames(CpuFeatures cpu) {
    const RowKernels* offered[8];
    const int count = offeredRowKernels(cpu, offered, 8);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(offered[i]->name);
    return names;
}

// Whether this is an x86 build (64-bit or 32-bit) or an ARM one with NEON
// kernels is the compiler's word, not the build's own switch for the
// kernels; the two must agree.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
constexpr bool kX86 = true, kArm = false;
#elif defined(__aarch64__) || defined(_M_ARM64) || (defined(__arm__) && defined(__linux__))
constexpr bool kX86 = false, kArm = true;
#else
constexpr bool kX86 = false, kArm = false;
#endif

TEST(RowKernelChoice, TheBuildHasTheKernelsOfItsCpu) {
#if defined(RAW2BMP_X86_KERNELS)
    EXPECT_TRUE(kX86);
#else
    EXPECT_FALSE(kX86);
#endif
#if defined(RAW2BMP_NEON_KERNELS)
    EXPECT_TRUE(kArm);
#else
    EXPECT_FALSE(kArm);
#endif
}

// Portable always, then each vector variant the CPU can run, slowest first
// (the best variant is the last).
TEST(RowKernelChoice, OfferedVariantsFollowTheCpu) {
    const bool x86 = kX86, arm = kArm;
    using Names = std::vector<std::string>;
    EXPECT_EQ(offeredNames({false, false, false}), Names{"portable"});
    EXPECT_EQ(offeredNames({true, false, false}), x86 ? Names({"portable", "ssse3"}) : Names{"portable"});
    EXPECT_EQ(offeredNames({true, true, false}), x86 ? Names({"portable", "ssse3", "avx2"}) : Names{"portable"});
    EXPECT_EQ(offeredNames({false, false, true}), arm ? Names({"portable", "neon"}) : Names{"portable"});
}

// This CPU as the kernel's own list of flags tells it, and the best variant
// the one a conversion then uses.
TEST(RowKernelChoice, ThisCpuGetsItsFastestVariant) {
    const CpuFeatures cpu = thisCpu();
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (flags.empty() && std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) flags = line + " ";
    if (kX86) {
        if (!flags.empty()) {
            EXPECT_EQ(cpu.ssse3, flags.find(" ssse3 ") != std::string::npos);
            EXPECT_EQ(cpu.avx2, flags.find(" avx2 ") != std::string::npos);
        }
        EXPECT_FALSE(cpu.neon);
    }
#if defined(__aarch64__) || defined(_M_ARM64)
    EXPECT_TRUE(cpu.neon);  // every aarch64 CPU has it
#elif defined(__arm__)
    // 32-bit ARM lists its features as "Features : ... neon ..." (where the
    // kernel, or the emulator, shows an ARM CPU at all).
    std::ifstream arm("/proc/cpuinfo");
    std::string features;
    while (features.empty() && std::getline(arm, line))
        if (line.rfind("Features", 0) == 0) features = line + " ";
    if (!features.empty()) {
        EXPECT_EQ(cpu.neon, features.find(" neon ") != std::string::npos);
    }
#endif
    const RowKernels* offered[8];
    const int count = availableRowKernels(offered, 8);
    EXPECT_EQ(offeredNames(cpu).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(&bestRowKernels(), offered[count - 1]);
    EXPECT_EQ(&activeRowKernels(), &bestRowKernels());
}

// Kernels that only count their calls, to see which table a conversion
// uses.
int fakeCalls = 0;
void fakeBlock(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, int) {
    ++fakeCalls;
}
void fakePacked(const std::uint8_t*, std::uint8_t*, int) { ++fakeCalls; }

TEST(RowKernelChoice, ASelectionHoldsWhileItsScopeLives) {
    RowKernels fake = portableRowKernels;
    fake.name = "fake";
    fake.planarBlockToBgrRows = fakeBlock;
    fake.packedToBgrRow = fakePacked;
    const CameraMode planar = {ModeKind::Planar, 16, 8, 16 * 8 * 3 / 2, 0};
    const CameraMode packed = {ModeKind::Packed, 16, 8, 40 * 8, 40};
    Bytes raw(400), rows(16 * 8 * 3);
    {
        const RowKernelScope scope(fake);
        EXPECT_EQ(&activeRowKernels(), &fake);
        convertPlanarFrame(raw.data(), planar, 0, rows.data());
        EXPECT_EQ(fakeCalls, 4);
        convertPackedFrame(raw.data(), packed, 0, rows.data());
        EXPECT_EQ(fakeCalls, 12);
        {
            const RowKernelScope inner(portableRowKernels);
            EXPECT_EQ(&activeRowKernels(), &portableRowKernels);
        }
        EXPECT_EQ(&activeRowKernels(), &fake);
    }
    EXPECT_EQ(&activeRowKernels(), &bestRowKernels());
    convertPlanarFrame(raw.data(), planar, 0, rows.data());
    EXPECT_EQ(fakeCalls, 12);
}

}  // namespace
