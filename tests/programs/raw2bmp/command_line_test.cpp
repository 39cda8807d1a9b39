// The built program, run as a user runs it, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const std::string kBanner =
    "Kodak C633/C330 YRGBxxxx.RAW conversion utility. V1.1\n"
    "Usage: utility [-i] YRGBsrc.RAW output.BMP\n"
    "-i interpolate colors\n"
    "Supported modes (recognised by file size):\n"
    "C633: 2848x2132, 2848x1896, 2304x1728, 1600x1200, 1024x768\n"
    "C330: 2304x1728\n";
const std::string kNoNames = "No input or output filename given.\n" + kBanner;

const CameraMode& kSmallMode = *modeByName("c633-1024x768");
const CameraMode& kPackedMode = *modeByName("c330-2304x1728");

void makeSparse(const fs::path& path, std::int64_t size) {
    writeFile(path, Bytes{});
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 42);
        writeFile(dir / "in.raw", raw);
        writeFile(dir / "a%s%n.raw", raw);
        writeFile(dir / fs::path(u8"Bild-ä€写真.raw"), raw);
        writeFile(dir / "empty.raw", Bytes{});
        makeSparse(dir / "odd.raw", 9107903);
        makeSparse(dir / "huge.raw", (std::int64_t{1} << 32) + kSmallMode.fileSize);
        makeSparse(dir / "2g.raw", std::int64_t{1} << 31);
        writeFile(dir / "existing.bmp", std::string("keep me"));
        fs::create_directory(dir / "adir");
    }
    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runConverter(args, dir.path, options);
    }
    TempDir dir;
    Bytes raw;
};

struct MessageCase {
    std::vector<std::string> args;
    std::string out;
};

// Command lines that end with a message or the banner, exit status 1, and no
// output file: neither out.bmp nor a changed existing.bmp.
TEST_F(CommandLine, FailuresPrintOneMessageAndCreateNothing) {
    const MessageCase cases[] = {
        {{}, kBanner},
        {{"in.raw"}, kBanner},
        {{"-i"}, kBanner},
        {{"-h"}, kBanner},
        {{"in.raw", "out.bmp", "-h"}, kBanner},
        {{"/?", "in.raw", "out.bmp"}, kBanner},
        {{"in.raw", "-?", "out.bmp"}, kBanner},
        {{"-hx", "in.raw", "out.bmp"}, kBanner},
        {{"-i", "-i"}, kNoNames},
        {{"-i", "in.raw", "-x"}, kNoNames},
        {{"/in.raw", "out.bmp"}, kNoNames},  // '/' always starts an option
        {{"", "out.bmp"}, "Can't open \n"},
        {{"missing.raw", "out.bmp"}, "Can't open missing.raw\n"},
        {{"missing.raw", "existing.bmp"}, "Can't open missing.raw\n"},
        {{"a%s%n.bad", "out.bmp"}, "Can't open a%s%n.bad\n"},
        {{"Ürlaub-€-写真.raw", "out.bmp"}, "Can't open Ürlaub-€-写真.raw\n"},
        {{"empty.raw", "out.bmp"}, "Can't autodetect file empty.raw size.\n"},
        {{"empty.raw", "existing.bmp"}, "Can't autodetect file empty.raw size.\n"},
        {{"odd.raw", "out.bmp"}, "Can't autodetect file odd.raw type.\n"},
        {{"odd.raw", "existing.bmp"}, "Can't autodetect file odd.raw type.\n"},
        {{"huge.raw", "out.bmp"}, "Can't autodetect file huge.raw type.\n"},
        {{"2g.raw", "out.bmp"}, "Can't autodetect file 2g.raw type.\n"},
        {{"in.raw", "nodir/out.bmp"}, "Can't create nodir/out.bmp\n"},
        {{"in.raw", "adir"}, "Can't create adir\n"},
        {{"in.raw", "in.raw"}, "Can't create in.raw: it is the input file.\n"},
        {{"in.raw", "./in.raw"}, "Can't create ./in.raw: it is the input file.\n"},
        {{"in.raw", "adir/../in.raw"}, "Can't create adir/../in.raw: it is the input file.\n"},
    };
    for (const MessageCase& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += "[" + a + "] ";
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << line;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_FALSE(fs::exists(dir / "out.bmp")) << line;
        EXPECT_EQ(readFile(dir / "existing.bmp"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << line;
        EXPECT_TRUE(readFile(dir / "in.raw") == raw) << line;
    }
}

// What a newcomer types in a card's folder: raw2bmp *.RAW names the second
// RAW file as the output.  No file of a RAW picture's size is ever written
// (here of both layouts, a sparse one of the largest mode, and one reached
// through a link), and nothing is left beside them; an earlier BMP is
// still converted over.
TEST_F(CommandLine, ARawPictureIsNeverAnOutput) {
    writeFile(dir / "YRGB0001.RAW", raw);
    writeFile(dir / "YRGB0002.RAW", randomBytes(static_cast<std::size_t>(kPackedMode.fileSize), 7));
    writeFile(dir / "YRGB0003.RAW", randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 8));
    makeSparse(dir / "blank.raw", 9107904);
    fs::create_symlink("YRGB0002.RAW", dir / "link.bmp");
    // The pictures' bytes, and every name in the folder (the fixture's
    // sparse files of 2 and 4 GiB are not read).
    const auto contents = [&] {
        std::vector<std::pair<std::string, Bytes>> all;
        for (const char* name : {"YRGB0001.RAW", "YRGB0002.RAW", "YRGB0003.RAW", "blank.raw"})
            all.emplace_back(name, readFile(dir / name));
        for (const auto& entry : fs::directory_iterator(dir.path))
            all.emplace_back(entry.path().filename().string(), Bytes{});
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto before = contents();
    const MessageCase cases[] = {
        {{"YRGB0001.RAW", "YRGB0002.RAW", "YRGB0003.RAW"},
         "Can't create YRGB0002.RAW: it is a RAW picture, not an output file.\n"},
        {{"-i", "YRGB0002.RAW", "YRGB0003.RAW"},
         "Can't create YRGB0003.RAW: it is a RAW picture, not an output file.\n"},
        {{"YRGB0001.RAW", "blank.raw"}, "Can't create blank.raw: it is a RAW picture, not an output file.\n"},
        {{"YRGB0001.RAW", "link.bmp"}, "Can't create link.bmp: it is a RAW picture, not an output file.\n"},
    };
    for (const MessageCase& c : cases) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[1];
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contents() == before) << c.args[1];
    }
    // An earlier BMP, whole or cut short, is no RAW picture.
    ASSERT_EQ(run({"YRGB0001.RAW", "old.bmp"}).exitCode, 0);
    const Bytes picture = readFile(dir / "old.bmp");
    fs::resize_file(dir / "old.bmp", 1000);
    const ProcessResult again = run({"YRGB0001.RAW", "old.bmp"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_TRUE(readFile(dir / "old.bmp") == picture);
    // A RAW picture its owner may write but not read (0200), in a folder of
    // theirs: told by its size alone.
    if (geteuid() != 0 || converterIsWindows()) return;
    fs::create_directory(dir / "mine");
    const fs::path written = dir / "mine" / "YRGB0004.RAW";
    const Bytes photograph = randomBytes(static_cast<std::size_t>(kPackedMode.fileSize), 9);
    writeFile(written, photograph);
    ASSERT_EQ(chown((dir / "mine").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(written.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(written.c_str(), 0200), 0);
    fs::permissions(dir.path, fs::perms(0755));
    const ProcessResult asUser = run({"in.raw", "mine/YRGB0004.RAW"}, {.unprivileged = true, .secondsAllowed = 60});
    EXPECT_EQ(asUser.exitCode, 1);
    EXPECT_EQ(asUser.out, "Can't create mine/YRGB0004.RAW: it is a RAW picture, not an output file.\n");
    EXPECT_TRUE(readFile(written) == photograph);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "mine"), fs::directory_iterator()), 1);
}

// A folder is never read as a picture, whatever size its file system
// gives it.
TEST_F(CommandLine, FolderAsInputIsRefused) {
    const ProcessResult r = run({"adir", "existing.bmp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Can't open adir\n");
    EXPECT_EQ(readFile(dir / "existing.bmp"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(CommandLine, SameFileUnderAnotherNameIsRefused) {
    fs::create_hard_link(dir / "in.raw", dir / "hard.raw");
    fs::create_symlink("in.raw", dir / "soft.raw");
    for (const std::string name : {"hard.raw", "soft.raw"}) {
        const ProcessResult r = run({"-i", "in.raw", name});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Can't create " + name + ": it is the input file.\n");
        EXPECT_TRUE(readFile(dir / "in.raw") == raw);
        const ProcessResult back = run({name, "in.raw"});
        EXPECT_EQ(back.out, "Can't create in.raw: it is the input file.\n");
        EXPECT_TRUE(readFile(dir / "in.raw") == raw);
    }
}

// Run as an ordinary user (nobody, when the tests run as root), for whom
// permissions bind.  The program is run from a copy in the scratch folder,
// which that user can reach wherever the build lives (a clone in a folder
// only root may enter, too).
TEST_F(CommandLine, PermissionFailures) {
    if (geteuid() == 0 && converterIsWindows()) GTEST_SKIP() << "Wine will not serve a prefix to another user";
    const auto everyone = fs::perms::all;
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read |
                          fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(dir.path, everyone);
    writeFile(dir / "locked.raw", raw);
    fs::permissions(dir / "locked.raw", fs::perms::none);
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", readOnly);
    const fs::path program = dir / "program" / fs::path(converterPath()).filename();
    fs::create_directory(program.parent_path());
    fs::copy_file(converterPath(), program);
    fs::permissions(program.parent_path(), readOnly);
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    auto runAsUser = [&](std::vector<std::string> args) {
        if (runner == nullptr || *runner == '\0')
            return runProgram(program.string(), args, dir.path, {.unprivileged = true});
        args.insert(args.begin(), program.string());
        return runProgram(runner, args, dir.path, {.unprivileged = true});
    };

    // The user can convert here at all...
    const ProcessResult control = runAsUser({"in.raw", "mine.bmp"});
    ASSERT_EQ(control.exitCode, 0) << control.out << control.err;
    // ...but not read a file closed to them, nor write into a read-only folder.
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"locked.raw", "out.bmp"}, "Can't open locked.raw\n"},
             {{"in.raw", "ro/out.bmp"}, "Can't create ro/out.bmp\n"},
         }) {
        const ProcessResult r = runAsUser(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, message);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_FALSE(fs::exists(dir / "ro" / "out.bmp"));
}

// A new output gets the permissions every new file of the user gets:
// read and write for all, less the user's umask.
TEST_F(CommandLine, NewOutputHasTheUsersPermissions) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX permissions";
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t before = umask(mask);
        const ProcessResult r = run({"in.raw", "out.bmp"});
        umask(before);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(fs::status(dir / "out.bmp").permissions(), static_cast<fs::perms>(0666 & ~mask)) << std::oct << mask;
        fs::remove(dir / "out.bmp");
    }
}

// Options are recognised by their second character only.
TEST_F(CommandLine, SuccessfulRunsAndOptionSpellings) {
    const Bytes plain = referenceBmp(kSmallMode, raw, false);
    const Bytes smooth = referenceBmp(kSmallMode, raw, true);
    const struct {
        std::vector<std::string> args;
        const Bytes* want;
    } cases[] = {
        {{"in.raw", "out.bmp"}, &plain},
        {{"-H", "in.raw", "out.bmp"}, &plain},
        {{"-I", "in.raw", "out.bmp"}, &plain},
        {{"-", "in.raw", "-x", "out.bmp"}, &plain},
        {{"-i", "in.raw", "out.bmp"}, &smooth},
        {{"in.raw", "out.bmp", "/i"}, &smooth},
        {{"-ix", "in.raw", "out.bmp"}, &smooth},
        {{"in.raw", "-interpolate", "out.bmp"}, &smooth},
        {{"in.raw", "out.bmp", "third.bmp"}, &plain},
        {{"a%s%n.raw", "existing.bmp"}, &plain},
        {{"Bild-ä€写真.raw", "out.bmp"}, &plain},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += "[" + a + "] ";
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, "") << line;
        const std::string output = c.args[1] == "existing.bmp" ? "existing.bmp" : "out.bmp";
        EXPECT_TRUE(readFile(dir / output) == *c.want) << line;
        EXPECT_FALSE(fs::exists(dir / "third.bmp")) << line;
        EXPECT_TRUE(readFile(dir / "in.raw") == raw) << line;
        fs::remove(dir / "out.bmp");
    }
}

// The whole file, header and trailer included, for every mode.
TEST_F(CommandLine, EveryModeConvertsExactly) {
    for (const CameraMode& mode : modeTable) {
        if (mode.kind == ModeKind::None) break;
        const Bytes input =
            randomBytes(static_cast<std::size_t>(mode.fileSize), static_cast<std::uint32_t>(mode.width + mode.height));
        writeFile(dir / "mode.raw", input);
        for (bool interpolate : {false, true}) {
            std::vector<std::string> args = {"mode.raw", "mode.bmp"};
            if (interpolate) args.insert(args.begin(), "-i");
            const ProcessResult r = run(args);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "");
            const Bytes got = readFile(dir / "mode.bmp");
            EXPECT_EQ(got.size(), static_cast<std::size_t>(mode.width) * mode.height * 3 + 56);
            EXPECT_TRUE(got == referenceBmp(mode, input, interpolate))
                << mode.width << "x" << mode.height << (interpolate ? " -i" : "");
        }
    }
}

// A file size limit (RLIMIT_FSIZE, with SIGXFSZ at its default disposition,
// as under `ulimit -f`), reached in the header, in the first rows, in the
// middle, and in the trailer.  Every case is a write error with exit status
// 1, never 0 and never death by the signal; the bytes that did reach the
// disk are the start of the right file, and the input is unchanged.
TEST_F(CommandLine, FullDiskIsAWriteError) {
    struct Case {
        const CameraMode& mode;
        bool interpolate;
        const char* where;
        long long limit;  // negative: that many bytes short of the whole file
    };
    const Case cases[] = {
        {kSmallMode, true, "header", 0},          {kSmallMode, false, "header", 20},
        {kPackedMode, true, "header", 53},        {kSmallMode, true, "first row", 54},
        {kPackedMode, false, "first rows", 3000}, {kSmallMode, false, "first rows", 54 + 4 * 3072},
        {kSmallMode, true, "middle", 1179648},    {kPackedMode, true, "middle", 6000000},
        {kPackedMode, false, "middle", 6000001},  {kSmallMode, true, "trailer", -2},
        {kSmallMode, false, "trailer", -1},       {kPackedMode, true, "trailer", -1},
        {kPackedMode, false, "last row", -3},
    };
    for (const Case& c : cases) {
        const CameraMode& mode = c.mode;
        const Bytes input = &mode == &kSmallMode ? raw : randomBytes(static_cast<std::size_t>(mode.fileSize), 8);
        writeFile(dir / "card.raw", input);
        const Bytes want = referenceBmp(mode, input, c.interpolate);
        const long long limit = c.limit < 0 ? static_cast<long long>(want.size()) + c.limit : c.limit;
        std::vector<std::string> args = {"card.raw", "out.bmp"};
        if (c.interpolate) args.insert(args.begin(), "-i");
        const std::string label = modeName(mode) + (c.interpolate ? " -i, " : ", ") + c.where;
        fs::remove(dir / "out.bmp");  // a new name: it gets what could be written
        const ProcessResult r = run(args, {.fileSizeLimit = limit});
        EXPECT_EQ(r.exitCode, 1) << label << ", signal " << r.signal;
        EXPECT_EQ(r.out, "out.bmp write error\n") << label;
        EXPECT_EQ(r.err, "") << label;
        const Bytes got = readFile(dir / "out.bmp");
        EXPECT_LE(static_cast<long long>(got.size()), limit) << label;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << label;
        EXPECT_TRUE(readFile(dir / "card.raw") == input) << label;
        // Exactly enough room succeeds.
        if (c.limit == -1) {
            EXPECT_EQ(run(args, {.fileSizeLimit = static_cast<long long>(want.size())}).exitCode, 0) << label;
            EXPECT_TRUE(readFile(dir / "out.bmp") == want) << label;
        }
    }
}

// A conversion that fails over an existing file leaves that file exactly
// as it was, and nothing beside it: an earlier whole picture (of another
// RAW), a partial one, a file of any bytes.  A file size limit stops the
// new picture at its header, in its rows and at its trailer.
TEST_F(CommandLine, AFailedConversionKeepsTheOldFile) {
    writeFile(dir / "other.raw", randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 9));
    ASSERT_EQ(run({"other.raw", "whole.bmp"}).exitCode, 0);
    const Bytes whole = readFile(dir / "whole.bmp");
    const std::vector<std::pair<std::string, Bytes>> olds = {
        {"whole.bmp", whole},
        {"partial.bmp", Bytes(whole.begin(), whole.begin() + 100000)},
        {"keep.txt", Bytes({'k', 'e', 'e', 'p'})},
    };
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const long long limit : {20LL, 500000LL, static_cast<long long>(want.size()) - 1}) {
        for (const auto& [name, bytes] : olds) {
            writeFile(dir / name, bytes);
            const auto entries = std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{});
            const ProcessResult r = run({"-i", "in.raw", name}, {.fileSizeLimit = limit});
            EXPECT_EQ(r.exitCode, 1) << name << " " << limit;
            EXPECT_EQ(r.out, name + " write error\n");
            EXPECT_TRUE(readFile(dir / name) == bytes) << name << " " << limit;
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), entries)
                << name << " " << limit;
        }
    }
    // With room, each is replaced by the whole picture.
    for (const auto& [name, bytes] : olds) {
        EXPECT_EQ(run({"-i", "in.raw", name}).exitCode, 0) << name;
        EXPECT_TRUE(readFile(dir / name) == want) << name;
    }
}

// /dev/full takes nothing: named by a relative path, since '/' starts an option.
TEST_F(CommandLine, DeviceFullAsOutput) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", dir / "full.bmp");
    writeFile(dir / "c330.raw", randomBytes(static_cast<std::size_t>(kPackedMode.fileSize), 9));
    for (const char* input : {"in.raw", "c330.raw"}) {
        for (const char* option : {"-i", "-x"}) {
            const ProcessResult r = run({option, input, "full.bmp"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "full.bmp write error\n");
        }
    }
    // The device itself, by its path relative to the folder.
    const std::string relative = fs::relative("/dev/full", dir.path).string();
    const ProcessResult r = run({"-i", "in.raw", relative});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, relative + " write error\n");
}

}  // namespace
