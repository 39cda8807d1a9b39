#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bmp/bmp_header.h"
#include "modes/camera_modes.h"
#include "support/test_support.h"

namespace {

// The six sizes the cameras write, written out here rather than read from
// the table under test, with the mode each must select.
TEST(CameraModes, DetectionFindsEveryCameraSizeAndNothingNextToIt) {
    const CameraMode want[] = {
        {ModeKind::Planar, 2848, 2132, 9107904, 0}, {ModeKind::Planar, 2848, 1896, 8099712, 0},
        {ModeKind::Planar, 2304, 1728, 5971968, 0}, {ModeKind::Planar, 1600, 1200, 2880000, 0},
        {ModeKind::Planar, 1024, 768, 1179648, 0},  {ModeKind::Packed, 2304, 1728, 8239104, 4768},
    };
    for (const CameraMode& w : want) {
        const CameraMode* got = detectMode(w.fileSize);
        ASSERT_NE(got, nullptr) << w.fileSize;
        EXPECT_EQ(got->kind, w.kind) << w.fileSize;
        EXPECT_EQ(got->width, w.width) << w.fileSize;
        EXPECT_EQ(got->height, w.height) << w.fileSize;
        EXPECT_EQ(got->fileSize, w.fileSize);
        EXPECT_EQ(got->rowStride, w.rowStride) << w.fileSize;
        EXPECT_EQ(detectMode(w.fileSize - 1), nullptr);
        EXPECT_EQ(detectMode(w.fileSize + 1), nullptr);
    }
    EXPECT_EQ(detectMode(0), nullptr);
    EXPECT_EQ(detectMode(9107903), nullptr);
}

// A size that does not fit 32 bits must not wrap onto a small mode.
TEST(CameraModes, DetectionMatchesNoHugeSize) {
    for (const CameraMode& row : modeTable) {
        if (row.kind == ModeKind::None) break;
        EXPECT_EQ(detectMode((std::int64_t{1} << 32) + row.fileSize), nullptr);
        EXPECT_EQ(detectMode(-(std::int64_t{1} << 32) + row.fileSize), nullptr);
    }
}

// Tables that break one rule each are refused at compile time: a width that
// is not a whole number of the widest kernel chunk (1000: the vector
// kernels would run past the line), a kind that no decoder knows, a wrong
// size or stride, a size that another row has, and no end row.
constexpr CameraMode kWidth1000[] = {{ModeKind::Planar, 1000, 750, 1125000, 0}, {ModeKind::None, 0, 0, 0, 0}};
constexpr CameraMode kUnknownKind[] = {{static_cast<ModeKind>(3), 1024, 768, 1179648, 0}, {ModeKind::None, 0, 0, 0, 0}};
constexpr CameraMode kWrongSize[] = {{ModeKind::Planar, 1024, 768, 1179650, 0}, {ModeKind::None, 0, 0, 0, 0}};
constexpr CameraMode kNarrowStride[] = {{ModeKind::Packed, 2304, 1728, 4600 * 1728, 4600},
                                        {ModeKind::None, 0, 0, 0, 0}};
constexpr CameraMode kSameSize[] = {{ModeKind::Planar, 1024, 768, 1179648, 0},
                                    {ModeKind::Packed, 1024, 576, 1179648, 2048},
                                    {ModeKind::None, 0, 0, 0, 0}};
constexpr CameraMode kNoEnd[] = {{ModeKind::Planar, 1024, 768, 1179648, 0}};
constexpr CameraMode kSound[] = {{ModeKind::Planar, 1024, 768, 1179648, 0},
                                 {ModeKind::Packed, 2304, 1728, 8239104, 4768},
                                 {ModeKind::None, 0, 0, 0, 0}};
static_assert(!modeTableIsSound(kWidth1000));
static_assert(!modeTableIsSound(kUnknownKind));
static_assert(!modeTableIsSound(kWrongSize));
static_assert(!modeTableIsSound(kNarrowStride));
static_assert(!modeTableIsSound(kSameSize));
static_assert(!modeTableIsSound(kNoEnd));
static_assert(modeTableIsSound(kSound));

// The README's and the manual's tables of sizes are the table's: one row a
// mode, with its camera, resolution, layout, RAW and BMP sizes, and no
// other row.
TEST(CameraModes, TheDocumentsTableEveryMode) {
    const struct {
        const char* file;
        std::string (*rowStart)(const std::string& camera);
        std::string (*row)(const CameraMode&, const std::string& camera);
    } documents[] = {
        {"README.md", [](const std::string& camera) { return "| " + camera + " | "; },
         [](const CameraMode& m, const std::string& camera) {
             return "| " + camera + " | " + std::to_string(m.width) + " \u00d7 " + std::to_string(m.height) + " | " +
                    (m.kind == ModeKind::Planar ? std::string("planar 4:2:0")
                                                : "packed 4:2:2, rows of " + std::to_string(m.rowStride) + " bytes") +
                    " | " + std::to_string(m.fileSize) + " | " + std::to_string(bmpFileSize(m.width, m.height)) + " |";
         }},
        {"doc/raw2bmp.1", [](const std::string& camera) { return camera + "\t"; },
         [](const CameraMode& m, const std::string& camera) {
             return camera + "\t" + std::to_string(m.width) + " \\(mu " + std::to_string(m.height) + "\t" +
                    (m.kind == ModeKind::Planar ? "planar 4:2:0" : "packed 4:2:2") + "\t" + std::to_string(m.fileSize) +
                    "\t" + std::to_string(bmpFileSize(m.width, m.height));
         }},
    };
    for (const auto& d : documents) {
        std::ifstream in(std::string(RAW2BMP_SOURCE_DIR) + "/" + d.file);
        ASSERT_TRUE(in) << d.file;
        std::vector<std::string> rows, want;
        for (std::string line; std::getline(in, line);)
            for (int i = 0; modeTable[i].kind != ModeKind::None; ++i)
                if (line.rfind(d.rowStart(modeCamera[i]), 0) == 0) {
                    rows.push_back(line);
                    break;
                }
        for (int i = 0; modeTable[i].kind != ModeKind::None; ++i) want.push_back(d.row(modeTable[i], modeCamera[i]));
        EXPECT_EQ(rows, want) << d.file;
    }
}

}  // namespace
