#include <gtest/gtest.h>

#include <cstdio>

#include "driver/camera_modes.h"
#include "support/test_support.h"

namespace {

// The six sizes the cameras write, written out here rather than read from
// the table under test, with the mode each must select.
TEST(DetectMode, EveryCameraSizeAndNothingNextToIt) {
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
TEST(DetectMode, HugeSizesMatchNothing) {
    for (const CameraMode& row : modeTable) {
        if (row.kind == ModeKind::None) break;
        EXPECT_EQ(detectMode((std::int64_t{1} << 32) + row.fileSize), nullptr);
        EXPECT_EQ(detectMode(-(std::int64_t{1} << 32) + row.fileSize), nullptr);
    }
}

TEST(FileSizeOf, MeasuresAndRewinds) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1179648}}) {
        const Bytes content = randomBytes(size, 3);
        writeFile(dir / "f", content);
        std::FILE* f = std::fopen((dir / "f").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fgetc(f);  // move away from the start first
        EXPECT_EQ(fileSizeOf(f), static_cast<std::int64_t>(size));
        if (size > 0) {
            EXPECT_EQ(std::fgetc(f), content[0]);
        }
        std::fclose(f);
    }
}

TEST(FileSizeOf, BeyondFourGibibytes) {
    TempDir dir;
    const std::int64_t size = (std::int64_t{1} << 32) + 1179648;
    {
        std::FILE* f = std::fopen((dir / "huge").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Sparse: one byte at the end.
        ASSERT_EQ(fseeko(f, size - 1, SEEK_SET), 0);
        std::fputc(1, f);
        std::fclose(f);
    }
    std::FILE* f = std::fopen((dir / "huge").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileSizeOf(f), size);
    EXPECT_EQ(detectMode(fileSizeOf(f)), nullptr);
    std::fclose(f);
}

}  // namespace
