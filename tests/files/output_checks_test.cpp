// The checks made on an existing output before it is replaced: an output
// that cannot be read or whose reads fail, copies and links of the input,
// permission bits and symbolic links kept, a btrfs image and its loop
// device under the input, and the file behind an attached loop device.  In every case a refusal
// leaves the user's files, and the folder, as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");

// The names in a folder, sorted: what a refusal must leave as it found.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names the converter's temporary files would have: ".NAME.raw2bmp-XXXXXX".
std::vector<std::string> temporaryFilesIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : namesIn(folder))
        if (name.find(".raw2bmp-") != std::string::npos) found.push_back(name);
    return found;
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0u;
}

// A scratch folder holding the picture in.raw and another picture of the
// same size in other.raw.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 7);
        other = randomBytes(raw.size(), 8);
        writeFile(dir / "in.raw", raw);
        writeFile(dir / "other.raw", other);
    }
    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runConverter(args, dir.path, options);
    }
    TempDir dir;
    Bytes raw;
    Bytes other;
};

class OutputChecks : public Scratch {};

// An existing output of the input's size that its user may write but not
// read (mode 0222) cannot be told from the input under a view, and is
// refused, whether the program would replace it by a rename (a folder it
// may write) or write it in place (a folder it may not).  It holds a copy
// of the input, or another picture; either is left as it was.
TEST_F(OutputChecks, AnUnreadableOutputOfTheInputsSizeIsRefused) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX owners and permission bits";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
    constexpr uid_t nobody = 65534;
    constexpr gid_t nobodyGroup = 65534;
    fs::permissions(dir.path, fs::perms(0755));
    for (const bool folderWritable : {false, true}) {
        for (const Bytes* held : {&raw, &other}) {
            const std::string label = std::string(folderWritable ? "writable" : "read-only") + " folder, " +
                                      (held == &raw ? "a copy" : "another picture");
            ASSERT_EQ(chown(dir.path.c_str(), folderWritable ? nobody : 0, folderWritable ? nobodyGroup : 0), 0);
            writeFile(dir / "out.bmp", *held);
            ASSERT_EQ(chown((dir / "out.bmp").c_str(), nobody, nobodyGroup), 0);
            ASSERT_EQ(chmod((dir / "out.bmp").c_str(), 0222), 0);
            const std::vector<std::string> before = namesIn(dir.path);
            const ProcessResult r = run({"in.raw", "out.bmp"}, {.unprivileged = true, .secondsAllowed = 60});
            EXPECT_EQ(r.exitCode, 1) << label;
            EXPECT_EQ(r.out, "Can't create out.bmp\n") << label;
            EXPECT_TRUE(readFile(dir / "out.bmp") == *held) << label;
            EXPECT_EQ(modeOf(dir / "out.bmp"), 0222u) << label;
            EXPECT_EQ(namesIn(dir.path), before) << label;
        }
    }
    ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
}

// Outputs written in place, in a folder the user (nobody) may not write
// into: an old picture longer than the new one ends as exactly the new
// picture (cut to its length); a copy of the input is
// refused as the same bytes, read through a second descriptor; a RAW
// picture of another size that the user may write but not read is refused
// as a RAW picture.  The refused ones are kept as they were.
TEST_F(OutputChecks, OutputsWrittenInPlaceAreJudgedAndEmptied) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX owners and permission bits";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
    constexpr uid_t nobody = 65534;
    constexpr gid_t nobodyGroup = 65534;
    fs::permissions(dir.path, fs::perms(0755));
    ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
    Bytes longer = referenceBmp(kSmallMode, other, false);
    longer.resize(longer.size() + 3000, 9);
    const Bytes rawPicture = randomBytes(2880000, 17);  // the 1600 x 1200 mode's size
    const struct {
        const char* name;
        const Bytes& held;
        unsigned mode;
        const char* out;  // "" for a conversion
    } cases[] = {
        {"longer.bmp", longer, 0644, ""},
        {"copy.raw", raw, 0644, "Can't create copy.raw: it holds the same bytes as the input.\n"},
        {"other.raw", rawPicture, 0222, "Can't create other.raw: it is a RAW picture, not an output file.\n"},
    };
    for (const auto& c : cases) {
        writeFile(dir / c.name, c.held);
        ASSERT_EQ(chown((dir / c.name).c_str(), nobody, nobodyGroup), 0);
        ASSERT_EQ(chmod((dir / c.name).c_str(), c.mode), 0);
        const ProcessResult r = run({"-i", "in.raw", c.name}, {.unprivileged = true, .secondsAllowed = 60});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exitCode, *c.out == '\0' ? 0 : 1) << c.name;
        if (*c.out == '\0') {
            EXPECT_TRUE(readFile(dir / c.name) == referenceBmp(kSmallMode, raw, true)) << c.name;
        } else {
            ASSERT_EQ(chmod((dir / c.name).c_str(), 0644), 0);
            EXPECT_TRUE(readFile(dir / c.name) == c.held) << c.name;
        }
    }
    // The unreadable RAW picture again, in a folder the user may write
    // into, where a new file would be renamed over it.
    ASSERT_EQ(chown(dir.path.c_str(), nobody, nobodyGroup), 0);
    ASSERT_EQ(chmod((dir / "other.raw").c_str(), 0222), 0);
    const ProcessResult r = run({"-i", "in.raw", "other.raw"}, {.unprivileged = true, .secondsAllowed = 60});
    ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
    EXPECT_EQ(r.out, "Can't create other.raw: it is a RAW picture, not an output file.\n");
    ASSERT_EQ(chmod((dir / "other.raw").c_str(), 0644), 0);
    EXPECT_TRUE(readFile(dir / "other.raw") == rawPicture);
}

// A picture the user (nobody) may write, in a folder they may not write
// into: the new picture is made whole in the temporary folder (TMPDIR)
// and copied over the old file, which keeps its inode and owner.  A
// conversion that fails there (a file size limit) leaves the old picture
// exactly as it was.  Only when the temporary folder takes no new file
// either is the old file written as it is: a failure then says the old
// picture is lost.  Nothing is left in the temporary folder.
TEST_F(OutputChecks, AFolderThatTakesNoNewFileLosesNoPictureToAFailure) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX owners and permission bits";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directory(dir / "tmp");
    fs::create_directory(dir / "closed");
    ASSERT_EQ(chown((dir / "tmp").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "tmp").c_str(), 0700), 0);
    Bytes old = referenceBmp(kSmallMode, other, false);
    old.resize(old.size() + 3000, 9);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    const std::string lost =
        "old.bmp was written over (no new file could be made beside it or in the temporary folder): the picture it "
        "held is lost.\n";
    struct Case {
        const char* temporary;  // TMPDIR
        long long limit;
        const char* out;
    };
    const Case cases[] = {
        {"tmp", -1, ""},
        {"tmp", 500000, "old.bmp write error\n"},
        {"closed", 500000, nullptr},  // "write error" and lost
        {"closed", -1, ""},
    };
    struct Restore {
        ~Restore() { unsetenv("TMPDIR"); }
    } restore;
    for (const Case& c : cases) {
        const std::string label = std::string(c.temporary) + " " + std::to_string(c.limit);
        writeFile(dir / "old.bmp", old);
        ASSERT_EQ(chown((dir / "old.bmp").c_str(), 65534, 65534), 0);
        struct stat before {};
        ASSERT_EQ(stat((dir / "old.bmp").c_str(), &before), 0);
        setenv("TMPDIR", (dir / c.temporary).c_str(), 1);
        const ProcessResult r =
            run({"-i", "in.raw", "old.bmp"}, {.fileSizeLimit = c.limit, .unprivileged = true, .secondsAllowed = 60});
        const std::string out = c.out != nullptr ? c.out : "old.bmp write error\n" + lost;
        EXPECT_EQ(r.out, out) << label;
        EXPECT_EQ(r.exitCode, out.empty() ? 0 : 1) << label;
        const Bytes got = readFile(dir / "old.bmp");
        if (out.empty())
            EXPECT_TRUE(got == want) << label;
        else if (c.out != nullptr)
            EXPECT_TRUE(got == old) << label << ": the old picture changed";
        else
            EXPECT_TRUE(got.size() <= 500000 && std::equal(got.begin(), got.end(), want.begin())) << label;
        struct stat after {};
        ASSERT_EQ(stat((dir / "old.bmp").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << label;
        EXPECT_EQ(after.st_uid, 65534u) << label;
        EXPECT_EQ(namesIn(dir / "tmp"), std::vector<std::string>{}) << label;
        EXPECT_EQ(temporaryFilesIn(dir.path), std::vector<std::string>{}) << label;
    }
}

// The output's name made into a hard link of the input while the
// conversion runs (the converter stopped by strace at its first read of the
// input): the name is judged once more at the end, and the input kept.
// Also run as a user (nobody) in a folder of theirs, the input then made
// written-only (0200): the name cannot be read at the end, its identity
// still tells.
TEST_F(OutputChecks, ANameThatBecomesTheInputIsRefusedAtTheEnd) {
    if (converterIsWindows()) GTEST_SKIP() << "strace";
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    const bool root = geteuid() == 0;
    if (root) {
        fs::permissions(dir.path, fs::perms(0755));
        fs::create_directory(dir / "mine");
        fs::copy_file(dir / "in.raw", dir / "mine/in.raw");
        ASSERT_EQ(runShell("chown -R 65534:65534 mine", dir.path).exitCode, 0);
    }
    if (root) {
        // First, nobody's own picture replaced in nobody's own folder: by a
        // new file (linked by its descriptor, as any user may), not copied.
        writeFile(dir / "mine/out.bmp", referenceBmp(kSmallMode, other, false));
        ASSERT_EQ(chown((dir / "mine/out.bmp").c_str(), 65534, 65534), 0);
        struct stat before {
        }, after{};
        ASSERT_EQ(stat((dir / "mine/out.bmp").c_str(), &before), 0);
        EXPECT_EQ(
            runConverter({"in.raw", "out.bmp"}, dir / "mine", {.unprivileged = true, .secondsAllowed = 60}).exitCode,
            0);
        ASSERT_EQ(stat((dir / "mine/out.bmp").c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "copied in place";
        EXPECT_TRUE(readFile(dir / "mine/out.bmp") == referenceBmp(kSmallMode, raw, false));
        fs::remove(dir / "mine/out.bmp");
    }
    for (const std::string& folder : root ? std::vector<std::string>{".", "mine"} : std::vector<std::string>{"."}) {
        const bool asUser = folder == "mine";
        const fs::path at = asUser ? dir / folder : dir.path;
        const std::string printed = shellQuoted(dir / "printed.txt");
        const fs::path log = dir / ("trace-" + folder + ".txt");
        const ProcessResult r = runShell(
            "/usr/bin/strace -f -o " + shellQuoted(log) + " -P " + shellQuoted(at / "in.raw") +
                (asUser ? " -u nobody" : "") +
                " -e inject=read:signal=SIGSTOP:when=1 -E ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " +
                shellQuoted(converterPath()) + " -i in.raw out.bmp >" + printed + " & pid=$!\n" +
                waitForInjectedStop(log) + "ln -f in.raw out.bmp && " + (asUser ? "chmod 0200 in.raw && " : "") +
                "kill -CONT $t; wait $pid; echo status $?; cat " + printed,
            at);
        EXPECT_EQ(r.out, "status 1\nCan't create out.bmp: it is the input file.\n") << folder;
        if (asUser) {
            ASSERT_EQ(chmod((at / "in.raw").c_str(), 0644), 0);
        }
        EXPECT_TRUE(readFile(at / "in.raw") == raw) << folder;
    }
}

// The old picture swapped for a private one (0600) between the moment its
// name is looked at and the moment it is opened (the converter stopped by
// strace at its access check of the name): the picture takes the place
// and the mode of the file it really replaces.
TEST_F(OutputChecks, AnOutputSwappedAtTheStartKeepsTheModeOfTheFileReplaced) {
    if (converterIsWindows()) GTEST_SKIP() << "strace";
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    writeFile(dir / "out.bmp", referenceBmp(kSmallMode, other, false));
    writeFile(dir / "private.bmp", referenceBmp(kSmallMode, other, true));
    ASSERT_EQ(chmod((dir / "out.bmp").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir / "private.bmp").c_str(), 0600), 0);
    // -P matches a name as the program gives it: both relative.
    const ProcessResult r = runShell(
        "/usr/bin/strace -f -o trace.txt -P out.bmp -e inject=faccessat,faccessat2:signal=SIGSTOP:when=1 "
        "-E ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " +
            shellQuoted(converterPath()) + " -i in.raw out.bmp >printed.txt & pid=$!\n" +
            waitForInjectedStop(dir / "trace.txt") +
            "mv private.bmp out.bmp && kill -CONT $t; wait $pid; echo status $?; cat printed.txt",
        dir.path);
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, true));
    EXPECT_EQ(modeOf(dir / "out.bmp"), 0600u);
    EXPECT_EQ(temporaryFilesIn(dir.path), std::vector<std::string>{});
}

// Reads of the existing output that fail (EIO, injected by strace into the
// calls on out.bmp alone, -P): at once, or from the second on, so that the
// check before the conversion passes and the one before the rename fails.
// Either way the output cannot be told from the input: refused with one
// line, quickly (no retrying a read that keeps failing), with the old
// output, the input and the folder as they were.
TEST_F(OutputChecks, AFailedReadOfTheOutputIsARefusal) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* fault : {"error=EIO", "error=EIO:when=2+"}) {
        for (const Bytes* held : {&other, &raw}) {
            const std::string label = std::string(fault) + (held == &raw ? ", a copy" : ", another picture");
            writeFile(dir / "out.bmp", *held);
            const std::vector<std::string> before = namesIn(dir.path);
            const ProcessResult r =
                runProgram("/usr/bin/strace",
                           {"-o", "/dev/null", "-P", (dir / "out.bmp").string(), "-e",
                            std::string("inject=read,pread64,readv,preadv:") + fault, "-E",
                            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", converterPath(), "-i", "in.raw", "out.bmp"},
                           dir.path, {.secondsAllowed = 30});
            EXPECT_FALSE(r.timedOut) << label;
            EXPECT_EQ(r.exitCode, 1) << label;
            EXPECT_EQ(r.out.rfind("Can't create out.bmp", 0), 0u) << label << ": " << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << label << ": " << r.out;
            EXPECT_TRUE(readFile(dir / "out.bmp") == *held) << label;
            EXPECT_TRUE(readFile(dir / "in.raw") == raw) << label;
            EXPECT_EQ(namesIn(dir.path), before) << label;
        }
    }
    // A block device of the input's size (a loop device over a copy of
    // another picture) whose reads fail: no more to be told from the input.
    writeFile(dir / "disk.img", other);
    LoopDevice loop(dir / "disk.img");
    if (loop.device.empty()) {
        std::cout << "a block device not tried: " << loop.why << "\n";
        return;
    }
    fs::create_symlink(loop.device, dir / "disk");  // a name that starts with '/' is an option
    const ProcessResult r =
        runProgram("/usr/bin/strace",
                   {"-o", "/dev/null", "-P", loop.device, "-e", "inject=read,pread64,readv,preadv:error=EIO", "-E",
                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", converterPath(), "-i", "in.raw", "disk"},
                   dir.path, {.secondsAllowed = 30});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("Can't create disk", 0), 0u) << r.out;
    EXPECT_TRUE(readFile(dir / "disk.img") == other);
}

// The input again as the output: a copy holding its bytes, the input under
// a hard link and a symbolic link, and a file holding the input's first
// bytes only (the input under a view that reports an old size looks so).
// Each is refused with its reason, and no temporary file is left: the
// folder holds what it held, and every file its bytes.
TEST_F(OutputChecks, ARefusedOutputLeavesNothingBehind) {
    fs::copy_file(dir / "in.raw", dir / "copy.raw");
    fs::create_hard_link(dir / "in.raw", dir / "hard.raw");
    fs::create_symlink("in.raw", dir / "link.raw");
    writeFile(dir / "start.raw", Bytes(raw.begin(), raw.begin() + 100000));
    Bytes longer = raw;
    longer.insert(longer.end(), other.begin(), other.begin() + 1000);
    writeFile(dir / "longer.raw", longer);
    const struct {
        const char* output;
        const char* reason;
        bool linksTheInput;
    } cases[] = {
        {"copy.raw", "it holds the same bytes as the input.", false},
        {"hard.raw", "it is the input file.", true},
        {"link.raw", "it is the input file.", true},
        {"start.raw", "it starts with the input's bytes, and may be the input file.", false},
        // All of the input and more: the input under a view that reports an
        // older, shorter size.
        {"longer.raw", "it starts with the input's bytes, and may be the input file.", false},
    };
    const std::vector<std::string> before = namesIn(dir.path);
    for (const auto& c : cases) {
        if (converterIsWindows() && c.linksTheInput) continue;  // Wine's links are tried in windows_files_test
        const ProcessResult r = run({"-i", "in.raw", c.output});
        EXPECT_EQ(r.exitCode, 1) << c.output;
        EXPECT_EQ(r.out, std::string("Can't create ") + c.output + ": " + c.reason + "\n") << c.output;
        EXPECT_EQ(namesIn(dir.path), before) << c.output;
    }
    EXPECT_TRUE(readFile(dir / "in.raw") == raw);
    EXPECT_TRUE(readFile(dir / "copy.raw") == raw);
    EXPECT_TRUE(readFile(dir / "start.raw") == Bytes(raw.begin(), raw.begin() + 100000));
    EXPECT_TRUE(readFile(dir / "longer.raw") == longer);
}

// The new file that replaces a private picture (0600) is made with that
// mode, never wider for a moment: another user who opened it while it was
// written would read the picture.  Every file the program creates says so
// in its open (strace's record of each open that creates), whether the
// file system gives it an unnamed file or a named temporary.
TEST_F(OutputChecks, ANewFileIsNeverWiderThanTheOldOne) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX permission bits";
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub/private.bmp", referenceBmp(kSmallMode, other, false));
    ASSERT_EQ(chmod((dir / "sub/private.bmp").c_str(), 0600), 0);
    const ProcessResult r =
        runProgram("/usr/bin/strace",
                   {"-f", "-o", (dir / "opens.txt").string(), "-e", "trace=open,openat,creat", "-E",
                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", converterPath(), "-i", "in.raw", "sub/private.bmp"},
                   dir.path, {.secondsAllowed = 30});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(modeOf(dir / "sub/private.bmp"), 0600u);
    // Where the folder's file system has unnamed files, the new file is one,
    // made in the output's own folder.
    const bool unnamed =
        runShell("python3 -c \"import os; os.close(os.open('sub', os.O_TMPFILE | os.O_RDWR, 0o600))\"", dir.path)
            .exitCode == 0;
    const std::string opens(reinterpret_cast<const char*>(readFile(dir / "opens.txt").data()),
                            readFile(dir / "opens.txt").size());
    int creating = 0;
    for (std::size_t at = 0, end; at < opens.size(); at = end + 1) {
        end = std::min(opens.find('\n', at), opens.size());
        const std::string line = opens.substr(at, end - at);
        if (line.find("O_CREAT") == std::string::npos && line.find("O_TMPFILE") == std::string::npos) continue;
        ++creating;
        EXPECT_NE(line.find(", 0600)"), std::string::npos) << line;
        if (unnamed && line.find("O_TMPFILE") != std::string::npos) {
            EXPECT_NE(line.find("\"sub/\""), std::string::npos) << line;
            EXPECT_EQ(line.find("= -1"), std::string::npos) << line;
        }
    }
    EXPECT_GE(creating, 1) << opens;
    if (unnamed) {
        EXPECT_NE(opens.find("O_TMPFILE"), std::string::npos) << opens;
    }
}

// Root replacing a user's picture: the file stays the user's, with its
// group, every mode bit (setgid too), its extended attribute and its ACL;
// root's own picture in another group keeps that group.
// And an ordinary user (nobody) replacing a picture that is root's but
// that nobody's group may write, in a folder nobody may write: no new file
// of nobody's could be root's, so the picture is copied into the old file,
// which keeps its owner.  No temporary is left either way.
TEST_F(OutputChecks, AReplacedFileStaysItsOwners) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX owners";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t nobody = 65534;
    constexpr gid_t nobodyGroup = 65534;
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    const fs::path picture = dir / "users.bmp";
    writeFile(picture, referenceBmp(kSmallMode, other, false));
    ASSERT_EQ(chown(picture.c_str(), nobody, nobodyGroup), 0);
    ASSERT_EQ(chmod(picture.c_str(), 02640), 0);
    const bool xattrs = setxattr(picture.c_str(), "user.comment", "holiday", 7, 0) == 0 &&
                        setxattr(picture.c_str(), "user.place", "Lyon", 4, 0) == 0;
    const bool acls = runShell("command -v setfacl").exitCode == 0 &&
                      runShell("setfacl -m u:daemon:r " + shellQuoted(picture)).exitCode == 0;
    const auto attributes = [&] {
        std::string text;
        char value[64] = {};
        for (const char* name : {"user.comment", "user.place"})
            if (xattrs)
                text += std::string(value, std::max<ssize_t>(0, getxattr(picture.c_str(), name, value, sizeof value)));
        if (acls) text += runShell("getfacl -cp " + shellQuoted(picture)).out;
        return text;
    };
    const std::string before = attributes();
    struct stat status {};
    ASSERT_EQ(stat(picture.c_str(), &status), 0);
    const ino_t oldInode = status.st_ino;
    const ProcessResult r = run({"-i", "in.raw", "users.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(picture) == want);
    ASSERT_EQ(stat(picture.c_str(), &status), 0);
    EXPECT_NE(status.st_ino, oldInode) << "replaced by a new file, not copied in place";
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nobodyGroup);
    EXPECT_EQ(status.st_mode & 07777, 02640u);
    EXPECT_EQ(attributes(), before);
    if (!xattrs) std::cout << "user.* attributes not tried: the scratch folder's file system has none\n";
    if (!acls) std::cout << "ACLs not tried: no setfacl, or no ACLs here\n";
    // Root's own picture in another group (users): only the group to give.
    const fs::path grouped = dir / "grouped.bmp";
    writeFile(grouped, referenceBmp(kSmallMode, other, false));
    ASSERT_EQ(chown(grouped.c_str(), 0, 100), 0);
    ASSERT_EQ(stat(grouped.c_str(), &status), 0);
    const ino_t groupedInode = status.st_ino;
    EXPECT_EQ(run({"-i", "in.raw", "grouped.bmp"}).exitCode, 0);
    ASSERT_EQ(stat(grouped.c_str(), &status), 0);
    EXPECT_NE(status.st_ino, groupedInode) << "replaced by a new file, not copied in place";
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 100u);
    EXPECT_TRUE(readFile(grouped) == want);

    fs::create_directory(dir / "shared");
    fs::permissions(dir.path, fs::perms(0755));
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0755), 0);
    const fs::path roots = dir / "shared" / "roots.bmp";
    writeFile(roots, referenceBmp(kSmallMode, other, false));
    ASSERT_EQ(chown(roots.c_str(), 0, nobodyGroup), 0);
    ASSERT_EQ(chmod(roots.c_str(), 0664), 0);
    const std::vector<std::string> names = namesIn(dir / "shared");
    ASSERT_EQ(stat(roots.c_str(), &status), 0);
    const ino_t rootsInode = status.st_ino;
    const ProcessResult asUser =
        run({"-i", "in.raw", "shared/roots.bmp"}, {.unprivileged = true, .secondsAllowed = 60});
    EXPECT_EQ(asUser.exitCode, 0) << asUser.out;
    EXPECT_TRUE(readFile(roots) == want);
    ASSERT_EQ(stat(roots.c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, rootsInode) << "copied into the old file";
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0664u);
    EXPECT_EQ(namesIn(dir / "shared"), names);
}

// What the user sees of a replaced output is kept: its permission bits,
// and a symbolic link stays a link, in its folder, with its target (named
// relative to the link's folder, not the working folder; or missing, and
// then created) holding the picture.  A free name is created.  No
// temporary file remains in any folder involved.
TEST_F(OutputChecks, AReplacedOutputKeepsItsModeAndLinks) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX permission bits and symbolic links";
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "pictures");
    const Bytes earlier = referenceBmp(kSmallMode, other, false);
    writeFile(dir / "old.bmp", earlier);
    ASSERT_EQ(chmod((dir / "old.bmp").c_str(), 0640), 0);
    writeFile(dir / "pictures" / "target.bmp", earlier);
    ASSERT_EQ(chmod((dir / "pictures" / "target.bmp").c_str(), 0600), 0);
    fs::create_symlink("../pictures/target.bmp", dir / "links" / "link.bmp");
    fs::create_symlink("../pictures/missing.bmp", dir / "links" / "dangling.bmp");
    const struct {
        const char* output;
        const char* link;  // the output is this symbolic link, or nullptr
        unsigned mode;     // of the file holding the picture; 0: not checked
    } cases[] = {
        {"old.bmp", nullptr, 0640},
        {"pictures/target.bmp", "links/link.bmp", 0600},
        {"pictures/missing.bmp", "links/dangling.bmp", 0},
        {"new.bmp", nullptr, 0},
    };
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const auto& c : cases) {
        const std::string name = c.link != nullptr ? c.link : c.output;
        const ProcessResult r = run({"-i", "in.raw", name});
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out;
        EXPECT_TRUE(readFile(dir / c.output) == want) << name;
        if (c.mode != 0) {
            EXPECT_EQ(modeOf(dir / c.output), c.mode) << name;
        }
        if (c.link != nullptr) {
            EXPECT_TRUE(fs::is_symlink(dir / c.link)) << name;
        }
    }
    for (const fs::path& folder : {dir.path, dir / "links", dir / "pictures"})
        EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>{}) << folder;
}

// A symbolic link whose target, joined to the link's folder, is longer than
// a path may be (a link of 100 letters in a folder 4,009 characters deep):
// the name the picture would go to cannot be known, so nothing is made.
TEST_F(OutputChecks, ALinkTooLongToFollowIsRefused) {
    if (converterIsWindows()) GTEST_SKIP() << "POSIX symbolic links";
    fs::path deep;
    for (int i = 0; i < 19; ++i) deep /= std::string(210, static_cast<char>('a' + i));
    fs::create_directories(dir / deep);
    const fs::path link = deep / "out.bmp";
    fs::create_symlink(std::string(96, 'p') + ".bmp", dir / link);
    const ProcessResult r = run({"-i", "in.raw", link.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Can't create " + link.string() + "\n");
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_FALSE(fs::exists(dir / link)) << "the link's target was made";
    EXPECT_EQ(namesIn(dir / deep), std::vector<std::string>{"out.bmp"});
    // A name longer than any path may be.
    const std::string overlong = deep.string() + "/" + std::string(200, 'z') + ".bmp";
    const ProcessResult tooLong = run({"-i", "in.raw", overlong});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_EQ(tooLong.out, "Can't create " + overlong + "\n");
    EXPECT_EQ(namesIn(dir / deep), std::vector<std::string>{"out.bmp"});
}

// A temporary name that is taken when the finished picture is linked to it
// (strace answers the first link with EEXIST, as a name another program
// made a moment before): another name is tried, and the old picture is
// replaced by the new file, not overwritten in place.
TEST_F(OutputChecks, ATakenTemporaryNameIsPassedOver) {
    if (converterIsWindows()) GTEST_SKIP() << "strace";
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    writeFile(dir / "out.bmp", referenceBmp(kSmallMode, other, false));
    struct stat status {};
    ASSERT_EQ(stat((dir / "out.bmp").c_str(), &status), 0);
    const ino_t oldInode = status.st_ino;
    const ProcessResult r =
        runProgram("/usr/bin/strace",
                   {"-f", "-o", "/dev/null", "-e", "inject=linkat:error=EEXIST:when=1", "-E",
                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", converterPath(), "-i", "in.raw", "out.bmp"},
                   dir.path, {.secondsAllowed = 30});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, true));
    ASSERT_EQ(stat((dir / "out.bmp").c_str(), &status), 0);
    EXPECT_NE(status.st_ino, oldInode) << "replaced by a new file, not copied in place";
    EXPECT_EQ(temporaryFilesIn(dir.path), std::vector<std::string>{});
}

// btrfs gives its files a device number of its own, which names no block
// device: the storage under a picture on it is found from the mount.  The
// image file a mounted btrfs lives in, and the loop device it is mounted
// from, are both the input's storage and refused; afterwards (unmounted)
// the file system checks clean and the picture inside is whole.
TEST_F(OutputChecks, TheStorageUnderABtrfsPictureIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "a Linux file system";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (runShell("command -v mkfs.btrfs && command -v btrfs").exitCode != 0)
        GTEST_SKIP() << "mkfs.btrfs is not installed (Debian: btrfs-progs)";
    if (runShell("grep -qw btrfs /proc/filesystems").exitCode != 0) GTEST_SKIP() << "the kernel has no btrfs";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr)
        GTEST_SKIP() << "qemu-user passes on neither the btrfs ioctl nor statx's mount ID";
    if (runShell("{ truncate -s 128M bt.img && mkfs.btrfs -q bt.img; } 2>&1", dir.path).exitCode != 0)
        GTEST_SKIP() << "cannot make btrfs";
    auto loop = std::make_unique<LoopDevice>(dir / "bt.img");
    if (loop->device.empty()) GTEST_SKIP() << loop->why;
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount mnt 2>/dev/null", at); }
    } unmount{dir.path};
    const ProcessResult made = runShell("{ ln -s " + loop->device + " bt.loop && mkdir mnt && mount " + loop->device +
                                            " mnt && cp in.raw mnt/in.raw && sync; } 2>&1",
                                        dir.path);
    if (made.exitCode != 0) GTEST_SKIP() << "cannot mount btrfs: " << trimmed(made.out);
    for (const char* output : {"bt.img", "bt.loop"}) {
        const ProcessResult r = run({"mnt/in.raw", output});
        EXPECT_EQ(r.exitCode, 1) << output;
        EXPECT_EQ(r.out, std::string("Can't create ") + output + ": it is the input file.\n") << output;
    }
    ASSERT_EQ(runShell("umount mnt", dir.path).exitCode, 0);
    loop.reset();  // detached
    const ProcessResult checked = runShell(
        "{ btrfs check --readonly bt.img >/dev/null && "
        "mount -o loop,ro bt.img mnt && cmp in.raw mnt/in.raw; s=$?; umount mnt; exit $s; } 2>&1",
        dir.path);
    EXPECT_EQ(checked.exitCode, 0) << "the image or the picture in it changed: " << checked.out;
}

// A RAW file that is also a file system's image, mounted: a new picture
// inside the mount would be written into the input itself, and is refused
// before anything is made there.  And run as a user (nobody), the image
// that holds the input, the user's own but written only (0200): its bytes
// cannot be read, its identity still tells that writing it writes the
// input.  Both images check clean afterwards and the picture inside is
// whole.
TEST_F(OutputChecks, TheImageTheInputIsOnIsTheInput) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "Linux loop mounts";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (runShell("command -v mkfs.ext2 && command -v e2fsck").exitCode != 0) GTEST_SKIP() << "no e2fsprogs";
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount own 2>/dev/null; umount drop/mnt 2>/dev/null", at); }
    } unmount{dir.path};
    // in.raw of the smallest mode's size (1152 KiB) made an ext2 file system,
    // mounted without access times: reading its folders would otherwise
    // leave an inode to be written back into in.raw whenever the kernel's
    // flusher gets to it (during a conversion, or between one and the
    // comparison with its input), and the picture of in.raw would be of
    // other bytes than the ones in.raw then holds.
    const ProcessResult made = runShell(
        "{ mkfs.ext2 -q -F in.raw && mkdir own && mount -o loop,noatime in.raw own && "
        "mkdir -p drop/mnt && truncate -s 2M drop/image && mkfs.ext2 -q -F drop/image && "
        "mount -o loop drop/image drop/mnt && cp other.raw drop/mnt/in.raw && chmod 0644 drop/mnt/in.raw && "
        "chown -R 65534:65534 drop && chmod 0200 drop/image && chmod 0755 . && sync; } 2>&1",
        dir.path);
    if (made.exitCode != 0) GTEST_SKIP() << "cannot make and mount ext2: " << trimmed(made.out);
    // The image's bytes as mounted; sync writes whatever a conversion left
    // in the mounted file system back into in.raw, where it would show.
    const Bytes image = readFile(dir / "in.raw");
    const auto imageUnchanged = [&](const char* after) {
        ASSERT_EQ(runShell("sync").exitCode, 0);
        EXPECT_TRUE(readFile(dir / "in.raw") == image) << "the mounted image changed after " << after;
    };
    const ProcessResult own = run({"in.raw", "own/new.bmp"});
    EXPECT_EQ(own.exitCode, 1);
    EXPECT_EQ(own.out, "Can't create own/new.bmp: it is the input file.\n");
    EXPECT_FALSE(fs::exists(dir / "own/new.bmp"));
    imageUnchanged("own/new.bmp");
    // An old picture in a folder that takes no new file (immutable), with
    // the temporary folder inside the mount: nothing is made there, not
    // even for a moment, and the picture is written into the old file as
    // it is.
    fs::create_directory(dir / "fixed");
    writeFile(dir / "fixed/old.bmp", referenceBmp(kSmallMode, other, false));
    struct Mutable {
        const fs::path folder;
        ~Mutable() { runShell("chattr -i " + shellQuoted(folder) + " 2>/dev/null"); }
    } restore{dir / "fixed"};
    if (runShell("chattr +i fixed", dir.path).exitCode == 0) {
        setenv("TMPDIR", (dir / "own").c_str(), 1);
        const ProcessResult fixed = run({"in.raw", "fixed/old.bmp"});
        unsetenv("TMPDIR");
        EXPECT_EQ(fixed.exitCode, 0) << fixed.out;
        EXPECT_TRUE(readFile(dir / "fixed/old.bmp") == referenceBmp(kSmallMode, readFile(dir / "in.raw"), false));
        EXPECT_EQ(namesIn(dir / "own"), std::vector<std::string>{"lost+found"});
        imageUnchanged("fixed/old.bmp");
    }
    const ProcessResult asUser = run({"drop/mnt/in.raw", "drop/image"}, {.unprivileged = true, .secondsAllowed = 60});
    EXPECT_EQ(asUser.exitCode, 1);
    EXPECT_EQ(asUser.out, "Can't create drop/image: it is the input file.\n");
    EXPECT_EQ(temporaryFilesIn(dir / "drop"), std::vector<std::string>{});
    const ProcessResult checked = runShell(
        "{ umount own && umount drop/mnt && e2fsck -fn in.raw >/dev/null && e2fsck -fn drop/image >/dev/null && "
        "mount -o loop,ro drop/image drop/mnt && cmp other.raw drop/mnt/in.raw; s=$?; umount drop/mnt; exit $s; } "
        "2>&1",
        dir.path);
    EXPECT_EQ(checked.exitCode, 0) << "an image or the picture in it changed: " << checked.out;
}

// exFAT through FUSE (exfat-fuse, the usual USB stick), which has no
// owners to keep and no extended attributes at all (listing them is not
// supported): an old picture there has nothing a new file could lose, so
// it is replaced by the new file, not copied over.
TEST_F(OutputChecks, AnOldPictureOnExfatIsReplacedByANewFile) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "a Linux FUSE mount";
    const ExfatDrive drive(dir.path);
    if (!drive.why.empty()) GTEST_SKIP() << drive.why;
    writeFile(dir / "ex/old.bmp", referenceBmp(kSmallMode, other, false));
    struct stat before {
    }, after{};
    ASSERT_EQ(stat((dir / "ex/old.bmp").c_str(), &before), 0);
    const ProcessResult r = run({"-i", "in.raw", "ex/old.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "ex/old.bmp") == referenceBmp(kSmallMode, raw, true));
    ASSERT_EQ(stat((dir / "ex/old.bmp").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "copied in place";
    EXPECT_EQ(temporaryFilesIn(dir / "ex"), std::vector<std::string>{});
}

// A file behind an attached loop device shows through that device to
// whoever uses it (a card image mounted, or about to be): writing it would
// change a disk under them.  Refused as in use, and kept.
TEST_F(OutputChecks, AFileBehindALoopDeviceIsInUse) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "Linux loop devices";
    const Bytes image = randomBytes(std::size_t{1} << 20, 9);
    writeFile(dir / "card.img", image);
    LoopDevice loop(dir / "card.img");
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    const ProcessResult r = run({"in.raw", "card.img"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Can't create card.img: it is in use by another program.\n");
    EXPECT_TRUE(readFile(dir / "card.img") == image);
    EXPECT_EQ(temporaryFilesIn(dir.path), std::vector<std::string>{});
}

}  // namespace
