// The command's banner, printed by its own code, against the engine's mode
// table.
#include <gtest/gtest.h>

#include <string>

#include "modes/camera_modes.h"
#include "programs/raw2bmp/driver.h"
#include "support/test_support.h"

namespace {

// The banner's list of modes is the table's, camera by camera in the
// table's order.
TEST(UsageBanner, ListsEveryModeByCamera) {
    std::string want = "Supported modes (recognised by file size):\n";
    std::string camera;
    for (int i = 0; modeTable[i].kind != ModeKind::None; ++i) {
        const std::string resolution = std::to_string(modeTable[i].width) + "x" + std::to_string(modeTable[i].height);
        if (camera == modeCamera[i]) {
            want += ", " + resolution;
        } else {
            if (!camera.empty()) want += "\n";
            camera = modeCamera[i];
            want += camera + ": " + resolution;
        }
    }
    want += "\n";
    testing::internal::CaptureStdout();
    printUsage();
    const std::string banner = testing::internal::GetCapturedStdout();
    const std::size_t at = banner.find("Supported modes");
    ASSERT_NE(at, std::string::npos) << banner;
    EXPECT_EQ(banner.substr(at), want);
}

}  // namespace
