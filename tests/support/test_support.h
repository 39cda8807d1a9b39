// Helpers shared by the tests: temporary folders, whole files, running the
// built program, an exact colour evaluation and a plain reference decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "color/row_kernels.h"
#include "modes/camera_modes.h"

using namespace raw2bmp;

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
    std::filesystem::path path;
};

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
Bytes readFile(const std::filesystem::path& path);

// Deterministic pseudo-random bytes.
Bytes randomBytes(std::size_t count, std::uint32_t seed);

struct ProcessResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

// How a program is run.  Signals are at their default disposition in the
// program, as a user's shell leaves them, whatever the test process does.
struct RunOptions {
    // >= 0 caps the size of any file the program writes (RLIMIT_FSIZE,
    // as `ulimit -f` does).
    long long fileSizeLimit = -1;
    // Runs it as the user nobody when the tests run as root, so that file
    // permissions bind.
    bool unprivileged = false;
    // Its standard output is a pipe whose reader has already gone.
    bool closedOutput = false;
    // Killed after this long (timedOut is then set): a test of something
    // that must not block cannot hang the suite.
    int secondsAllowed = 600;
    // Sent signal (a user's Ctrl-C, a kill) once, as soon as signalWhen
    // says, checked every few milliseconds while it runs.
    int signal = 0;
    std::function<bool()> signalWhen = nullptr;
};

// Runs program with args (not including argv[0]) in folder cwd, with
// standard input empty.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const RunOptions& options = {});

// The converter under test: the one this build made, or the one named by
// RAW2BMP_EXECUTABLE, run through RAW2BMP_RUNNER when that is set (Wine, for
// the Windows build).
std::string converterPath();

// True when the converter under test is a Windows program (RAW2BMP_CRLF=1),
// whose standard output ends lines with CR LF.
bool converterIsWindows();

// "a\r\nb\r\n" to "a\nb\n" when every line ends with CR LF, as a Windows
// program's output.  Anything else (a bare LF or CR) comes back marked, so
// that no expectation can match it.
std::string fromCrlf(const std::string& text);

// Runs the converter under test like runProgram.  For a Windows program,
// output whose every line ends with CR LF is handed back with plain LF
// endings, so that one expectation serves both; any other output is left
// as it was, and fails the comparison.  Windows has no SIGXFSZ: there a
// file size limit only stands in for a full disk, and the signal is ignored
// for Wine, which would otherwise die of it.
ProcessResult runConverter(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const RunOptions& options = {});

// Runs a command with /bin/sh in cwd (system tools for test set-ups).
ProcessResult runShell(const std::string& command, const std::filesystem::path& cwd = ".");

// text without the line ends and spaces it ends with.
std::string trimmed(std::string text);
// A path in single quotes for a shell command (the tests' paths hold none).
std::string shellQuoted(const std::filesystem::path& path);

// The converter's command line for /bin/sh, quoted, through the emulator
// when one is set (RAW2BMP_RUNNER).
std::string converterCommand();

// Why the real program cannot be run under strace here, or "".
std::string straceMissing();

// Shell lines that wait (at most 30 s) until a program run by strace -o log
// with an injected SIGSTOP has stopped there, then set t to the traced
// program's process ID (the child of the strace whose ID is in $pid).
// Waiting for strace's own "stopped by SIGSTOP" line, not the program's
// state: a traced program is also in a tracing stop at every system call.
std::string waitForInjectedStop(const std::filesystem::path& log);

// Mounts and loop devices stay inside the test that makes them.  A test
// that mounts a file system or attaches a loop device starts with
// RAW2BMP_MOUNTS_STAY_INSIDE(): run as root, it runs again, whole, as the
// first process of new mount and PID namespaces (mounts private, /proc its
// own), and takes that run's outcome.  Nothing it mounts is seen outside,
// and whatever it leaves running there (FUSE daemons, holders of loop
// devices) ends with it, however this process ends, killed included: a
// keeper outside the PID namespace ends the run then, and the kernel every
// other process of it, before the mounts go.  Loop devices carry the
// autoclear flag (LoopDevice, ExfatDrive, loopAttach(), mount -o loop), so
// each is detached once the last process holding it has gone.  Run by a
// user, or against the Windows build, the test goes on where it is (and
// skips itself, saying why).
struct OwnNamespaces {
    bool inside = true;  // go on with the test here
    bool skip = false;   // it could not run in namespaces of its own: why says why
    std::string why;
};
OwnNamespaces runInOwnNamespaces();
#define RAW2BMP_MOUNTS_STAY_INSIDE()                           \
    do {                                                       \
        const OwnNamespaces raw2bmpOwn = runInOwnNamespaces(); \
        if (raw2bmpOwn.skip) GTEST_SKIP() << raw2bmpOwn.why;   \
        if (!raw2bmpOwn.inside) return;                        \
    } while (false)

// The command that attaches a file to a loop device in a test's shell
// lines ("$(" + loopAttach() + " FILE)" is the device; " -P FILE" also
// scans it for partitions): the device is held, autoclear set, until the
// test's namespaces end (tests/support/loop_attach.cpp).
std::string loopAttach();

// exFAT through FUSE (exfat-fuse) at folder/ex, on a loop device over
// folder/ex.img (exfat-fuse takes no image file), as a USB stick is
// mounted; unmounted and detached on destruction.  why is empty once it
// is mounted, and otherwise says why not (not root, a tool missing).
struct ExfatDrive {
    explicit ExfatDrive(const std::filesystem::path& folder);
    ~ExfatDrive();
    ExfatDrive(const ExfatDrive&) = delete;
    ExfatDrive& operator=(const ExfatDrive&) = delete;
    std::filesystem::path folder;
    std::string why;
    int held = -1;  // the loop device, held open: it goes when this closes
};

// A loop device over a file, held open by the test and detached when it
// closes it, on destruction (or at the test process's end).  device is
// empty when none could be had (not root, no loop support); why says why.
struct LoopDevice {
    explicit LoopDevice(const std::filesystem::path& file);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    std::string device;
    std::string why;
    int held = -1;
};

// Every kernel variant this build holds that this CPU can run, portable
// first and the fastest last.
std::vector<const RowKernels*> availableVariants();

// Exact B, G, R of (y, cb, cr): each factor is decomposed into its binary
// significand and exponent, and the whole sum is formed in 64-bit integers
// as whole units and remainders kept apart, so nothing is rounded before
// the final floor.
void exactBgr(int y, int cb, int cr, std::uint8_t* bgr);

// exactBgr for all 2^24 triples, built once: entry ((y << 16) | (cb << 8) | cr) * 3.
const std::uint8_t* exactBgrTable();

// The complete BMP file the converter must write for raw in mode, computed
// pixel by pixel straight from the layout's definition.
Bytes referenceBmp(const CameraMode& mode, const Bytes& raw, bool interpolate);

// The same without the 54-byte header: what a decoder writes.
Bytes referenceBmpBody(const CameraMode& mode, const Bytes& raw, bool interpolate);
