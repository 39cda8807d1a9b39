// The built program given files that are not plain RAW pictures, or the
// input under another name as the output: device nodes, loop devices and
// their backing files, a folder whose size is a mode's size, FIFOs and
// sockets, closed pipes, Windows drive letters and names UTF-8 cannot hold.
// In every case nothing of the user's is changed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");
const Bytes kKeep = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A loop device over a file, detached again on destruction.  device is
// empty when none could be had (not root, no loop support); why says why.
struct LoopDevice {
    explicit LoopDevice(const fs::path& file) {
        if (geteuid() != 0) {
            why = "needs root for a loop device";
            return;
        }
        const ProcessResult r = runShell("losetup -f --show '" + file.string() + "'");
        if (r.exitCode != 0) {
            why = "no loop device: " + trimmed(r.err);
            return;
        }
        device = trimmed(r.out);
    }
    ~LoopDevice() {
        if (!device.empty()) runShell("losetup -d '" + device + "'");
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    std::string device;
    std::string why;
};

class OddFiles : public ::testing::Test {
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
    void expectRefused(const std::vector<std::pair<std::string, std::string>>& cases, const fs::path& file) {
        for (const auto& [input, output] : cases) {
            const std::string label = input + " " + output;
            const ProcessResult r = run({input, output});
            EXPECT_EQ(r.exitCode, 1) << label;
            EXPECT_EQ(r.out, "Can't create " + output + ": it is the input file.\n") << label;
            EXPECT_TRUE(readFile(file) == raw) << label;
        }
    }
    // A name for path relative to the scratch folder ('/' starts an option).
    std::string relative(const fs::path& path) const { return fs::relative(path, dir.path).string(); }
    TempDir dir;
    Bytes raw;
};

// The input named again as the output, through device files: the loop
// device's own node (the same spelling twice, too), two nodes made for one
// device, and the loop device against the file that backs it.  Each is
// refused before anything is written, and the picture stays as it was.
TEST_F(OddFiles, DeviceNamedAsInputAndOutputIsRefused) {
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

// Some file systems give a folder its real byte size (ext2 and ext3, and
// ext4 without dir_index): about 4300 long names make one exactly as large
// as a C633 1024 x 768 RAW file.  It is still a folder, and an existing
// output of the name given stays as it was.
TEST_F(OddFiles, FolderOfAModeSizeIsRefused) {
    if (converterIsWindows()) GTEST_SKIP() << "a Linux file system";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make and mount a file system";
    const ProcessResult made = runShell("truncate -s 48M ext4.img && mkfs.ext4 -q -b 4096 -N 8192 -O ^dir_index ext4.img",
                                        dir.path);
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

// A read that fails (EIO) or ends early, injected into the real program by
// strace (counting only reads of the input, -P): status 1, the read error
// alone, and the output the header and whole rows of the right picture.
// LeakSanitizer cannot work under ptrace, so a sanitizer build runs without
// it here.
TEST_F(OddFiles, ReadErrorsEndWithTheReadMessageOnly) {
    if (converterIsWindows()) GTEST_SKIP() << "strace traces Linux programs";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) GTEST_SKIP() << "strace would trace the emulator, not the program";
    const fs::path strace = "/usr/bin/strace";
    const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";
    if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (Debian: strace)";
    const CameraMode& packed = *modeByName("c330-2304x1728");
    const Bytes packedRaw = randomBytes(static_cast<std::size_t>(packed.fileSize), 11);
    writeFile(dir / "c330.raw", packedRaw);
    const struct {
        const char* input;
        const char* fault;
    } cases[] = {
        {"in.raw", "error=EIO:when=1"}, {"in.raw", "error=EIO:when=3"}, {"in.raw", "retval=0:when=2"},
        {"c330.raw", "error=EIO:when=2"}, {"c330.raw", "retval=0:when=5"},
    };
    for (const auto& c : cases) {
        const bool isPacked = std::string(c.input) == "c330.raw";
        const CameraMode& mode = isPacked ? packed : kSmallMode;
        const Bytes want = referenceBmp(mode, isPacked ? packedRaw : raw, true);
        const std::string label = std::string(c.input) + " " + c.fault;
        const ProcessResult r = runProgram(strace.string(),
                                           {"-o", "/dev/null", "-P", c.input, "-e", "trace=read", "-e",
                                            std::string("inject=read:") + c.fault, "-E", kNoLeakCheck, converterPath(),
                                            "-i", c.input, "out.bmp"},
                                           dir.path);
        EXPECT_EQ(r.exitCode, 1) << label;
        EXPECT_EQ(r.out, std::string(c.input) + " read error\n") << label;
        const Bytes got = readFile(dir / "out.bmp");
        ASSERT_GE(got.size(), 54u) << label;
        EXPECT_LT(got.size(), want.size()) << label;
        EXPECT_EQ((got.size() - 54) % (3 * static_cast<std::size_t>(mode.width)), 0u) << label;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << label;
    }
}

// Windows: the folder under a second drive letter (as after subst or a
// mapped share), hard links whose extensions make Windows guess other
// attributes, and a name in other case are all the input.
TEST_F(OddFiles, WindowsSpellingsOfTheInputAreRefused) {
    if (!converterIsWindows()) GTEST_SKIP() << "for the Windows build";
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


// Windows: a name holding a lone surrogate, which UTF-8 cannot carry, is
// neither opened nor created under another name (with U+FFFD in its
// place).  The names are passed as UTF-16 by a launcher, since Wine's own
// command line is UTF-8; the message shows the surrogate as the three bytes
// its code point would take.
TEST_F(OddFiles, WindowsNamesUtf8CannotHoldAreRefused) {
    if (!converterIsWindows()) GTEST_SKIP() << "for the Windows build";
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
    const ProcessResult pair = runProgram(runner, {launcher.string(), program, "in.raw", "s\\uD83D\\uDCF7.bmp"}, dir.path);
    EXPECT_EQ(pair.exitCode, 0) << pair.out;
    EXPECT_TRUE(readFile(dir / fs::path(u8"s\U0001F4F7.bmp")) == referenceBmp(kSmallMode, raw, false));
}

}  // namespace
