// The Windows build's files under Wine: the input under other spellings
// (another drive letter, hard links, another case), outputs replaced whole
// or not at all, and names UTF-8 cannot hold.  Built only for the Wine run
// (RAW2BMP_WINDOWS_EXE), where every test here runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/input_folder.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

using WindowsFiles = InputFolder;

// Windows: the folder under a second drive letter (as after subst or a
// mapped share), hard links whose extensions make Windows guess other
// attributes, and a name in other case are all the input.
TEST_F(WindowsFiles, SpellingsOfTheInputAreRefused) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) GTEST_SKIP() << "the drive letters of Wine's prefix are not known";
    fs::path drive;
    char letter = 'p';
    for (; letter < 'y'; ++letter) {
        drive = fs::path(prefix) / "dosdevices" / (std::string(1, letter) + ":");
        std::error_code error;
        fs::create_directory_symlink(dir.path, drive, error);
        if (!error) break;
    }
    ASSERT_LT(letter, 'y') << "no free drive letter";
    struct RemoveLink {
        fs::path link;
        ~RemoveLink() { fs::remove(link); }
    } removeLink{drive};
    fs::create_hard_link(dir / "in.raw", dir / "hard.cmd");
    fs::create_hard_link(dir / "in.raw", dir / "hard.exe");
    std::string folder = "Z:" + dir.path.string();
    for (char& c : folder)
        if (c == '/') c = '\\';
    const std::string other = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";

    // The second drive reads and writes the same folder...
    const ProcessResult control = run({other + "\\in.raw", folder + "\\out.bmp"});
    ASSERT_EQ(control.exitCode, 0) << control.out;
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, false));

    expectRefused({{other + "\\in.raw", folder + "\\in.raw"},
                   {folder + "\\in.raw", other + "\\IN.RAW"},
                   {"in.raw", "hard.cmd"},
                   {"hard.exe", "in.raw"},
                   {"hard.cmd", "hard.exe"},
                   {"in.raw", "In.Raw"}},
                  dir / "in.raw");
}

// Windows: the picture goes into a new file beside the output and takes its
// place at the end, keeping the old file's attributes (ReplaceFileW).
// While another program has the old output open for writing it is not
// replaced or mixed: the conversion is refused and the file stays as it
// was.  Another Wine program holds it: cmd's redirection, kept open while
// "more" waits for its input.  Nothing is left beside it in any case.
TEST_F(WindowsFiles, OutputsAreReplacedWholeOrNotAtAll) {
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    if (runner == nullptr) GTEST_SKIP() << "no Wine to run cmd with";
    std::string wine = "'";
    wine.append(runner).append("'");
    auto leftovers = [&] {
        std::string found;
        for (const auto& entry : fs::directory_iterator(dir.path))
            if (entry.path().filename().string().find(".raw2bmp-") != std::string::npos)
                found += entry.path().filename().string() + " ";
        return found;
    };
    // Attributes of the old file survive its replacement.
    ASSERT_EQ(runShell(wine + " cmd /c attrib +h existing.bmp", dir.path).exitCode, 0);
    const ProcessResult replaced = run({"in.raw", "existing.bmp"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.out;
    EXPECT_TRUE(readFile(dir / "existing.bmp") == referenceBmp(kSmallMode, raw, false));
    const ProcessResult attributes = runShell(wine + " cmd /c attrib existing.bmp", dir.path);
    EXPECT_NE(attributes.out.find("H"), std::string::npos) << attributes.out;
    EXPECT_EQ(leftovers(), "");

    // Held open for writing by another program: cmd's more appends what it
    // reads from a FIFO to held.bmp, and holds it until the FIFO ends,
    // after the conversion.  The conversion starts once Wine has the file
    // open (fuser sees it), however long Wine takes to start.
    writeFile(dir / "held.bmp", kKeep);
    const ProcessResult held = runShell("mkfifo gate && { " + wine +
                                            " cmd /c \"more >> held.bmp\" < gate & } && exec 3>gate && "
                                            "for i in $(seq 3000); do fuser -s held.bmp && break; sleep 0.01; done; " +
                                            converterCommand() + " in.raw held.bmp; echo status $?; exec 3>&-; wait",
                                        dir.path);
    EXPECT_NE(held.out.find("Can't create held.bmp: it is in use by another program."), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("status 1"), std::string::npos) << held.out;
    EXPECT_EQ(readFile(dir / "held.bmp"), kKeep);
    EXPECT_EQ(leftovers(), "");
}

// Windows: a name holding a lone surrogate, which UTF-8 cannot carry, is
// neither opened nor created under another name (with U+FFFD in its
// place).  The names are passed as UTF-16 by a launcher, since Wine's own
// command line is UTF-8; the message shows the surrogate as the three bytes
// its code point would take.
TEST_F(WindowsFiles, NamesUtf8CannotHoldAreRefused) {
    const fs::path launcher = fs::path(converterPath()).parent_path() / "wide_launch.exe";
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    if (!fs::exists(launcher) || runner == nullptr) GTEST_SKIP() << "no " << launcher << " to run under Wine";
    std::string program = "Z:" + fs::absolute(converterPath()).string();
    for (char& c : program)
        if (c == '/') c = '\\';
    writeFile(dir / fs::path(u8"s\uFFFD.raw"), raw);  // what the name would otherwise become
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"in.raw", "s\\uD800.bmp"}, "Can't create s\xED\xA0\x80.bmp\r\n"},
        {{"in.raw", "s\\uDFFF\\uD800.bmp"}, "Can't create s\xED\xBF\xBF\xED\xA0\x80.bmp\r\n"},
        {{"s\\uDC00.raw", "out.bmp"}, "Can't open s\xED\xB0\x80.raw\r\n"},
        {{"s\\uD800.raw", "out.bmp"}, "Can't open s\xED\xA0\x80.raw\r\n"},
        {{"in.raw", "s\\uDC00\\uDC00.bmp"}, "Can't create s\xED\xB0\x80\xED\xB0\x80.bmp\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {launcher.string(), program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runProgram(runner, args, dir.path);
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.out);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing.bmp", "in.raw", "s\xEF\xBF\xBD.raw"}));

    // A surrogate pair is one character, and names a file like any other.
    const ProcessResult pair =
        runProgram(runner, {launcher.string(), program, "in.raw", "s\\uD83D\\uDCF7.bmp"}, dir.path);
    EXPECT_EQ(pair.exitCode, 0) << pair.out;
    EXPECT_TRUE(readFile(dir / fs::path(u8"s\U0001F4F7.bmp")) == referenceBmp(kSmallMode, raw, false));
}

}  // namespace
