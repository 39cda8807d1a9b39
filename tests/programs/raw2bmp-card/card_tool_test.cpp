// The built raw2bmp-card run over a fixture card: nested folders, upper-,
// lower- and mixed-case extensions, a name with spaces and one with letters
// beyond ASCII, a file of no mode's size, a JPEG, and dates from 2009.
// Every BMP it leaves is whole, exact and dated like its RAW; it never
// writes onto the card and never replaces a picture it did not make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "programs/raw2bmp-card/card_tool.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

// On a terminal (a pseudo-terminal that script(1) gives it), one line of
// progress, rewritten in place, counts the files, and the summary follows.
TEST_F(CardTool, ProgressOnATerminal) {
    if (runShell("command -v script >/dev/null").exitCode != 0) GTEST_SKIP() << "no script(1)";
    std::string command = "script -qec \"";
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    if (runner != nullptr && *runner != '\0') command.append("'").append(runner).append("' ");
    command.append("'").append(cardProgram()).append("' -j 1 card out\" /dev/null");
    const ProcessResult r = runShell(command, dir.path);
    std::string said = "\r";
    said.append(std::to_string(kRaws + 1)).append(" of ").append(std::to_string(kRaws + 1)).append(" files, ");
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(summary(kRaws, 0, 1)), std::string::npos) << r.out;
    expectConverted(dir / "out", false, "on a terminal");
}

// The card bind-mounted read-only converts in full and stays as it was.
// That mount is the card's folder by identity: a TARGET inside the card
// through the writable spelling is refused.
TEST_F(CardTool, ReadOnlyCardIsReadOnly) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const ProcessResult made =
        runShell("{ mkdir ro && mount --bind card ro && mount -o remount,bind,ro ro; } 2>&1", dir.path);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount ro", at); }
    } unmount{dir.path};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot bind-mount read-only: " << trimmed(made.out);
    const auto card = snapshot(dir / "card");

    const ProcessResult r = run({"ro", "out"});
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << all;
    expectConverted(dir / "out", false, "read-only");

    const ProcessResult inside = run({"ro", "card/out"});
    EXPECT_EQ(inside.exitCode, 2) << all;
    EXPECT_EQ(snapshot(dir / "card"), card) << "the card changed";
}

// What a run killed outright (SIGKILL, power lost) leaves beside a picture,
// its new file ".NAME.raw2bmp-XXXXXX", is removed by the next run and
// counted; one that another run holds locked (it is writing it now), and
// files that only look alike, are left.  (Two runs at once, below, try
// the files another run is making right now.)
TEST_P(CardToolFormats, AKilledRunsFilesAreRemovedOnResume) {
    ASSERT_EQ(run(with({"card", "out"})).exitCode, 1) << all;
    const fs::path folder = dir / "out/DCIM/100KODAK";
    const std::string ext = pictures::formatExtension(format());
    fs::remove(folder / ("YRGB0001" + ext));
    // Written an hour ago, as by a run killed then.
    for (const std::string& name : {".YRGB0001" + ext + ".raw2bmp-Ab3xY9", ".yrgb0002" + ext + ".raw2bmp-Qq1234"}) {
        writeFile(folder / name, Bytes(1000, 1));
        setTime(folder / name, std::time(nullptr) - 3600);
    }
    const int lock = open((folder / (".yrgb0002" + ext + ".raw2bmp-Qq1234")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> kept = {".YRGB0001" + ext + ".raw2bmp-Ab3xY", ".YRGB0001" + ext + ".raw2bmp-Ab3xY9~",
                                           "YRGB0001" + ext + ".raw2bmp-Ab3xY9", ".Holiday" + ext + ".raw2bmp-Ab3xY9"};
    for (const std::string& name : kept) {
        writeFile(folder / name, Bytes(10, 3));
        setTime(folder / name, std::time(nullptr) - 3600);
    }
    const ProcessResult r = run(with({"card", "out"}));
    close(lock);
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(1, kRaws - 1, 1)), std::string::npos) << all;
    EXPECT_NE(all.find("1 unfinished picture of a run that was killed removed"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(folder / (".YRGB0001" + ext + ".raw2bmp-Ab3xY9")));
    EXPECT_TRUE(fs::exists(folder / (".yrgb0002" + ext + ".raw2bmp-Qq1234")));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(readFile(folder / ("YRGB0001" + ext)) == expected(kPictures[0], format(), false));

    // A run killed for real (SIGKILL from strace as it puts its first
    // picture in place: the new file whole beside its name, not renamed
    // yet), then resumed at once: what it left is removed, and the card is
    // whole.  (At the rename, not at a count of writes: a sanitizer's
    // runtime writes too.)
    if (runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
    const std::string runner = std::getenv("RAW2BMP_RUNNER") != nullptr ? std::getenv("RAW2BMP_RUNNER") : "";
    if (!runner.empty()) GTEST_SKIP() << "strace of a program under an emulator";
    const ProcessResult killed = runShell(
        "/usr/bin/strace -f -o /dev/null -e trace=rename,renameat,renameat2 -e "
        "inject=rename,renameat,renameat2:signal=SIGKILL:when=1 '" +
            cardProgram() + "' " +
            (format() == Format::Bmp ? "" : "-f " + std::string(pictures::formatName(format()))) +
            " -j 1 card killed; echo status $?",
        dir.path);
    EXPECT_NE(killed.out.find("status 137"), std::string::npos) << killed.out;
    std::size_t left = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "killed"))
        left += entry.path().filename().string().find(".raw2bmp-") != std::string::npos;
    EXPECT_EQ(left, 1u) << "the killed run left its new file";
    const ProcessResult resumed = run(with({"card", "killed"}));
    EXPECT_EQ(resumed.exitCode, 1) << all;
    EXPECT_NE(all.find("1 unfinished picture of a run that was killed removed"), std::string::npos) << all;
    expectConverted(dir / "killed", false, "resumed after a kill", format());
}

// Two runs at once into one TARGET, again and again: together they leave
// every picture whole and exact, and each run counts each picture as
// converted or already there (one the other run put in place meanwhile is
// done, not failed); only the file of the wrong size fails.
TEST_F(CardTool, TwoRunsAtOnceEachSayWhatTheyDid) {
    const std::string runner = std::getenv("RAW2BMP_RUNNER") != nullptr ? std::getenv("RAW2BMP_RUNNER") : "";
    const std::string program = (runner.empty() ? "" : "'" + runner + "' ") + "'" + cardProgram() + "'";
    for (int round = 0; round < 5; ++round) {
        const std::string target = "both" + std::to_string(round);
        const ProcessResult r = runShell(program + " -j 2 card " + target + " >a.txt 2>&1 & " + program +
                                             " -j 3 card " + target + " >b.txt 2>&1; wait; cat a.txt b.txt",
                                         dir.path);
        const std::string said = r.out;
        std::size_t lines = 0;
        for (std::size_t at = said.find(" already there, 1 failed"); at != std::string::npos;
             at = said.find(" already there, 1 failed", at + 1)) {
            const std::size_t start = said.rfind('\n', at) == std::string::npos ? 0 : said.rfind('\n', at) + 1;
            int converted = -1, there = -1;
            ASSERT_EQ(std::sscanf(said.c_str() + start, "%d converted, %d already there", &converted, &there), 2)
                << said;
            EXPECT_EQ(converted + there, kRaws) << said;
            ++lines;
        }
        EXPECT_EQ(lines, 2u) << said;
        expectConverted(dir / target, false, target);
    }
}

// The command line: help and version (status 0, on standard output), what
// it does not understand (status 2, the reason and the usage on standard
// error, nothing made), and -j's bounds.  A CARD whose name starts with "-"
// after "--".  Files whose names only look like RAW files' are not
// converted, and the dry run counts what it lists.
TEST_F(CardTool, TheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // found in standard output, or ""
        const char* err;  // found in standard error, or ""
    };
    const Case cases[] = {
        {{"-h"}, 0, "Usage: raw2bmp-card [-f FORMAT] [-q N] [-i] [-j N] [-n] CARD [TARGET]", ""},
        {{"card", "out", "--help"}, 0, "Usage: raw2bmp-card", ""},
        {{"--version"}, 0, "raw2bmp-card 1.", ""},
        {{}, 2, "", "raw2bmp-card: no CARD folder given\nUsage: raw2bmp-card"},
        {{"card", "out", "more"}, 2, "", "too many names: give CARD and TARGET"},
        {{"-x", "card", "out"}, 2, "", "unknown option -x"},
        {{"card", "out", "-j"}, 2, "", "-j needs a number"},
        {{"-j", "0", "card", "out"}, 2, "", "-j takes a number from 1 to 9999, not 0"},
        {{"-j10000", "card", "out"}, 2, "", "-j takes a number from 1 to 9999, not 10000"},
        {{"-j", "2x", "card", "out"}, 2, "", "not 2x"},
        {{"-f", "gif", "card", "out"}, 2, "", "-f takes bmp, jpeg, png or tiff, not gif"},
        {{"card", "out", "-f"}, 2, "", "-f needs a format"},
        {{"-q", "80", "card", "out"}, 2, "", "-q is JPEG's quality: give it with -f jpeg"},
        {{"-f", "bmp", "-q80", "card", "out"}, 2, "", "-q is JPEG's quality"},
        {{"-fjpeg", "-q", "0", "card", "out"}, 2, "", "-q takes a number from 1 to 100, not 0"},
        {{"-f", "jpeg", "-q101", "card", "out"}, 2, "", "-q takes a number from 1 to 100, not 101"},
        {{"-f", "jpeg", "card", "out", "-q"}, 2, "", "-q needs a number"},
        // Another format: its pictures' size is said as a bound, or, in a
        // build without its library, so is that.
        pictures::formatBuilt(Format::Png)
            ? Case{{"-f", "PNG", "-n", "card", "out"}, 0, "5 to convert (at most 15.6 MB), 0 already named in out", ""}
            : Case{{"-f", "PNG", "-n", "card", "out"}, 2, "", "was built without png"},
        {{"missing", "out"}, 2, "", "raw2bmp-card: missing is not a folder or a RAW file"},
        {{"card/" + std::string(kPictures[0].raw), "card"}, 2, "", "card is not a RAW file"},
        {{"-j9999", "-n", "card", "out"},
         0,
         "5 to convert (15.2 MB), 0 already named in out, 1 not recognised, 1 other files",
         ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "] ";
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.status) << label << all;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << label << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << r.err;
        EXPECT_FALSE(fs::exists(dir / "out")) << label;
    }

    // With CARD alone the target is a new folder in the Pictures folder: not
    // when that lies inside the card, or there is no home to find it in.
    const std::string runner = std::getenv("RAW2BMP_RUNNER") != nullptr ? std::getenv("RAW2BMP_RUNNER") : "";
    const std::string program = (runner.empty() ? "" : "'" + runner + "' ") + "'" + cardProgram() + "'";
    const ProcessResult inside = runShell("HOME=" + (dir / "card").string() + " " + program + " card", dir.path);
    EXPECT_EQ(inside.exitCode, 2) << inside.out << inside.err;
    EXPECT_NE(inside.err.find("Pictures is inside the card: give a TARGET"), std::string::npos) << inside.err;
    EXPECT_FALSE(fs::exists(dir / "card" / "Pictures"));
    const ProcessResult homeless = runShell("env -u HOME " + program + " card", dir.path);
    EXPECT_EQ(homeless.exitCode, 2) << homeless.out << homeless.err;
    EXPECT_NE(homeless.err.find("HOME is not set: give a TARGET"), std::string::npos) << homeless.err;

    // Names that are not RAW files' are listed as other files and left.
    fs::create_directories(dir / "-odd/DCIM");
    const Bytes raw = randomBytes(1179648, 5);
    for (const char* name : {"README", "x.rawx", "x.jpeg", "x.ra", ".raw", "raw", "x.raw.bak", "x.Raw"})
        writeFile(dir / "-odd/DCIM" / name, raw);
    const ProcessResult r = run({"--", "-odd", "odd-out"});
    EXPECT_EQ(r.exitCode, 0) << all;
    EXPECT_NE(all.find(summary(1, 0, 0)), std::string::npos) << all;
    EXPECT_EQ(filesBelow(dir / "odd-out"), std::set<std::string>{"DCIM/x.bmp"}) << all;
}

// A RAW file cut short after the card was listed and before it is
// converted (the run stopped by strace at its opening, named as the run
// names it, since strace matches an opened path by its text; the file cut;
// the run let go on): it is judged by the size it has when it is read.
TEST_F(CardTool, ARawCutAfterTheListingIsJudgedByItsSize) {
    if (runShell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is not installed";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr && *std::getenv("RAW2BMP_RUNNER") != '\0')
        GTEST_SKIP() << "strace of a program under an emulator";
    const fs::path raw = dir / "card" / kPictures[0].raw;
    const ProcessResult r = runShell(
        "/usr/bin/strace -f -o trace.txt -P 'card/" + std::string(kPictures[0].raw) +
            "' -e inject=openat:signal=SIGSTOP:when=1 '" + cardProgram() +
            "' -j 1 card out >printed.txt 2>&1 & pid=$!\n" + waitForInjectedStop(dir / "trace.txt") +
            "truncate -s 1000000 '" + raw.string() + "' && kill -CONT $t; wait $pid; echo status $?; cat printed.txt",
        dir.path);
    EXPECT_NE(r.out.find("status 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("YRGB0001.RAW: 1,000,000 bytes, a size no camera mode has"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out" / kPictures[0].bmp));
}

// A target disk too small for the card: the run says so and ends with
// status 1, and leaves only whole, exact pictures, no partial or temporary
// file.  The count of those converted is the count of pictures there.  In
// every format (each picture's room is its BMP's size, a bound for the
// others).
TEST_P(CardToolFormats, FullTargetDiskLeavesOnlyWholePictures) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    fs::create_directory(dir / "small");
    const ProcessResult made = runShell("mount -t tmpfs -o size=6m tmpfs small 2>&1", dir.path);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount small", at); }
    } unmount{dir.path};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot mount tmpfs: " << trimmed(made.out);
    const std::string target = (dir / "small").string();

    const ProcessResult r = run(with({"card", target}));
    EXPECT_EQ(r.exitCode, 1) << all;
    // Said before it starts, then as many as fit are converted.
    // The five pictures' BMPs, 15,197,464 bytes; a PNG's or TIFF's bound is
    // 1/128 and 64 KiB more each.
    const std::string need = format() == Format::Bmp    ? "need 15.2 MB"
                             : format() == Format::Jpeg ? "need up to 15.2 MB"
                                                        : "need up to 15.6 MB";
    EXPECT_NE(all.find(" free, the pictures " + need + ": converting as many as fit"), std::string::npos) << all;
    EXPECT_NE(all.find("; make room, then to go on: " + again() + " card " + target + "\n"), std::string::npos) << all;
    std::string full = "the disk of ";
    full.append(target).append(" is full: ");
    const std::size_t at = all.find(full);
    ASSERT_NE(at, std::string::npos) << all;
    // "N converted, M not converted" (parsed by hand: GCC 12 warns falsely
    // in std::regex's code under the sanitizers).
    const std::string rest = all.substr(at + full.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    ASSERT_TRUE(digits != std::string::npos && digits > 0 && rest.compare(digits, 12, " converted, ") == 0) << all;
    const std::size_t more = rest.find_first_not_of("0123456789", digits + 12);
    ASSERT_TRUE(more != std::string::npos && more > digits + 12 && rest.compare(more, 14, " not converted") == 0)
        << all;
    const int convertedCount = std::stoi(rest.substr(0, digits));
    // The wrong-size file is a failure of its own, not one the full disk
    // left unconverted.
    EXPECT_EQ(convertedCount + std::stoi(rest.substr(digits + 12, more - digits - 12)), kRaws) << all;

    std::map<std::string, const Picture*> byName;
    for (const Picture& picture : kPictures) byName[name(picture)] = &picture;
    int whole = 0;
    for (const std::string& file : filesBelow(dir / "small")) {
        const auto found = byName.find(file);
        if (found == byName.end()) {
            ADD_FAILURE() << "left in the target: " << file;
            continue;
        }
        EXPECT_TRUE(readFile(dir / "small" / file) == expected(*found->second, format(), false))
            << file << " is not whole";
        ++whole;
    }
    EXPECT_EQ(convertedCount, whole) << all;
    // As many conversions at once as there are CPUs, yet what fits is made:
    // each picture takes its room before it starts.  6 MB hold two 1024 x
    // 768 pictures (2.36 MB each), and then not the 1600 x 1200 one.
    EXPECT_EQ(convertedCount, 2) << all;
    // Every RAW not converted is named, the one of no mode's size too
    // (reached or not).
    for (const Picture& picture : kPictures) {
        const std::string raw = fs::path(picture.raw).filename().string();
        if (!fs::exists(dir / "small" / name(picture))) {
            EXPECT_NE(all.find(raw + ": "), std::string::npos) << raw;
        }
    }
    EXPECT_NE(all.find("SHORT.RAW: "), std::string::npos) << all;
}

// Ctrl-C (SIGINT) or a kill (SIGTERM) in the middle of a card: the run
// stops at once, says how far it got, leaves only whole, exact pictures
// and no temporary file, and ends as that signal ends a program.  In every
// format.
TEST_P(CardToolFormats, StoppedRunLeavesOnlyWholePictures) {
    const Picture& picture = kPictures[0];
    const fs::path raw = dir / "card" / picture.raw;
    fs::create_directories(dir / "big");
    constexpr int kCopies = 60;
    for (int i = 0; i < kCopies; ++i) {
        std::string name = "P";
        name.append(std::to_string(100 + i)).append(".RAW");
        fs::create_hard_link(raw, dir / "big" / name);
    }
    for (const int number : {SIGINT, SIGTERM}) {
        const std::string target = std::string("stopped").append(std::to_string(number));
        const fs::path out = dir / target;
        RunOptions options;
        options.signal = number;
        // Once the first picture is in place.
        options.signalWhen = [&] { return anyPictureBelow(out, format()); };
        const ProcessResult r = run(with({"-j", "2", "big", target}), options);
        EXPECT_EQ(r.signal, number) << "status " << r.exitCode << ": " << all;
        int whole = 0;
        for (const std::string& file : filesBelow(out)) {
            EXPECT_EQ(fs::path(file).extension(), pictures::formatExtension(format()))
                << "left in the target: " << file;
            EXPECT_TRUE(readFile(out / file) == expected(picture, format(), false)) << file << " is not whole";
            ++whole;
        }
        EXPECT_GT(whole, 0);
        EXPECT_LT(whole, kCopies) << "it did not stop";
        std::string said = "stopped: ";
        said.append(std::to_string(whole)).append(" converted, 0 already there, ");
        said.append(std::to_string(kCopies - whole)).append(" not converted; the pictures are in ");
        said.append(target).append("; to go on: ").append(again()).append(" big ").append(target).append("\n");
        EXPECT_NE(all.find(said), std::string::npos) << all;
    }
}

// A RAW of a mode's size that is a file system image, mounted where its
// own picture would go: writing the picture would write the RAW.  Each new
// picture is judged as the converter judges an output, so that one is
// refused and named, and nothing goes into the image.
TEST_F(CardTool, PictureOntoItsOwnRawIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const fs::path image = dir / "card" / "DCIM" / "102IMAGE" / "IMG.RAW";
    fs::create_directories(image.parent_path());
    fs::create_directories(dir / "out" / "DCIM" / "102IMAGE");
    fs::resize_file(dir / "card" / kPictures[0].raw, 0);  // the fixture's own pictures are not needed here
    std::string command =
        "truncate -s 1179648 card/DCIM/102IMAGE/IMG.RAW && mkfs.ext4 -q -F card/DCIM/102IMAGE/IMG.RAW";
    command.append(" && mount -o loop card/DCIM/102IMAGE/IMG.RAW out/DCIM/102IMAGE 2>&1");
    const ProcessResult made = runShell(command, dir.path);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount out/DCIM/102IMAGE", at); }
    } unmount{dir.path};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot mount an ext4 image: " << trimmed(made.out);

    const ProcessResult r = run({"card", "out"});
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find("IMG.RAW: its picture would be written onto the storage this RAW is read from"),
              std::string::npos)
        << all;
    std::set<std::string> inImage;
    for (const auto& entry : fs::directory_iterator(dir / "out" / "DCIM" / "102IMAGE"))
        inImage.insert(entry.path().filename().string());
    EXPECT_EQ(inImage, std::set<std::string>{"lost+found"});
}

// A TARGET that is the card, or inside it, however it is spelled (through
// symlinks to the card or into it, with dot segments, an absolute name) is
// refused with status 2 before anything is written.
TEST_F(CardTool, TargetInsideTheCardIsRefused) {
    fs::create_directory_symlink("card", dir / "link");
    fs::create_directory_symlink("card/DCIM", dir / "into");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"card", "card"},
        {"card", "card/out"},
        {"card", "card/DCIM/100KODAK"},
        {"card", "card/./DCIM/../new"},
        {"card", "link/new"},
        {"link", "card/new"},
        {"card", "into"},
        {"card", "into/new"},
        {(dir / "card").string(), (dir / "into" / "new").string()},
        {"card/DCIM", "card/DCIM/new"},
        {"card/DCIM", "card/DCIM/new/deeper"},
    };
    for (const auto& [card, target] : cases) {
        const auto before = snapshot(dir.path);
        const ProcessResult r = run({card, target});
        EXPECT_EQ(r.exitCode, 2) << card << " " << target << ": " << all;
        EXPECT_NE(all.find(" is inside the card "), std::string::npos) << card << " " << target << ": " << all;
        EXPECT_EQ(snapshot(dir.path), before) << card << " " << target;
    }
}

// TARGET reaching the card by a way its own path does not show: a folder
// below it that is a link into the card, a bind mount of a card folder, a
// FUSE mirror of the card (bindfs: other device and inode numbers).  Each
// is refused with status 2 before any picture is written; the card keeps
// every file as it was (the probe that finds the mirror is made and
// removed in a card folder, whose time may move).
TEST_F(CardTool, TargetReachingTheCardAnotherWayIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    struct View {
        const char* label;
        const char* setUp;  // shell commands in the scratch folder; "" for none
        const char* tearDown;
        const char* needs;  // a program, or ""
        const char* target;
    };
    const View views[] = {
        {"a link below TARGET", "mkdir -p out && ln -s ../card/DCIM out/DCIM", "", "", "out"},
        {"a bind mount of a card folder", "mkdir bound && mount --bind card/DCIM bound", "umount bound", "mount",
         "bound/new"},
        {"a FUSE mirror of the card", "mkdir mirror && bindfs card mirror", "umount mirror", "bindfs", "mirror/out"},
    };
    for (const View& view : views) {
        if (std::string(view.tearDown).empty() == false && geteuid() != 0) {
            std::cout << view.label << ": skipped, needs root to mount\n";
            continue;
        }
        if (*view.needs != '\0' && runShell(std::string("command -v ") + view.needs).exitCode != 0) {
            std::cout << view.label << ": skipped, " << view.needs << " is not installed\n";
            continue;
        }
        const ProcessResult made = runShell(std::string("{ ") + view.setUp + "; } 2>&1", dir.path);
        struct TearDown {
            const fs::path& at;
            std::string command;
            ~TearDown() {
                if (!command.empty()) runShell(command, at);
            }
        } tearDown{dir.path, view.tearDown};
        ASSERT_EQ(made.exitCode, 0) << view.label << ": " << made.out;
        const auto card = snapshot(dir / "card", false);
        const ProcessResult r = run({"card", view.target});
        EXPECT_EQ(r.exitCode, 2) << view.label << ": " << all;
        EXPECT_NE(all.find("nothing is written onto a card"), std::string::npos) << view.label << ": " << all;
        EXPECT_EQ(snapshot(dir / "card", false), card) << view.label;
    }
    // A folder beside the card, named like it, is no view of it.
    const ProcessResult beside = run({"card", "card-copy"});
    EXPECT_EQ(beside.exitCode, 1) << all;
    expectConverted(dir / "card-copy", false, "beside");
}

// -n writes nothing, not even the target folder, and names every RAW.
TEST_F(CardTool, DryRunWritesNothing) {
    const auto before = snapshot(dir.path);
    const ProcessResult r = run({"-n", "card", "out"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << ": " << all;
    EXPECT_EQ(snapshot(dir.path), before);
    for (const Picture& picture : kPictures) {
        const std::string name = fs::path(picture.raw).filename().string();
        EXPECT_NE(all.find(name), std::string::npos) << name << " not listed: " << all;
    }
    EXPECT_NE(all.find("SHORT.RAW"), std::string::npos) << all;
}

// A picture counts as done only when all of it is this RAW's with this
// run's options.  One damaged far from its start (zeros from byte 200,000,
// size and date as they were: a JPEG, PNG or TIFF so damaged still
// decodes) is kept and reported, and so is every picture when the card is
// run again with the other setting, named as made with the first.  A PNG
// or TIFF whose record names another version of the program (a version
// outside what its image digest covers) is done all the same.  In every
// format.
TEST_P(CardToolFormats, OnlyAWholeExactPictureIsDone) {
    ASSERT_EQ(run(with({"card", "out"})).exitCode, 1) << all;
    const auto changeKeepingTime = [&](const fs::path& path, const std::function<void(Bytes&)>& change) {
        Bytes bytes = readFile(path);
        change(bytes);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        writeFile(path, bytes);
        const struct timespec times[2] = {before.st_mtim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Picture& damaged = kPictures[4];
    changeKeepingTime(dir / "out" / name(damaged), [](Bytes& bytes) {
        ASSERT_GT(bytes.size(), 400000u);
        std::fill(bytes.begin() + 200000, bytes.end(), 0);
    });
    if (format() == Format::Png || format() == Format::Tiff) {
        changeKeepingTime(dir / "out" / name(kPictures[0]), [](Bytes& bytes) {
            const std::string version = "\nversion ";
            auto at = std::search(bytes.begin(), bytes.end(), version.begin(), version.end());
            ASSERT_NE(at, bytes.end());
            std::fill(at + static_cast<long>(version.size()), at + static_cast<long>(version.size()) + 5, '9');
        });
    }
    // And one whole and exact, but dated 3 s after its RAW.
    struct stat rawStatus {};
    ASSERT_EQ(stat((dir / "card" / kPictures[3].raw).c_str(), &rawStatus), 0);
    setTime(dir / "out" / name(kPictures[3]), rawStatus.st_mtim.tv_sec + 3);
    const auto kept = snapshot(dir / "out", false);
    const ProcessResult r = run(with({"card", "out"}));
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(0, kRaws - 2, 3)), std::string::npos) << all;
    EXPECT_NE(all.find("YRGB0005.RAW"), std::string::npos) << all;
    EXPECT_NE(all.find("with another date than its RAW's"), std::string::npos) << all;
    EXPECT_EQ(snapshot(dir / "out", false), kept);

    const ProcessResult other = run(with({otherSetting(), "card", "out"}));
    EXPECT_EQ(other.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(0, 0, kRaws + 1)), std::string::npos) << all;
    std::size_t named = 0;
    for (std::size_t at = all.find(madeWithout()); at != std::string::npos; at = all.find(madeWithout(), at + 1))
        ++named;
    EXPECT_EQ(named, static_cast<std::size_t>(kRaws - 2)) << all;  // the damaged and the misdated are neither
    EXPECT_EQ(snapshot(dir / "out", false), kept);
}

// A target on exFAT through FUSE (exfat-fuse: no RENAME_NOREPLACE, no hard
// links, no O_TMPFILE), on a loop device (it takes no image file), as a USB
// stick is: every picture is placed whole without replacing anything.  An
// empty file under a picture's name, as a run killed while placing leaves,
// is taken over by the next run (two of them here); one that another run
// holds locked is kept as it is.
TEST_F(CardTool, ExfatTargetTakesEveryPicture) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const ExfatDrive drive(dir.path);
    if (!drive.why.empty()) GTEST_SKIP() << drive.why;

    const ProcessResult r = run({"-i", "card", "ex/out"});
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << all;
    expectConverted(dir / "ex/out", true, "exFAT");

    const Picture* killed[] = {&kPictures[0], &kPictures[2]};
    const Picture& held = kPictures[1];
    for (const Picture* picture : {killed[0], killed[1], &held}) writeFile(dir / "ex/out" / picture->bmp, Bytes{});
    const int lock = open((dir / "ex/out" / held.bmp).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const ProcessResult again = run({"-i", "card", "ex/out"});
    close(lock);
    EXPECT_EQ(again.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(2, kRaws - 3, 2)), std::string::npos) << all;
    for (const Picture* picture : killed)
        EXPECT_TRUE(readFile(dir / "ex/out" / picture->bmp) == referenceOf(*picture, true)) << picture->bmp;
    EXPECT_EQ(fs::file_size(dir / "ex/out" / held.bmp), 0u);
    EXPECT_NE(all.find("yrgb0002.raw"), std::string::npos) << all;
}

// Run as a user (nobody) into a target whose picture folder that user may
// write into but not list (0300): nothing there can be looked for, so no
// killed run's files are counted, and every picture is made.
TEST_F(CardTool, AFolderThatCannotBeListedTakesItsPictures) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directories(dir / "out/DCIM/100KODAK");
    ASSERT_EQ(runShell("chown -R 65534:65534 out && chmod 0300 out/DCIM/100KODAK", dir.path).exitCode, 0);
    const ProcessResult r = run({"-j", "1", "card", "out"}, {.unprivileged = true});
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << all;
    EXPECT_EQ(all.find("unfinished"), std::string::npos) << all;
    ASSERT_EQ(chmod((dir / "out/DCIM/100KODAK").c_str(), 0755), 0);
    expectConverted(dir / "out", false, "a folder written only");
}

// Kernels and file systems without a rename that refuses to replace
// (EINVAL, ENOSYS) and without hard links (ENOSYS, EOPNOTSUPP), their
// answers injected by strace: every picture is still placed whole, by the
// name's reservation, and nothing else is left.
TEST_F(CardTool, NoRefusingRenameAndNoLinksStillPlaceEveryPicture) {
    if (!straceMissing().empty()) GTEST_SKIP() << straceMissing();
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) GTEST_SKIP() << "strace over the emulator";
    const std::pair<const char*, const char*> answers[] = {{"EINVAL", "ENOSYS"}, {"ENOSYS", "EOPNOTSUPP"}};
    for (const auto& [rename, link] : answers) {
        const std::string target = std::string("out-") + rename + "-" + link;
        const ProcessResult r =
            runProgram("/usr/bin/strace",
                       {"-f", "-o", "/dev/null", "-e", std::string("inject=renameat2:error=") + rename, "-e",
                        std::string("inject=link,linkat:error=") + link, "-E",
                        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", cardProgram(), "card", target},
                       dir.path, {.secondsAllowed = 300});
        all = r.out + r.err;
        EXPECT_EQ(r.exitCode, 1) << all;  // the file of no mode's size
        EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << all;
        expectConverted(dir / target, false, target);
    }
}

// The same, and the rename over the first reservation fails (EPERM): while
// the program is stopped there (strace), another run's empty reservation
// takes the name.  The failed picture's own reservation would go again,
// but that other file is not its own, and stays.
TEST_F(CardTool, AReservationTakenOverMeanwhileIsNotRemoved) {
    if (!straceMissing().empty()) GTEST_SKIP() << straceMissing();
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) GTEST_SKIP() << "strace over the emulator";
    const ProcessResult r = runShell(
        "/usr/bin/strace -f -o trace.txt -e inject=renameat2:error=EINVAL -e inject=link,linkat:error=ENOSYS "
        "-e inject=rename,renameat:error=EPERM:signal=SIGSTOP:when=1 -E ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " +
            shellQuoted(cardProgram()) + " -j 1 card out >printed.txt 2>&1 & pid=$!\n" +
            waitForInjectedStop(dir / "trace.txt") +
            "name=$(find out -name '*.bmp' -size 0 | head -n 1)\n"
            ": >other && mv other \"$name\" && stat -c %i \"$name\" >inode.txt && echo \"$name\" >name.txt\n"
            "kill -CONT $t; wait $pid; echo status $?; cat printed.txt",
        dir.path);
    all = r.out;
    EXPECT_NE(all.find("status 1"), std::string::npos) << all;
    EXPECT_NE(all.find(summary(kRaws - 1, 0, 2)), std::string::npos) << all;
    EXPECT_NE(all.find("cannot be written: Operation not permitted"), std::string::npos) << all;
    const Bytes nameText = readFile(dir / "name.txt"), inodeText = readFile(dir / "inode.txt");
    ASSERT_FALSE(nameText.empty()) << all;
    const fs::path taken = dir / std::string(nameText.begin(), nameText.end() - 1);
    struct stat status {};
    ASSERT_EQ(stat(taken.c_str(), &status), 0) << taken << " was removed";
    EXPECT_EQ(std::to_string(status.st_ino) + "\n", std::string(inodeText.begin(), inodeText.end()));
    EXPECT_EQ(status.st_size, 0);
}

// The environment a run of the one-argument form sees: HOME, and the
// desktop's Pictures folder, set for the test's runs and put back after.
struct Home {
    explicit Home(const fs::path& home) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_PICTURES_DIR"}) {
            const char* value = std::getenv(name);
            if (value != nullptr) saved.emplace_back(name, value);
            unsetenv(name);
        }
        setenv("HOME", home.c_str(), 1);
    }
    ~Home() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_PICTURES_DIR"}) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved;
};

// The folders in pictures, sorted.
std::vector<std::string> foldersIn(const fs::path& pictures) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pictures, error))
        if (entry.is_directory()) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// With CARD alone: the same card run again (and after a run stopped part
// way) goes on in the folder its first run made, whatever was done; another
// card, or RAW files named alone (their folder's), get a folder of their
// own; the first card again goes back into its folder.
TEST_F(CardTool, OneCardOneFolder) {
    Home home(dir / "home");
    const fs::path pictures = dir / "home" / "Pictures";
    fs::create_directories(dir / "big");
    for (int i = 0; i < 40; ++i)
        fs::create_hard_link(dir / "card" / kPictures[0].raw,
                             dir / "big" / std::string("P").append(std::to_string(100 + i)).append(".RAW"));
    RunOptions stop;
    stop.signal = SIGINT;
    stop.signalWhen = [&] { return anyPictureBelow(pictures); };
    const ProcessResult stopped = run({"-j", "1", "big"}, stop);
    EXPECT_EQ(stopped.signal, SIGINT) << all;
    const std::vector<std::string> first = foldersIn(pictures);
    ASSERT_EQ(first.size(), 1u) << all;
    const fs::path bigFolder = pictures / first[0];
    EXPECT_NE(all.find("; the pictures are in " + bigFolder.string() + "; to go on: raw2bmp-card big\n"),
              std::string::npos)
        << all;
    const ProcessResult resumed = run({"big"});
    EXPECT_EQ(resumed.exitCode, 0) << all;
    EXPECT_NE(all.find("(this card's folder from an earlier run)"), std::string::npos) << all;
    EXPECT_EQ(foldersIn(pictures), first);
    EXPECT_EQ(filesBelow(bigFolder).size(), 41u) << "40 pictures and the card's record";

    const ProcessResult card = run({"card"});
    EXPECT_EQ(card.exitCode, 1) << all;
    ASSERT_EQ(foldersIn(pictures).size(), 2u) << all;
    makeCard(dir / "other", 10);
    EXPECT_EQ(run({"other"}).exitCode, 1) << all;
    ASSERT_EQ(foldersIn(pictures).size(), 3u) << all;
    const ProcessResult again = run({"card"});
    EXPECT_NE(all.find(summary(0, kRaws, 1)), std::string::npos) << all;
    EXPECT_EQ(foldersIn(pictures).size(), 3u) << all;

    // RAW files dropped onto the program: into a folder of their own, each
    // under its own name, and again into that one.
    const std::string a = "card/" + std::string(kPictures[0].raw), b = "card/" + std::string(kPictures[1].raw);
    EXPECT_EQ(run({a, b}).exitCode, 0) << all;
    const std::vector<std::string> now = foldersIn(pictures);
    ASSERT_EQ(now.size(), 4u) << all;
    EXPECT_NE(all.find(summary(2, 0, 0)), std::string::npos) << all;
    EXPECT_EQ(run({a, b}).exitCode, 0) << all;
    EXPECT_NE(all.find(summary(0, 2, 0)), std::string::npos) << all;
    EXPECT_EQ(foldersIn(pictures), now);
    const fs::path files = pictures / now.back();
    EXPECT_TRUE(readFile(files / "YRGB0001.bmp") == referenceOf(kPictures[0], false)) << files;
    EXPECT_TRUE(readFile(files / "yrgb0002.bmp") == referenceOf(kPictures[1], false)) << files;
}

// The desktop's own Pictures folder (~/Bilder on a German desktop), as
// xdg-user-dirs records it; and macOS's "._" files on a card, which are no
// pictures: neither converted nor failed, counted as ignored.
TEST_F(CardTool, TheDesktopsPicturesFolderAndMacFiles) {
    Home home(dir / "home");
    fs::create_directories(dir / "home/.config");
    writeFile(dir / "home/.config/user-dirs.dirs",
              std::string("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                          "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"));
    for (const Picture& picture : {kPictures[0], kPictures[3]}) {
        const fs::path raw = dir / "card" / picture.raw;
        writeFile(raw.parent_path() / std::string("._").append(raw.filename().string()), randomBytes(4096, 5));
    }
    const ProcessResult r = run({"card"});
    EXPECT_EQ(r.exitCode, 1) << all;
    EXPECT_NE(all.find(summary(kRaws, 0, 1) + "; 2 macOS \"._\" files ignored\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("._YRGB"), std::string::npos) << all;
    const std::vector<std::string> folders = foldersIn(dir / "home/Bilder");
    ASSERT_EQ(folders.size(), 1u) << all;
    EXPECT_EQ(folders[0].rfind("card-", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "home/Pictures"));
    for (const Picture& picture : kPictures)
        EXPECT_TRUE(readFile(dir / "home/Bilder" / folders[0] / picture.bmp) == referenceOf(picture, false));
}

// -j's default is the CPUs this process may run on: under taskset -c 0 one
// conversion thread, under -c 0,1 two (threads made counted by strace).
TEST_F(CardTool, OneConversionPerCpuItMayUse) {
    if (!straceMissing().empty()) GTEST_SKIP() << straceMissing();
    if (runShell("command -v taskset && [ $(nproc --all) -ge 2 ]").exitCode != 0)
        GTEST_SKIP() << "needs taskset and two CPUs";
    std::map<std::string, int> threads;
    for (const char* cpus : {"0", "0,1"}) {
        const ProcessResult r = runShell(
            "taskset -c " + std::string(cpus) + " /usr/bin/strace -f -o threads.txt -e trace=clone,clone3 " +
                shellQuoted(cardProgram()) + " card out-" + cpus + " >/dev/null 2>&1; grep -c 'clone' threads.txt",
            dir.path);
        threads[cpus] = std::atoi(r.out.c_str());
    }
    EXPECT_EQ(threads["0,1"] - threads["0"], 1) << threads["0"] << " and " << threads["0,1"];
}

// The same card mounted at another place the next time (as a desktop
// mounts a card under its label, or a second reader does): its pictures go
// on in the folder its first run made, since the card's folder is known
// below the root of its volume, not by the mount point.
TEST_F(CardTool, TheSameCardMountedElsewhereGoesOnInItsFolder) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (runShell("command -v mkfs.ext2").exitCode != 0) GTEST_SKIP() << "no e2fsprogs";
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount first 2>/dev/null; umount second 2>/dev/null", at); }
    } unmount{dir.path};
    const ProcessResult made = runShell(
        "{ truncate -s 32M card.img && mkfs.ext2 -q -F card.img && mkdir first second && mount -o loop card.img first "
        "&& cp -a card/. first/; } 2>&1",
        dir.path);
    if (made.exitCode != 0) GTEST_SKIP() << "cannot make and mount ext2: " << trimmed(made.out);
    Home home(dir / "home");
    EXPECT_EQ(run({"first"}).exitCode, 1) << all;
    EXPECT_NE(all.find(summary(kRaws, 0, 1)), std::string::npos) << all;
    ASSERT_EQ(runShell("umount first && mount -o loop card.img second 2>&1", dir.path).exitCode, 0);
    EXPECT_EQ(run({"second"}).exitCode, 1) << all;
    EXPECT_NE(all.find(summary(0, kRaws, 1)), std::string::npos) << all;
    EXPECT_NE(all.find("(this card's folder from an earlier run)"), std::string::npos) << all;
    EXPECT_EQ(foldersIn(dir / "home/Pictures").size(), 1u);
    // Another folder of that card is another card's worth of pictures.
    EXPECT_EQ(run({"second/DCIM"}).exitCode, 1) << all;
    EXPECT_EQ(foldersIn(dir / "home/Pictures").size(), 2u);
}

// A RAW dated before 1970 (a camera whose clock was never set, copied to a
// file system that keeps such dates), half a second before the epoch: its
// picture gets that very time.
TEST_F(CardTool, APictureDatedBefore1970KeepsItsDate) {
    const fs::path raw = dir / "card" / kPictures[2].raw;
    const struct timespec times[2] = {{-1, 500000000}, {-1, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, raw.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(stat(raw.c_str(), &status), 0);
    if (status.st_mtim.tv_sec != -1 || status.st_mtim.tv_nsec != 500000000)
        GTEST_SKIP() << "the scratch folder's file system keeps no such date";
    EXPECT_EQ(run({"card", "out"}).exitCode, 1) << all;
    expectConverted(dir / "out", false, "before 1970");
}

INSTANTIATE_TEST_SUITE_P(Formats, CardToolFormats, ::testing::ValuesIn(kFormats), formatCaseName);

}  // namespace
