// raw2bmp-card.exe under Wine.  Built only for the Wine run
// (RAW2BMP_WINDOWS_EXE), where every test here runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "programs/raw2bmp-card/card_tool.h"
#include "support/test_support.h"

namespace {

// The Windows build under Wine: the card as a drive of its own, given as
// the user types it ("E:\" or "E:"), converts in full, exactly, each
// picture dated like its RAW, in every format.  The drive is the first
// letter from E: on that the Wine prefix does not use yet.
class CardOnWindows : public CardToolFormats {
  protected:
    void SetUp() override {
        const std::string program = cardProgram();
        ASSERT_TRUE(program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0)
            << "the Windows build's raw2bmp-card.exe is not named (RAW2BMP_CARD_EXECUTABLE)";
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && *prefix != '\0') << "no WINEPREFIX";
        CardToolFormats::SetUp();
        if (IsSkipped()) return;
        for (char letter = 'e'; letter < 'y' && drive.empty(); ++letter) {
            const fs::path link = fs::path(prefix) / "dosdevices" / std::string(1, letter).append(":");
            std::error_code error;
            if (fs::exists(fs::symlink_status(link, error))) continue;
            fs::create_directory_symlink(dir / "card", link, error);
            if (!error) drive = link;
        }
        if (drive.empty()) GTEST_SKIP() << "no free drive letter";
    }
    void TearDown() override {
        std::error_code error;
        if (!drive.empty()) fs::remove(drive, error);
    }
    std::string letter() const { return drive.filename().string(); }  // "e:"
    fs::path drive;
};

TEST_P(CardOnWindows, CardAsADriveLetter) {
    for (const std::string& spelling : {letter().append("\\"), letter()}) {
        const std::string target = std::string("out").append(std::to_string(spelling.size()));
        const ProcessResult r = run(with({spelling, target}));
        EXPECT_EQ(r.exitCode, 1) << spelling << ": " << all;
        EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << spelling << ": " << all;
        expectWrongSizeNamed(spelling);
        // Named as Windows writes paths.
        EXPECT_NE(all.find("DCIM\\101KODAK\\SHORT.RAW: "), std::string::npos) << all;
        expectConverted(dir / target, false, spelling, format());
    }
}

// RAW files dropped onto the program (named alone): into a folder of the
// Windows Pictures folder, each under its own name, and the same files
// again into the same folder.
TEST_P(CardOnWindows, RawFilesDroppedOnTheProgram) {
    const fs::path pictures = fs::path(std::getenv("WINEPREFIX")) / "drive_c/users" /
                              (std::getenv("USER") != nullptr ? std::getenv("USER") : "root") / "Pictures";
    std::set<std::string> before;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pictures, error)) before.insert(entry.path().string());
    struct Remove {
        const fs::path& pictures;
        const std::set<std::string>& before;
        ~Remove() {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(pictures, error))
                if (before.count(entry.path().string()) == 0) fs::remove_all(entry.path(), error);
        }
    } remove{pictures, before};
    const std::vector<std::string> files = {letter() + "\\DCIM\\100KODAK\\YRGB0001.RAW",
                                            letter() + "\\DCIM\\100KODAK\\yrgb0002.raw"};
    EXPECT_EQ(run(with(files)).exitCode, 0) << all;
    EXPECT_NE(all.find(summary(2, 0, 0)), std::string::npos) << all;
    EXPECT_EQ(run(with(files)).exitCode, 0) << all;
    EXPECT_NE(all.find(summary(0, 2, 0)), std::string::npos) << all;
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(pictures, error))
        if (before.count(entry.path().string()) == 0) made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u) << all;
    for (const Picture& picture : {kPictures[0], kPictures[1]}) {
        const fs::path file = made[0] / fs::path(name(picture)).filename();
        EXPECT_TRUE(readFile(file) == expected(picture, format(), false)) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CardOnWindows, ::testing::ValuesIn(kFormats), formatCaseName);

}  // namespace
