// The fixture of the file tests that run the command in a scratch folder:
// a small RAW file there (in.raw, pseudo-random bytes) beside an earlier
// file (existing.bmp), and the check that a name of a file given as both
// the input and the output is refused with the file left as it was.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

inline const CameraMode& kSmallMode = *modeByName("c633-1024x768");
inline const Bytes kKeep = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

class InputFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 7);
        writeFile(dir / "in.raw", raw);
        writeFile(dir / "existing.bmp", kKeep);
    }
    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runConverter(args, dir.path, options);
    }
    // Each (input, output) pair names one file twice: refused, and the
    // picture in file keeps its bytes.
    void expectRefused(const std::vector<std::pair<std::string, std::string>>& cases, const std::filesystem::path& file,
                       const std::string& why = "it is the input file.") {
        for (const auto& [input, output] : cases) {
            const std::string label = input + " " + output;
            const ProcessResult r = run({input, output});
            EXPECT_EQ(r.exitCode, 1) << label;
            EXPECT_EQ(r.out, "Can't create " + output + ": " + why + "\n") << label;
            EXPECT_TRUE(readFile(file) == raw) << label;
        }
    }
    TempDir dir;
    Bytes raw;
};
