// Mounts and loop devices that stay inside the test that makes them
// (test_support.h): Linux's mount and PID namespaces and loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The file attached to a free loop device with the autoclear flag: the
// descriptor that holds it (the device goes when the last one closes), or
// -1 with why set.
int attachLoop(const fs::path& file, std::string& device, std::string& why) {
    const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int held = -1;
    for (int tries = 0; backing >= 0 && control >= 0 && held < 0 && tries < 100; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        const std::string name = "/dev/loop" + std::to_string(number);
        const int loop = open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        loop_config config{};
        config.fd = static_cast<unsigned>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            held = loop;
            device = name;
        } else {
            const int error = errno;
            close(loop);
            if (error != EBUSY) {
                errno = error;
                break;
            }
        }
    }
    if (held < 0) why = std::string("no loop device: ") + std::strerror(errno);
    if (backing >= 0) close(backing);
    if (control >= 0) close(control);
    return held;
}

}  // namespace

// Whether this process is a test's run in namespaces of its own: it knows
// itself by a variable its parent set, which it does not pass on.
bool inOwnNamespaces() {
    static const bool inside = [] {
        const char* mark = std::getenv("RAW2BMP_OWN_NAMESPACES");
        const bool set = mark != nullptr && std::string(mark) == "1";
        unsetenv("RAW2BMP_OWN_NAMESPACES");
        return set;
    }();
    return inside;
}

// Runs this test program again, as the build runs its programs: a cross
// build's through its emulator (RAW2BMP_SELF_EMULATOR, its words apart by
// spaces), since the kernel runs no program of another CPU by itself.
void execSelf(const char* self, const std::string& filter, const std::string& output) {
    std::vector<std::string> words;
#ifdef RAW2BMP_SELF_EMULATOR
    const std::string emulator = RAW2BMP_SELF_EMULATOR;
    for (std::size_t at = 0; at <= emulator.size();) {
        const std::size_t end = std::min(emulator.find(' ', at), emulator.size());
        if (end > at) words.push_back(emulator.substr(at, end - at));
        at = end + 1;
    }
#endif
    words.insert(words.end(), {self, filter, output});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
}

OwnNamespaces runInOwnNamespaces() {
    OwnNamespaces own;
    if (inOwnNamespaces() || geteuid() != 0 || converterIsWindows()) return own;
    own.inside = false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        own.skip = true;
        own.why = "cannot name the test program to run it in namespaces of its own";
        return own;
    }
    self[length] = '\0';
    TempDir results;
    const fs::path report = results / "report.json";
    const std::string filter = "--gtest_filter=" + name;
    const std::string output = "--gtest_output=json:" + report.string();
    // The namespaces are made by a keeper, a process of this program's that
    // is no child of the test's (so that a harness that kills the test's
    // whole tree on a timeout does not kill it first): it stays in the new
    // mount namespace, outside the new PID namespace, whose first process
    // (the test's run) it starts and waits for.  When this process ends,
    // however it ends, the keeper sees its pipe close, kills the run, and
    // so every process of the PID namespace, and waits until all of them
    // are gone.  Only then does it end itself, the last process of the
    // mount namespace: the mounts go with it, after their FUSE daemons
    // (a block-device FUSE daemon that took its own mount down with it
    // would wait for itself forever).
    int alive[2], result[2];
    if (pipe2(alive, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) {
        own.skip = true;
        own.why = "no pipe";
        return own;
    }
    const pid_t starter = fork();
    if (starter == 0) {
        close(alive[1]);
        close(result[0]);
        if (fork() != 0) _exit(0);  // the keeper is an orphan from here on
        setsid();                   // and out of reach of the terminal's and the group's signals
        int status = -1;
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            const pid_t run = fork();
            if (run == 0) {
                // The namespace's first process: its own /proc, so that the
                // process IDs read there (pgrep) are the ones its processes
                // know; and it ends if the keeper does.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(126);
                setenv("RAW2BMP_OWN_NAMESPACES", "1", 1);
                execSelf(self, filter, output);
                _exit(127);
            }
            for (bool ended = false; run > 0 && !ended;) {
                pollfd watch{alive[0], POLLIN, 0};
                if (poll(&watch, 1, 50) > 0) kill(run, SIGKILL);  // the test process has gone
                const pid_t done = waitpid(run, &status, watch.revents != 0 ? 0 : WNOHANG);
                ended = done == run || (done < 0 && errno != EINTR);
            }
        }
        const ssize_t wrote = write(result[1], &status, sizeof status);
        _exit(wrote == sizeof status ? 0 : 1);
    }
    close(alive[0]);
    close(result[1]);
    int status = -1;
    while (starter > 0 && waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::size_t got = 0;
    while (starter > 0 && got < sizeof status) {
        const ssize_t n = read(result[0], reinterpret_cast<char*>(&status) + got, sizeof status - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(result[0]);
    close(alive[1]);
    const pid_t child = got == sizeof status ? starter : -1;
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (child < 0 || text.empty()) {
        own.skip = true;
        own.why = "cannot run in mount and PID namespaces of its own";
        if (child < 0 || status == -1) return own;
        {
            own.skip = false;
            ADD_FAILURE() << "the run in namespaces of its own ended without a report (status " << status << ")";
        }
        return own;
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "failed in namespaces of its own (its messages are above)";
    } else if (text.find("\"result\": \"SKIPPED\"") != std::string::npos) {
        own.skip = true;
        own.why = "skipped in namespaces of its own (the reason is above)";
    }
    return own;
}

std::string loopAttach() {
    // The namespace its holder is to end with: this test's own, or none.
    char own[64] = "none";
    if (inOwnNamespaces()) {
        const ssize_t length = readlink("/proc/self/ns/pid", own, sizeof own - 1);
        own[length > 0 ? length : 0] = '\0';
    }
    std::string emulator;
#ifdef RAW2BMP_SELF_EMULATOR
    emulator = std::string(RAW2BMP_SELF_EMULATOR) + " ";  // a program of the target's CPU, as the test itself
#endif
    return emulator + shellQuoted(RAW2BMP_LOOP_ATTACH) + " --namespace '" + own + "'";
}

LoopDevice::LoopDevice(const fs::path& file) {
    if (geteuid() != 0) {
        why = "needs root for a loop device";
        return;
    }
    held = attachLoop(file, device, why);
}

ExfatDrive::ExfatDrive(const fs::path& at) : folder(at) {
    if (geteuid() != 0) {
        why = "needs root to mount";
        return;
    }
    for (const char* tool : {"mount.exfat-fuse", "mkfs.exfat"}) {
        if (runShell(std::string("command -v ") + tool).exitCode != 0) {
            why = std::string(tool) + " is not installed";
            return;
        }
    }
    const ProcessResult image =
        runShell("{ truncate -s 64M ex.img && mkfs.exfat ex.img >/dev/null && mkdir ex; } 2>&1", folder);
    if (image.exitCode != 0) {
        why = "cannot make exFAT: " + trimmed(image.out);
        return;
    }
    std::string device;
    held = attachLoop(folder / "ex.img", device, why);
    if (held < 0) return;
    const ProcessResult made = runShell("{ mount.exfat-fuse " + device + " ex >/dev/null; } 2>&1", folder);
    if (made.exitCode != 0) why = "cannot mount exFAT: " + trimmed(made.out);
}

ExfatDrive::~ExfatDrive() {
    runShell("umount ex 2>/dev/null", folder);
    if (held >= 0) close(held);
}

LoopDevice::~LoopDevice() {
    if (held >= 0) close(held);
}
