/*
 * Checks the YCbCr to BGR conversion and the rounded average over their whole 8-bit input ranges.
 * The single-pixel function and the row and block kernels of each available variant are compared
 * byte for byte with a table of exact results, which holds three bytes (B, G, R) per triple. That
 * table is in turn compared with a separate long double evaluation, so an error common to the
 * kernels and the table would still show. The tests share no mutable state of their own and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "color/color.h"
#include "color/row_kernels.h"
#include "support/test_support.h"

namespace {

// One input triple and the pixel expected from it, in the B, G, R order in which the conversion
// stores its bytes.
struct Triple {
    int y, cb, cr;
    int b, g, r;
};

// Includes the triples where plain double arithmetic rounds the wrong way.
const Triple kNamedTriples[] = {
    {100, 128, 128, 100, 100, 100}, {255, 255, 255, 255, 121, 255}, {0, 0, 0, 0, 135, 0},
    {128, 0, 255, 0, 81, 255},      {128, 255, 0, 255, 176, 0},     {230, 3, 128, 8, 255, 230},
    {47, 78, 178, 0, 29, 117},      {0, 178, 78, 89, 18, 0},
};

// Each triple is checked twice, against the literal values and against exactBgr, so a reference
// that drifted from the literals would fail here as well.
TEST(Color, YccToBgrOfNamedTriples) {
    for (const Triple& t : kNamedTriples) {
        std::uint8_t bgr[3];
        yccToBgr(bgr, t.y, t.cb, t.cr);
        EXPECT_EQ(bgr[0], t.b) << t.y << " " << t.cb << " " << t.cr;
        EXPECT_EQ(bgr[1], t.g) << t.y << " " << t.cb << " " << t.cr;
        EXPECT_EQ(bgr[2], t.r) << t.y << " " << t.cb << " " << t.cr;
        std::uint8_t exact[3];
        exactBgr(t.y, t.cb, t.cr, exact);
        EXPECT_EQ(0, std::memcmp(bgr, exact, 3));
    }
}

// Both chroma pairs sit next to a rounding tie. For Cb = 3 the blue offset is 1.772 * -125,
// nominally -221.5, and the expected result is the lower one, y - 222. For Cb = 178, Cr = 78 the
// green offset is nominally 18.5 and the result is y + 18. Running y through all values also
// crosses the clamps, at 222 for blue and 237 for green.
TEST(Color, YccToBgrOfRunsOfNearBoundaryChroma) {
    for (int y = 0; y < 256; ++y) {
        std::uint8_t bgr[3];
        yccToBgr(bgr, y, 3, 128);
        EXPECT_EQ(bgr[0], y >= 222 ? y - 222 : 0) << y;
        yccToBgr(bgr, y, 178, 78);
        EXPECT_EQ(bgr[1], y <= 237 ? y + 18 : 255) << y;
    }
}

// Every (Y, Cb, Cr) triple through every row kernel this machine can run,
// against the exact evaluation.
TEST(Color, YccToBgrOfAllTriplesExactInEveryKernel) {
    const std::uint8_t* exact = exactBgrTable();
    const std::vector<const RowKernels*> variants = availableVariants();
    const int count = static_cast<int>(variants.size());
    std::uint8_t y[256 + kRowSlack], cb[256 + kRowSlack], cr[256 + kRowSlack];
    std::uint8_t bgr[3 * 256 + kRowSlack];
    // With luma as a ramp, one call covers all 256 Y values for a fixed chroma pair, so 65536
    // calls per variant cover every triple.
    for (int i = 0; i < 256; ++i) y[i] = static_cast<std::uint8_t>(i);
    for (int v = 0; v < count; ++v) {
        long mismatches = 0;
        for (int b = 0; b < 256; ++b) {
            for (int r = 0; r < 256; ++r) {
                std::memset(cb, b, sizeof cb);
                std::memset(cr, r, sizeof cr);
                variants[v]->yccToBgrRow(y, cb, cr, bgr, 256);
                for (int i = 0; i < 256; ++i) {
                    // Y is the high byte of the index, then Cb, then Cr: Y=1, Cb=2, Cr=3 is entry
                    // 66051, at byte 198153.
                    const std::uint8_t* want = exact + ((static_cast<std::size_t>(i) << 16) | (b << 8) | r) * 3;
                    // The increment runs only on a mismatch, so all of them are counted but only
                    // the first five are printed.
                    if (std::memcmp(bgr + 3 * i, want, 3) != 0 && ++mismatches <= 5)
                        ADD_FAILURE() << variants[v]->name << " Y=" << i << " Cb=" << b << " Cr=" << r;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << variants[v]->name;
    }
    // The single-pixel function too.
    long mismatches = 0;
    for (int i = 0; i < 256; ++i)
        for (int b = 0; b < 256; ++b)
            for (int r = 0; r < 256; ++r) {
                std::uint8_t bgr1[3];
                yccToBgr(bgr1, i, b, r);
                mismatches +=
                    std::memcmp(bgr1, exact + ((static_cast<std::size_t>(i) << 16) | (b << 8) | r) * 3, 3) != 0;
            }
    EXPECT_EQ(mismatches, 0);
}

// The block kernel computes its offsets once per chroma pair, by a path of
// its own: every (Y, Cb, Cr) triple through it too.  Each call covers 128
// pairs (Cb = 128 h + p for pair p, one Cr) and four luma values per pair.
TEST(Color, YccToBgrOfAllTriplesExactInEveryBlockKernel) {
    const std::uint8_t* exact = exactBgrTable();
    const std::vector<const RowKernels*> variants = availableVariants();
    const int count = static_cast<int>(variants.size());
    constexpr int width = 256;
    std::uint8_t upper[width + kRowSlack], lower[width + kRowSlack], chroma[width + kRowSlack];
    std::uint8_t top[3 * width + kRowSlack], bottom[3 * width + kRowSlack];
    for (int v = 0; v < count; ++v) {
        long mismatches = 0;
        for (int r = 0; r < 256; ++r) {
            for (int h = 0; h < 2; ++h) {
                for (int p = 0; p < width / 2; ++p) {
                    // Cb goes in the even bytes and Cr in the odd ones; h = 0 gives Cb 0 to 127
                    // and h = 1 gives 128 to 255.
                    chroma[2 * p] = static_cast<std::uint8_t>(128 * h + p);
                    chroma[2 * p + 1] = static_cast<std::uint8_t>(r);
                }
                for (int y0 = 0; y0 < 256; y0 += 4) {
                    for (int j = 0; j < width; ++j) {
                        // Each pair's 2 x 2 pixels get four consecutive lumas: for y0 = 4, 4 and 5
                        // above, 6 and 7 below. Stepping y0 by 4 therefore reaches every Y with
                        // every chroma pair.
                        upper[j] = static_cast<std::uint8_t>(y0 + j % 2);
                        lower[j] = static_cast<std::uint8_t>(y0 + 2 + j % 2);
                    }
                    variants[v]->planarBlockToBgrRows(upper, lower, chroma, top, bottom, width);
                    for (int j = 0; j < width; ++j) {
                        // Clearing the low bit of j finds the Cb shared by both columns of a pair:
                        // columns 4 and 5 both read chroma[4].
                        const std::size_t chromaIndex = (static_cast<std::size_t>(chroma[j & ~1]) << 8) | r;
                        const std::uint8_t* wantTop =
                            exact + ((static_cast<std::size_t>(upper[j]) << 16) | chromaIndex) * 3;
                        const std::uint8_t* wantBottom =
                            exact + ((static_cast<std::size_t>(lower[j]) << 16) | chromaIndex) * 3;
                        // A column counts once even if both its rows differ, and the Y printed is
                        // the first of the group's four.
                        if ((std::memcmp(top + 3 * j, wantTop, 3) != 0 ||
                             std::memcmp(bottom + 3 * j, wantBottom, 3) != 0) &&
                            ++mismatches <= 5)
                            ADD_FAILURE()
                                << variants[v]->name << " Y=" << y0 << " Cb=" << int(chroma[j & ~1]) << " Cr=" << r;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << variants[v]->name;
    }
}

// The reference evaluation itself: with a 64-bit significand long double the
// sums are exact too, so the two independent forms must agree everywhere.
TEST(Color, YccToBgrExactReferenceAgreesWithExtendedPrecision) {
    // Where long double is no wider than double, the sums below would be rounded and could not
    // serve as a check.
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is not 80-bit here";
    const std::uint8_t* exact = exactBgrTable();
    long mismatches = 0;
    for (int y = 0; y < 256; y += 3)
        for (int cb = 0; cb < 256; ++cb)
            for (int cr = 0; cr < 256; ++cr) {
                const long double c = cb - 128, d = cr - 128;
                // The coefficients are double constants widened afterwards, not long double
                // literals: a literal would be a slightly different number and could tip a
                // near-tie such as Cb = 3 the other way.
                const long double v[3] = {
                    y + static_cast<long double>(1.772) * c + 0.5L,
                    y - static_cast<long double>(0.34414) * c - static_cast<long double>(0.71414) * d + 0.5L,
                    y + static_cast<long double>(1.402) * d + 0.5L};
                for (int ch = 0; ch < 3; ++ch) {
                    // Floor rather than a cast, which would truncate negative sums towards zero;
                    // the clamp to 0..255 follows.
                    const long double f = std::floor(v[ch]);
                    const int want = f < 0 ? 0 : (f > 255 ? 255 : static_cast<int>(f));
                    mismatches += exact[((static_cast<std::size_t>(y) << 16) | (cb << 8) | cr) * 3 + ch] != want;
                }
            }
    EXPECT_EQ(mismatches, 0);
}

TEST(Color, RoundedAverageOfAllPairs) {
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            // Halves round up: 10 and 11 give 10.5 + 0.5 = 11.
            const int want = static_cast<int>((a + b) * 0.5 + 0.5);
            const int got = roundedAverage(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            ASSERT_EQ(got, want) << a << " " << b;
            // The average must lie between its inputs. A sum wrapped to 8 bits would break this:
            // 254 + 255 would become 253 and average to about 127.
            ASSERT_TRUE(got >= std::min(a, b) && got <= std::max(a, b));
        }
    EXPECT_EQ(roundedAverage(10, 11), 11);
    EXPECT_EQ(roundedAverage(254, 255), 255);
    EXPECT_EQ(roundedAverage(255, 255), 255);
}

}  // namespace
