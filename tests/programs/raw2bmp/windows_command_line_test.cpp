// The Windows build's command line under Wine: what only Windows names
// mean.  Built only for the Wine run (RAW2BMP_WINDOWS_EXE).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");

class WindowsCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 42);
        writeFile(dir / "in.raw", raw);
    }
    ProcessResult run(const std::vector<std::string>& args) { return runConverter(args, dir.path); }
    TempDir dir;
    Bytes raw;
};

// On Windows an absolute path starts with a drive letter, not '/', so it
// names a file (Wine shows the Unix root as drive Z:).
TEST_F(WindowsCommandLine, DrivePathsNameFiles) {
    std::string folder = "Z:" + dir.path.string();
    for (char& c : folder)
        if (c == '/') c = '\\';
    const ProcessResult r = run({"-i", folder + "\\in.raw", folder + "\\drive.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "drive.bmp") == referenceBmp(kSmallMode, raw, true));
    EXPECT_EQ(run({"in.raw", folder + "\\in.raw"}).out, "Can't create " + folder + "\\in.raw: it is the input file.\n");
}

}  // namespace
