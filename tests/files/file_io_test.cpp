// The file layer's own measures of an open file: its size, the full 64
// bits of it, with the stream left where a reader starts.
#include <gtest/gtest.h>

#include <cstdio>

#include "files/file_io.h"
#include "modes/camera_modes.h"
#include "support/test_support.h"

namespace {

// fileSizeOf measures from anywhere in the stream and leaves it at byte 0.
TEST(FileIo, FileSizeOfMeasuresAndRewinds) {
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

TEST(FileIo, FileSizeOfAFileBeyondFourGibibytes) {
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
