// The built program given files that are not plain RAW pictures, or the
// input under another name as the output: device nodes, loop devices and
// their backing files, a folder whose size is a mode's size, FIFOs and
// sockets, closed pipes, Windows drive letters and names UTF-8 cannot hold.
// In every case nothing of the user's is changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/input_folder.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

class OddFiles : public InputFolder {
  protected:
    // The program run under strace with one fault injected into the calls
    // that reach the file named path (-P; counted among those alone), or
    // into every such call of the program when path is empty.  LeakSanitizer
    // cannot work under ptrace, so a sanitizer build runs without it here.
    ProcessResult straced(const std::string& path, const std::string& inject, const std::vector<std::string>& args) {
        // An absolute path: strace matches descriptors by the paths the
        // kernel shows for them, and cannot resolve a name not yet created.
        std::vector<std::string> all = {"-o", "/dev/null"};
        if (!path.empty()) all.insert(all.end(), {"-P", (dir / path).string()});
        all.insert(all.end(),
                   {"-e", "inject=" + inject, "-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", converterPath()});
        all.insert(all.end(), args.begin(), args.end());
        return runProgram("/usr/bin/strace", all, dir.path);
    }
    // A name for path relative to the scratch folder ('/' starts an option).
    std::string relative(const fs::path& path) const { return fs::relative(path, dir.path).string(); }
};

// The input named again as the output, through device files: the loop
// device's own node (the same spelling twice, too), two nodes made for one
// device, and the loop device against the file that backs it.  Each is
// refused before anything is written, and the picture stays as it was.
TEST_F(OddFiles, DeviceNamedAsInputAndOutputIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "device files are Linux's";
    writeFile(dir / "card.img", raw);
    LoopDevice loop(dir / "card.img");
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    struct stat device {};
    ASSERT_EQ(stat(loop.device.c_str(), &device), 0);
    for (const char* node : {"node1", "node2"})
        ASSERT_EQ(mknod((dir / node).c_str(), S_IFBLK | 0600, device.st_rdev), 0) << node;
    const std::string loopName = relative(loop.device);

    // The device converts like the file it shows...
    const ProcessResult control = run({"-i", "node1", "out.bmp"});
    ASSERT_EQ(control.exitCode, 0) << control.out;
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, true));

    // ...but is never written over as its own output.
    expectRefused({{loopName, loopName},
                   {"node1", "node1"},
                   {"node1", "node2"},
                   {loopName, "node2"},
                   {"node1", "card.img"},
                   {"card.img", "node2"},
                   {"card.img", loopName}},
                  dir / "card.img");
}

// An existing output of the input's size is compared byte for byte: a
// copy of the input (in another folder, so that nothing else joins them)
// is refused like the input itself and kept; another picture of that size
// is refused as a RAW picture and kept; an earlier BMP is converted over.
TEST_F(OddFiles, OutputsOfTheInputsSizeAreComparedByteForByte) {
    fs::create_directory(dir / "copies");
    fs::copy_file(dir / "in.raw", dir / "copies" / "in.raw");
    writeFile(dir / "other.raw", randomBytes(raw.size(), 8));
    writeFile(dir / "earlier.bmp", referenceBmp(kSmallMode, raw, false));
    const Bytes want = referenceBmp(kSmallMode, raw, true);

    expectRefused({{"in.raw", "copies/in.raw"}, {"copies/in.raw", "in.raw"}}, dir / "copies" / "in.raw",
                  "it holds the same bytes as the input.");
    const Bytes otherPicture = readFile(dir / "other.raw");
    const ProcessResult refused = run({"-i", "in.raw", "other.raw"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "Can't create other.raw: it is a RAW picture, not an output file.\n");
    EXPECT_TRUE(readFile(dir / "other.raw") == otherPicture);
    const ProcessResult r = run({"-i", "in.raw", "earlier.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "earlier.bmp") == want);
}

// Two conversions of different pictures into one output, started together
// again and again.  Each converts into a new file of its own and renames
// it into place, so the output is always one whole picture: the last to
// finish decides which.  Over an old output the first also holds the old
// file's lock, and a second that sees it is refused.  First, a lock the
// test holds itself shows the refusal for certain (POSIX).
TEST_F(OddFiles, OneConversionAtATimeWritesAnOutput) {
    if (!converterIsWindows()) {
        const int held = open((dir / "existing.bmp").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        const ProcessResult r = run({"in.raw", "existing.bmp"});
        close(held);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Can't create existing.bmp: it is in use by another program.\n");
        EXPECT_EQ(readFile(dir / "existing.bmp"), kKeep);
    }
    const CameraMode& large = *modeByName("c633-2848x2132");
    const Bytes pictures[2] = {randomBytes(static_cast<std::size_t>(large.fileSize), 1),
                               randomBytes(static_cast<std::size_t>(large.fileSize), 2)};
    writeFile(dir / "a.raw", pictures[0]);
    writeFile(dir / "b.raw", pictures[1]);
    const Bytes wants[2] = {referenceBmp(large, pictures[0], false), referenceBmp(large, pictures[1], false)};
    const std::string inUse = "Can't create out.bmp: it is in use by another program.\n";
    // Whether the first conversion is writing: on Linux its lock on the old
    // output shows in /proc/locks; on Windows its new file in the folder.
    auto firstIsWriting = [&] {
        if (converterIsWindows()) {
            for (const auto& entry : fs::directory_iterator(dir.path))
                if (entry.path().filename().string().rfind(".out.bmp.raw2bmp-", 0) == 0) return true;
            return false;
        }
        struct stat status {};
        if (stat((dir / "out.bmp").c_str(), &status) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string inode = ":";
        inode.append(std::to_string(status.st_ino)).append(" ");
        for (std::string line; std::getline(locks, line);)
            if (line.find(inode) != std::string::npos) return true;
        return false;
    };
    int refused = 0;
    for (int round = 0; round < 40 && !(refused > 0 && round >= 9); ++round) {
        const bool fresh = round % 3 == 2;
        if (fresh)
            fs::remove(dir / "out.bmp");
        else
            writeFile(dir / "out.bmp", kKeep);
        ProcessResult b;
        std::thread other([&] { b = run({"b.raw", "out.bmp"}); });
        // Every other round over an old output the second starts once the
        // first is writing, so that the two meet even when starting a
        // process takes as long as a conversion (a loaded machine, Wine).
        if (!fresh && round % 2 == 1) {
            for (int wait = 0; wait < 2000 && !firstIsWriting(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const ProcessResult a = run({"a.raw", "out.bmp"});
        other.join();
        const Bytes got = readFile(dir / "out.bmp");
        const std::string label = "round " + std::to_string(round) + ": " + a.out + b.out;
        if (a.exitCode == 0 && b.exitCode == 0) {
            EXPECT_TRUE(got == wants[0] || got == wants[1]) << label;
        } else {
            ASSERT_FALSE(fresh) << label;
            ASSERT_TRUE(a.exitCode == 0 || b.exitCode == 0) << label;
            const bool aWrote = a.exitCode == 0;
            EXPECT_EQ((aWrote ? b : a).out, inUse) << label;
            EXPECT_TRUE(got == wants[aWrote ? 0 : 1]) << label;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "the two conversions never met";
}

// Two file systems number their files alike (two tmpfs mounts give their
// first files the same inode number): that does not make them one file.
TEST_F(OddFiles, EqualInodeNumbersOnTwoFileSystemsAreTwoFiles) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "Linux file systems";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const ProcessResult made = runShell("mkdir a b && mount -t tmpfs a a && mount -t tmpfs b b 2>&1", dir.path);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount a; umount b", at); }
    } unmount{dir.path};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot mount tmpfs: " << trimmed(made.out);
    writeFile(dir / "a" / "in.raw", raw);
    writeFile(dir / "b" / "out.bmp", kKeep);
    struct stat in {
    }, out{};
    ASSERT_EQ(stat((dir / "a" / "in.raw").c_str(), &in), 0);
    ASSERT_EQ(stat((dir / "b" / "out.bmp").c_str(), &out), 0);
    if (in.st_ino != out.st_ino) GTEST_SKIP() << "this kernel numbers tmpfs files apart";
    const ProcessResult r = run({"a/in.raw", "b/out.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "b" / "out.bmp") == referenceBmp(kSmallMode, raw, false));
}

// A program started with standard input closed: the input then opens as
// descriptor 0, which is as good as any other.
TEST_F(OddFiles, InputOpenedAsDescriptorZeroConverts) {
    if (converterIsWindows()) GTEST_SKIP() << "a POSIX shell's closed descriptor";
    const std::string command = "exec 0<&- && exec " + converterCommand() + " -i in.raw out.bmp";
    const ProcessResult r = runShell(command, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, true));
}

// XFS numbers inodes by where they lie: on a large volume (mounted with
// inode64, the default) files far into it have numbers above 2^32.  Such a
// picture converts, and a BMP is written into such a folder, on every
// build, 32-bit ones too.  The volume is a sparse 3 TiB image with the
// largest allocation groups, so that the third group's inodes start at 2^32.
TEST_F(OddFiles, InodeNumbersAbove32BitsOpen) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "a Linux file system";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (runShell("command -v mkfs.xfs").exitCode != 0) GTEST_SKIP() << "mkfs.xfs is not installed (Debian: xfsprogs)";
    const ProcessResult made = runShell(
        "{ truncate -s 3T xfs.img && mkfs.xfs -q -K -l size=64m -d agsize=268435455b xfs.img && mkdir xfs && "
        "mount -o loop,inode64 xfs.img xfs && mkdir xfs/a xfs/b xfs/c; } 2>&1",
        dir.path);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { runShell("umount xfs", at); }
    } unmount{dir.path};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot make and mount XFS: " << trimmed(made.out);
    std::string far;
    for (const char* folder : {"a", "b", "c"}) {
        struct stat status {};
        if (stat((dir / "xfs" / folder).c_str(), &status) == 0 && status.st_ino > 0xFFFFFFFFu)
            far = std::string("xfs/") + folder;
    }
    ASSERT_FALSE(far.empty()) << "no folder got an inode number above 2^32";
    writeFile(dir / far / "in.raw", raw);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const auto& [input, output] : std::vector<std::pair<std::string, std::string>>{
             {far + "/in.raw", "out.bmp"}, {"in.raw", far + "/new.bmp"}, {far + "/in.raw", far + "/out.bmp"}}) {
        const ProcessResult r = run({"-i", input, output});
        EXPECT_EQ(r.exitCode, 0) << input << " " << output << ": " << r.out;
        EXPECT_TRUE(readFile(dir / output) == want) << input << " " << output;
    }
}

// Some file systems give a folder its real byte size (ext2 and ext3, and
// ext4 without dir_index): about 4300 long names make one exactly as large
// as a C633 1024 x 768 RAW file.  It is still a folder, and an existing
// output of the name given stays as it was.
TEST_F(OddFiles, FolderOfAModeSizeIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (converterIsWindows()) GTEST_SKIP() << "a Linux file system";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make and mount a file system";
    const ProcessResult made =
        runShell("truncate -s 48M ext4.img && mkfs.ext4 -q -b 4096 -N 8192 -O ^dir_index ext4.img", dir.path);
    if (made.exitCode != 0) GTEST_SKIP() << "no mkfs.ext4: " << trimmed(made.err);
    LoopDevice loop(dir / "ext4.img");
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    fs::create_directory(dir / "card");
    const ProcessResult mounted = runShell("mount '" + loop.device + "' card", dir.path);
    if (mounted.exitCode != 0) GTEST_SKIP() << "cannot mount: " << trimmed(mounted.err);
    struct Unmount {
        fs::path at;
        ~Unmount() { runShell("umount '" + at.string() + "'"); }
    } unmount{dir / "card"};

    const fs::path folder = dir / "card" / "DCIM";
    fs::create_directory(folder);
    struct stat status {};
    for (int i = 0; stat(folder.c_str(), &status) == 0 && status.st_size < kSmallMode.fileSize; ++i) {
        std::string name = std::to_string(i);
        name.resize(255, 'x');
        std::ofstream(folder / name).put('\0');
    }
    ASSERT_EQ(status.st_size, kSmallMode.fileSize);
    writeFile(dir / "card" / "YRGB0001.bmp", kKeep);

    const ProcessResult r = runConverter({"DCIM", "YRGB0001.bmp"}, dir / "card");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Can't open DCIM\n");
    EXPECT_EQ(readFile(dir / "card" / "YRGB0001.bmp"), kKeep);
}

// A FIFO has no size to recognise a mode by; opening one to read would wait
// for a writer that may never come.  A socket cannot even be opened.  Both
// are refused at once, and nothing is created.
TEST_F(OddFiles, FifoAndSocketInputsAreRefusedAtOnce) {
    if (converterIsWindows()) GTEST_SKIP() << "FIFOs and sockets in the file system are POSIX's";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);

    for (const std::string input : {"fifo", "socket"}) {
        for (const std::string output : {"out.bmp", "existing.bmp"}) {
            const ProcessResult r = run({input, output}, {.secondsAllowed = 20});
            EXPECT_FALSE(r.timedOut) << input << " blocked";
            EXPECT_EQ(r.exitCode, 1) << input;
            EXPECT_EQ(r.out, "Can't autodetect file " + input + " size.\n");
        }
    }
    close(server);
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_EQ(readFile(dir / "existing.bmp"), kKeep);
}

// An output pipe whose reader quits, and standard output closed before the
// banner or a message: the program ends with status 1, not by SIGPIPE.
TEST_F(OddFiles, ClosedPipesEndWithStatusOne) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"missing.raw", "out.bmp"}}) {
        const ProcessResult r = run(args, {.closedOutput = true});
        EXPECT_EQ(r.exitCode, 1) << args[0] << ", signal " << r.signal;
    }
    if (converterIsWindows()) return;  // Windows has no FIFOs in its file system
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    std::thread reader([&] {
        std::ifstream fifo(dir / "out.fifo", std::ios::binary);
        char start[1000];
        fifo.read(start, sizeof start);
    });  // closes the FIFO once it has read the start
    const ProcessResult r = run({"-i", "in.raw", "out.fifo"}, {.secondsAllowed = 60});
    reader.join();
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal;
    EXPECT_EQ(r.out, "out.fifo write error\n");
}

// A conversion into a pipe read slowly, stopped and continued again and
// again (as Ctrl-Z and fg do): a write blocked on the full pipe then
// returns having taken only part of what it was given, and the rest must
// still follow, in order.  The picture arrives whole and the status is 0.
TEST_F(OddFiles, StoppedAndContinuedWritesLoseNothing) {
    if (converterIsWindows()) GTEST_SKIP() << "Windows has no FIFOs in its file system";
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    const std::string converter = converterCommand();
    const ProcessResult r = runShell(
        "perl -e 'while (sysread(STDIN, $b, 16384)) { syswrite(STDOUT, $b); select(undef, undef, undef, 0.001) }' "
        "  < out.fifo > out.bmp & reader=$!; " +
            converter +
            " -i in.raw out.fifo > printed.txt & converter=$!; "
            "for i in $(seq 150); do kill -STOP $converter; sleep 0.001; kill -CONT $converter; sleep 0.002; done; "
            "wait $converter; status=$?; wait $reader; cat printed.txt; echo status $status",
        dir.path);
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_TRUE(readFile(dir / "out.bmp") == referenceBmp(kSmallMode, raw, true));
}

// A read that fails (EIO) or ends early, injected into the real program by
// strace (counting only reads of the input, -P): status 1, the read error
// alone, and the output the header and whole rows of the right picture.
// A read that fails once and would succeed if tried again (when=3) still
// ends the conversion: a retry could misplace the rows.
TEST_F(OddFiles, ReadErrorsEndWithTheReadMessageOnly) {
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    const CameraMode& packed = *modeByName("c330-2304x1728");
    const Bytes packedRaw = randomBytes(static_cast<std::size_t>(packed.fileSize), 11);
    writeFile(dir / "c330.raw", packedRaw);
    const struct {
        const char* input;
        const char* fault;
    } cases[] = {
        {"in.raw", "error=EIO:when=1"},   {"in.raw", "error=EIO:when=3"},  {"in.raw", "retval=0:when=2"},
        {"c330.raw", "error=EIO:when=2"}, {"c330.raw", "retval=0:when=5"},
    };
    for (const auto& c : cases) {
        const bool isPacked = std::string(c.input) == "c330.raw";
        const CameraMode& mode = isPacked ? packed : kSmallMode;
        const Bytes want = referenceBmp(mode, isPacked ? packedRaw : raw, true);
        const std::string label = std::string(c.input) + " " + c.fault;
        fs::remove(dir / "out.bmp");  // a free name: it gets the rows that could be read
        const ProcessResult r = straced(c.input, std::string("read:") + c.fault, {"-i", c.input, "out.bmp"});
        EXPECT_EQ(r.exitCode, 1) << label;
        EXPECT_EQ(r.out, std::string(c.input) + " read error\n") << label;
        const Bytes got = readFile(dir / "out.bmp");
        ASSERT_GE(got.size(), 54u) << label;
        EXPECT_LT(got.size(), want.size()) << label;
        EXPECT_EQ((got.size() - 54) % (3 * static_cast<std::size_t>(mode.width)), 0u) << label;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << label;
    }
}

// Writes of the output that fail, injected the same way: the header's
// write and a batch of rows.  Each is a write error, and nothing is written
// after a failed write: what the output holds is the start of the right
// file.  The picture is written into a new file that gets the output's
// name only at the end, so its gather writes are counted among all of the
// program's (messages are plain writes).  (Closes that fail, as network and
// FUSE file systems report a full disk there, are tried through a FUSE
// view in lying_views_test.cpp.)
TEST_F(OddFiles, FailedWritesAreWriteErrors) {
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const char* fault : {"writev:error=ENOSPC:when=1", "writev:error=EIO:when=3"}) {
        fs::remove(dir / "out.bmp");
        const ProcessResult r = straced("", fault, {"-i", "in.raw", "out.bmp"});
        EXPECT_EQ(r.exitCode, 1) << fault;
        EXPECT_EQ(r.out, "out.bmp write error\n") << fault;
        const Bytes got = readFile(dir / "out.bmp");
        EXPECT_TRUE(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin())) << fault;
    }
}

// A folder that takes no new file even from root (immutable, chattr +i),
// holding an old picture that may be written: the new picture is made
// whole in the temporary folder and copied over the old one (which keeps
// its inode), and a conversion that fails there (a file size limit)
// leaves the old picture exactly as it was.  Native and under Wine.
TEST_F(OddFiles, AFolderThatTakesNoNewFileKeepsTheOldPictureOnAFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable";
    fs::create_directory(dir / "fixed");
    Bytes old = referenceBmp(kSmallMode, randomBytes(raw.size(), 8), false);
    old.resize(old.size() + 3000, 9);
    struct Mutable {
        const fs::path folder;
        ~Mutable() { runShell("chattr -i " + shellQuoted(folder) + " 2>/dev/null"); }
    } restore{dir / "fixed"};
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const long long limit : {500000LL, -1LL}) {
        ASSERT_EQ(runShell("chattr -i fixed 2>/dev/null; true", dir.path).exitCode, 0);
        writeFile(dir / "fixed/old.bmp", old);
        if (runShell("chattr +i fixed 2>&1", dir.path).exitCode != 0)
            GTEST_SKIP() << "the scratch folder's file system has no immutable folders";
        struct stat before {};
        ASSERT_EQ(stat((dir / "fixed/old.bmp").c_str(), &before), 0);
        const ProcessResult r = run({"-i", "in.raw", "fixed/old.bmp"}, {.fileSizeLimit = limit});
        EXPECT_EQ(r.exitCode, limit < 0 ? 0 : 1) << limit;
        EXPECT_EQ(r.out, limit < 0 ? "" : "fixed/old.bmp write error\n") << limit;
        EXPECT_TRUE(readFile(dir / "fixed/old.bmp") == (limit < 0 ? want : old)) << limit;
        struct stat after {};
        ASSERT_EQ(stat((dir / "fixed/old.bmp").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << limit;
    }
}

}  // namespace
