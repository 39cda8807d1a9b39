// Pictures with structure through the fixture encoder and back: catches
// swapped Cb and Cr, a wrong row order or a shifted column, which random
// input compared with a reference written by the same hand might not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bmp/bmp_header.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

TEST(RoundTrip, TilesSurviveEveryMode) {
    TempDir dir;
    for (const CameraMode& mode : modeTable) {
        if (mode.kind == ModeKind::None) break;
        const RgbImage picture = makePattern(Pattern::Tiles, mode.width, mode.height);
        writeFile(dir / "tiles.raw", encodeRaw(mode, picture));
        for (bool interpolate : {false, true}) {
            std::vector<std::string> args = {"tiles.raw", "tiles.bmp"};
            if (interpolate) args.insert(args.begin(), "-i");
            ASSERT_EQ(runConverter(args, dir.path).exitCode, 0);
            const Bytes bmp = readFile(dir / "tiles.bmp");
            ASSERT_EQ(bmp.size(), static_cast<std::size_t>(bmpFileSize(mode.width, mode.height)));
            int worst = 0;
            for (int y = 0; y < mode.height; ++y) {
                for (int x = 0; x < mode.width; ++x) {
                    // Interpolation blends across tile edges: Cb into the last
                    // column, packed Cr (sited at odd columns) into the first,
                    // planar chroma into the last row.
                    if (interpolate && (x % 8 == 7 || x % 8 == 0 || y % 8 == 7)) continue;
                    const std::uint8_t* bgr = &bmp[kBmpHeaderSize + (static_cast<std::size_t>(y) * mode.width + x) * 3];
                    const std::uint8_t* rgb = picture.at(x, y);
                    for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(bgr[2 - ch] - rgb[ch]));
                }
            }
            EXPECT_LE(worst, 3) << modeName(mode) << (interpolate ? " -i" : "");
        }
    }
}

}  // namespace
