// An input that changes while it is converted: a read error, unless the
// open file itself stayed as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");

// A scratch folder holding the picture in.raw and another picture of the
// same size in other.raw.
class ChangingInput : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 7);
        other = randomBytes(raw.size(), 8);
    }
    TempDir dir;
    Bytes raw;
    Bytes other;
};

// The input changed by another program while it is converted.  The output
// is a FIFO read slowly, so that the conversion takes about a second; once
// the first bytes have come out, the input is changed by a shell command.
// A file whose bytes, size or times moved under the conversion gave a
// picture of neither version: a read error.  A name that is renamed over
// or removed leaves the open file as it was, and the picture is whole.
TEST_F(ChangingInput, AChangedInputIsAReadError) {
    if (converterIsWindows()) GTEST_SKIP() << "Windows has no FIFOs in its file system";
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* change;
        bool keepsTheFile;  // the open file is untouched: the old picture, status 0
    } cases[] = {
        {"rewritten_in_place", "dd if=other.raw of=in.raw conv=notrunc status=none", false},
        {"truncated_and_refilled", "truncate -s 0 in.raw && cat other.raw >> in.raw", false},
        {"rewritten_with_o_trunc", "cat other.raw > in.raw", false},
        {"grown", "cat other.raw >> in.raw", false},
        {"renamed_over", "mv other.raw in.raw", true},
        {"unlinked", "rm in.raw", true},
    };
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const auto& c : cases) {
        writeFile(dir / "in.raw", raw);
        writeFile(dir / "other.raw", other);
        fs::remove(dir / "out.bmp");
        // "late" when the picture had nearly all come out before the change:
        // the conversion was over, and the case proved nothing.
        const ProcessResult r = runShell(
            "perl -e 'while (sysread(STDIN, $b, 4096)) { syswrite(STDOUT, $b); select(undef, undef, undef, 0.002) }' "
            "  < out.fifo > out.bmp & reader=$!; " +
                converterCommand() +
                " -i in.raw out.fifo > printed.txt & converter=$!; "
                "for i in $(seq 1000); do [ -s out.bmp ] && break; sleep 0.01; done; " +
                c.change +
                "; [ $(stat -c %s out.bmp) -lt 1000000 ] || echo late; "
                "wait $converter; status=$?; wait $reader; cat printed.txt; echo status $status",
            dir.path);
        if (c.keepsTheFile) {
            EXPECT_EQ(r.out, "status 0\n") << c.name;
            EXPECT_TRUE(readFile(dir / "out.bmp") == want) << c.name;
        } else {
            EXPECT_EQ(r.out, "in.raw read error\nstatus 1\n") << c.name;
        }
    }
}

}  // namespace
