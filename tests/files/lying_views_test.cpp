// The built program reading and writing through views that misbehave as
// network and FUSE file systems do: a view that reports an old size, two
// conversions into one output through two views that the output's lock
// does not cross, a truncate that truncates and then fails, and a read that
// fails part-way.  The views are tests/support/lying_view.py (fusepy) over
// a real folder, and an overlay mount.  Root only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");
const CameraMode& kMiddleMode = *modeByName("c633-1600x1200");
// The largest mode: read through a slow view it takes over a second.
const CameraMode& kLargeMode = *modeByName("c633-2848x2132");

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A Python that has fusepy (Debian's belongs to the system Python, which
// another Python first on PATH would not see), or "".
const std::string& fusePython() {
    static const std::string found = [] {
        for (const char* python : {"/usr/bin/python3", "python3"}) {
            const std::string p = std::string("'") + python + "'";
            if (runShell(p + " -c 'import fusepy' 2>/dev/null || " + p + " -c 'from fuse import FUSE' 2>/dev/null")
                    .exitCode == 0)
                return std::string(python);
        }
        return std::string();
    }();
    return found;
}

// Why these tests cannot run here, or "".
std::string viewsMissing() {
    if (converterIsWindows()) return "FUSE and overlay views are Linux's";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr)
        return "the races are timed for a native converter, not one under an emulator";
    if (geteuid() != 0) return "needs root to mount";
    if (!fs::exists("/dev/fuse")) return "no /dev/fuse";
    if (fusePython().empty()) return "fusepy is not installed (Debian: python3-fusepy)";
    return "";
}

// A file system mounted on folder by a shell command, unmounted on
// destruction (lazily if something still holds it).  A command that starts
// a server in the background sets pid to it and names its log, which is
// shown if the mount does not appear.  why is empty once it is mounted,
// and otherwise says what went wrong.
struct Mount {
    Mount(const fs::path& folder, const std::string& command, const fs::path& log = {}) : at(folder) {
        fs::create_directories(at);
        const ProcessResult r = runShell(command + "\nfor i in $(seq 200); do mountpoint -q " + shellQuoted(at) +
                                         " && exit 0; [ -n \"$pid\" ] && ! kill -0 $pid 2>/dev/null && break; "
                                         "sleep 0.05; done; " +
                                         (log.empty() ? "" : "cat " + shellQuoted(log) + "; ") + "exit 1");
        if (r.exitCode == 0)
            mounted = true;
        else
            why = trimmed(r.out + r.err);
    }
    ~Mount() {
        if (mounted) runShell("umount " + shellQuoted(at) + " 2>/dev/null || umount -l " + shellQuoted(at));
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    fs::path at;
    bool mounted = false;
    std::string why;
};

class LyingViews : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = viewsMissing();
        if (!why.empty()) GTEST_SKIP() << why;
        fs::create_directory(dir / "s");
    }
    // The lying view of folder s at folder name with options; "" or why not.
    std::string mountView(const std::string& name, const std::string& options) {
        const fs::path log = dir / (name + ".log");
        mounts.push_back(
            std::make_unique<Mount>(dir / name,
                                    shellQuoted(fusePython()) + " " +
                                        shellQuoted(fs::path(RAW2BMP_SOURCE_DIR) / "tests/support/lying_view.py") +
                                        " " + shellQuoted(dir / "s") + " " + shellQuoted(dir / name) + " " + options +
                                        " </dev/null >" + shellQuoted(log) + " 2>&1 & pid=$!",
                                    log));
        return mounts.back()->why;
    }
    // An overlay at merged with lower, upper and work folders beside it.
    std::string mountOverlay() {
        for (const char* folder : {"lower", "upper", "work"}) fs::create_directory(dir / folder);
        mounts.push_back(std::make_unique<Mount>(
            dir / "merged", "mount -t overlay overlay -o lowerdir=" + shellQuoted(dir / "lower") +
                                ",upperdir=" + shellQuoted(dir / "upper") + ",workdir=" + shellQuoted(dir / "work") +
                                " " + shellQuoted(dir / "merged") + " 2>&1 || exit 1"));
        return mounts.back()->why;
    }
    ProcessResult run(const std::vector<std::string>& args) { return runConverter(args, dir.path); }

    // Two conversions into one output under two names, for each order of
    // the names and with and without an old output there: the first reads
    // its own copy of picture a through the slow view slow/, the second
    // starts half a second later and reads picture b directly.  All races
    // run at once, each into its own file.  Whenever a run exits 0, the
    // file afterwards (read under direct/) is one whole picture.
    void expectRacesEndInOneWholePicture(const std::string& view, const std::string& direct, const std::string& slow) {
        const Bytes a = randomBytes(static_cast<std::size_t>(kLargeMode.fileSize), 21);
        const Bytes b = randomBytes(static_cast<std::size_t>(kLargeMode.fileSize), 22);
        const Bytes wantA = referenceBmp(kLargeMode, a, false);
        const Bytes wantB = referenceBmp(kLargeMode, b, false);
        writeFile(dir / "s" / "b.raw", b);
        struct Race {
            std::string label, first, second;
            std::vector<std::string> firstArgs, secondArgs;
            ProcessResult firstResult, secondResult;
            std::chrono::steady_clock::time_point firstEnded;
        };
        std::vector<Race> races;
        for (const bool viewFirst : {true, false}) {
            for (const bool old : {false, true}) {
                const std::string n = std::to_string(races.size());
                const std::string output = "out-" + n + ".bmp";
                writeFile(dir / "s" / ("a-" + n + ".raw"), a);
                if (old) writeFile(dir / direct / output, std::string("an old picture"));
                Race race;
                race.first = (viewFirst ? view : direct) + "/" + output;
                race.second = (viewFirst ? direct : view) + "/" + output;
                race.label = race.first + " then " + race.second + (old ? " over an old output" : "");
                race.firstArgs = {slow + "/a-" + n + ".raw", race.first};
                race.secondArgs = {"s/b.raw", race.second};
                races.push_back(race);
            }
        }
        std::vector<std::thread> threads;
        for (Race& race : races)
            threads.emplace_back([&race, this] {
                race.firstResult = run(race.firstArgs);
                race.firstEnded = std::chrono::steady_clock::now();
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto secondStarted = std::chrono::steady_clock::now();
        for (Race& race : races) threads.emplace_back([&race, this] { race.secondResult = run(race.secondArgs); });
        for (std::thread& thread : threads) thread.join();

        for (const Race& race : races) {
            const ProcessResult& first = race.firstResult;
            const ProcessResult& second = race.secondResult;
            const std::string said = ": first " + std::to_string(first.exitCode) + " " + first.out + ", second " +
                                     std::to_string(second.exitCode) + " " + second.out;
            if (first.exitCode != 0 && second.exitCode != 0) {
                ADD_FAILURE() << race.label << ": neither converted" << said;
                continue;
            }
            // A first run that ended before the second began raced nothing.
            EXPECT_TRUE(first.exitCode != 0 || race.firstEnded > secondStarted) << race.label << ": no race" << said;
            const Bytes got = readFile(dir / direct / race.first.substr(race.first.find('/') + 1));
            EXPECT_TRUE(got == wantA || got == wantB)
                << race.label << ": not one whole picture (" << got.size() << " bytes)" << said;
        }
    }

    TempDir dir;
    std::vector<std::unique_ptr<Mount>> mounts;  // unmounted before dir goes
};

// A view that keeps the size it first reported (as sshfs does for a while):
// it saw a file when it was shorter, or saw another file under the name
// that a hard link has since given to the picture.  Through it the picture
// looks like a shorter file whose bytes are the picture's start.  Named as
// the output, it is refused; named as the input (an old size that is a
// mode's reads as a whole smaller picture), the real file named as the
// output begins with all of the input, and is refused too.  The picture
// keeps its bytes.
TEST_F(LyingViews, AViewThatReportsAnOldSizeDoesNotHideTheInput) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = mountView("v", "--stale-size");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    const Bytes picture = randomBytes(static_cast<std::size_t>(kMiddleMode.fileSize), 5);
    const auto small = static_cast<std::size_t>(kSmallMode.fileSize);
    const struct {
        const char* name;  // in s/, looked at through v/ while it held seenSize bytes
        std::size_t seenSize;
        const char* linkTo;  // then made a hard link to this picture, or (nullptr) the picture itself
        const char* input;
        const char* output;
        const char* message;
    } cases[] = {
        {"up.raw", 100, nullptr, "s/up.raw", "v/up.raw",
         "Can't create v/up.raw: it starts with the input's bytes, and may be the input file.\n"},
        {"other.raw", 5000, "up.raw", "s/up.raw", "v/other.raw",
         "Can't create v/other.raw: it starts with the input's bytes, and may be the input file.\n"},
        {"short.raw", 100, nullptr, "v/short.raw", "s/short.raw", "Can't autodetect file v/short.raw type.\n"},
        {"grown.raw", small, nullptr, "v/grown.raw", "s/grown.raw",
         "Can't create s/grown.raw: it starts with the input's bytes, and may be the input file.\n"},
        {"linked.raw", small, "grown.raw", "v/linked.raw", "s/grown.raw",
         "Can't create s/grown.raw: it starts with the input's bytes, and may be the input file.\n"},
    };
    for (const auto& c : cases) {
        // The start of the picture, or other bytes for a name that becomes a link.
        writeFile(dir / "s" / c.name, c.linkTo == nullptr ? Bytes(picture.begin(), picture.begin() + c.seenSize)
                                                          : randomBytes(c.seenSize, 6));
        struct stat seen {};
        ASSERT_EQ(stat((dir / "v" / c.name).c_str(), &seen), 0) << c.name;
        ASSERT_EQ(static_cast<std::size_t>(seen.st_size), c.seenSize) << c.name;
    }
    for (const auto& c : cases)
        if (c.linkTo == nullptr) writeFile(dir / "s" / c.name, picture);  // in place, as `>` does
    for (const auto& c : cases) {
        if (c.linkTo == nullptr) continue;
        fs::remove(dir / "s" / c.name);
        fs::create_hard_link(dir / "s" / c.linkTo, dir / "s" / c.name);
    }
    for (const auto& c : cases) {
        struct stat seen {};
        ASSERT_EQ(stat((dir / "v" / c.name).c_str(), &seen), 0) << c.name;
        ASSERT_EQ(static_cast<std::size_t>(seen.st_size), c.seenSize) << c.name << ": the view told the truth";
    }

    for (const auto& c : cases) {
        const std::string label = std::string(c.input) + " " + c.output;
        const ProcessResult r = run({c.input, c.output});
        EXPECT_EQ(r.exitCode, 1) << label;
        EXPECT_EQ(r.out, c.message) << label;
        for (const auto& grown : cases) {
            if (grown.linkTo != nullptr) continue;
            EXPECT_TRUE(readFile(dir / "s" / grown.name) == picture) << label << ": s/" << grown.name << " changed";
        }
    }
}

// Two conversions into one output, one naming it through a FUSE view and
// the other directly: the lock one takes stays on its side of the view.
TEST_F(LyingViews, TwoWritersThroughAFuseViewLeaveOneWholePicture) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = mountView("v", "--slow-reads 40");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    expectRacesEndInOneWholePicture("v", "s", "v");
}

// The same through an overlay: its merged folder and its upper folder name
// one file, and a lock through one does not reach the other.
TEST_F(LyingViews, TwoWritersThroughAnOverlayLeaveOneWholePicture) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    std::string why = mountView("v", "--slow-reads 40");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    why = mountOverlay();
    if (!why.empty()) GTEST_SKIP() << "cannot mount an overlay: " << why;
    expectRacesEndInOneWholePicture("merged", "upper", "v");
}

// A view whose truncate truncates the file and then fails (as smbnetfs
// was seen to do): a conversion over an existing output through it still
// converts, and racing conversions, one of them through it, never leave a
// run that says it converted and a file that is not one whole picture.
TEST_F(LyingViews, ATruncateThatFailsAfterTruncatingLosesNoPicture) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = mountView("t", "--truncate-fails --slow-reads 40");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 8);
    writeFile(dir / "s" / "in.raw", raw);
    writeFile(dir / "s" / "old.bmp", std::string("an old picture"));
    const ProcessResult r = run({"-i", "s/in.raw", "t/old.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir / "s" / "old.bmp") == referenceBmp(kSmallMode, raw, true));

    expectRacesEndInOneWholePicture("t", "s", "t");
}

// Views that refuse every rename: the picture is copied over the old file
// in place, which is never emptied first, and cut to the picture's length
// at the end when it was longer.  Through a view whose truncate truncates
// and then fails (as smbnetfs was seen to), an old file of the picture's
// length needs no cut and converts; a longer one is cut but reported as
// not cut, so the run says write error, and the file is the whole picture
// all the same.  A free name gets the picture too; no temporary is left.
TEST_F(LyingViews, WhereNothingRenamesThePictureIsCopiedOverTheOldFile) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    std::string why = mountView("r", "--rename-fails");
    if (why.empty()) why = mountView("t", "--rename-fails --truncate-fails");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 12);
    writeFile(dir / "s" / "in.raw", raw);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    const Bytes sameLength = referenceBmp(kSmallMode, randomBytes(raw.size(), 13), false);
    Bytes longer = sameLength;
    longer.resize(longer.size() + 5000, 7);
    const struct {
        const char* view;
        const char* name;
        const Bytes& old;
        int status;
    } cases[] = {
        {"r", "same.bmp", sameLength, 0}, {"r", "longer.bmp", longer, 0}, {"r", "new.bmp", {}, 0},
        {"t", "same.bmp", sameLength, 0}, {"t", "longer.bmp", longer, 1},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.view) + "/" + c.name;
        fs::remove(dir / "s" / c.name);
        if (!c.old.empty()) writeFile(dir / "s" / c.name, c.old);
        const ProcessResult r = run({"-i", "s/in.raw", name});
        EXPECT_EQ(r.exitCode, c.status) << name << ": " << r.out;
        EXPECT_EQ(r.out, c.status == 0 ? "" : name + " write error\n") << name;
        EXPECT_TRUE(readFile(dir / "s" / c.name) == want) << name;
    }
    for (const auto& entry : fs::directory_iterator(dir / "s"))
        EXPECT_EQ(entry.path().filename().string().find(".raw2bmp-"), std::string::npos) << entry.path();
}

// SIGTERM (as kill sends it) at every system call of a conversion, on a
// file system where the new file must have a name (FUSE has no unnamed
// files): into an old picture and into a free name.  Whatever the moment,
// the folder then holds the input and either the old picture or the whole
// new one, and nothing else: no temporary file.  strace counts each system
// call's invocations apart, so the sweep goes through every call of every
// kind a whole run makes (as strace saw them in a first run) from main's
// first call on (SIGXFSZ ignored): the calls before it are the loader's and
// the runtimes' start, two thirds of a run in the sanitizers' build, and a
// signal there ends a process that has done nothing yet, as one signal at
// the first of them shows.
TEST_F(LyingViews, ASignalAtAnyMomentLeavesNoTemporary) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string mounted = mountView("n", "");
    if (!mounted.empty()) GTEST_SKIP() << "cannot mount the view: " << mounted;
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 14);
    writeFile(dir / "s" / "in.raw", raw);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    const Bytes earlier = referenceBmp(kSmallMode, randomBytes(raw.size(), 15), false);
    const auto convert = [&](const std::vector<std::string>& straceArgs) {
        std::vector<std::string> args = straceArgs;
        for (const char* arg : {"-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}) args.emplace_back(arg);
        args.push_back(converterPath());
        for (const char* arg : {"-i", "s/in.raw", "n/out.bmp"}) args.emplace_back(arg);
        return runProgram("/usr/bin/strace", args, dir.path, {.secondsAllowed = 30});
    };
    for (const bool existing : {true, false}) {
        fs::remove(dir / "s" / "out.bmp");
        if (existing) writeFile(dir / "s" / "out.bmp", earlier);
        ASSERT_EQ(convert({"-f", "-o", (dir / "calls.txt").string()}).exitCode, 0);
        // Each call's count in the whole run, and before the program's own
        // first call; the run's first call after execve.
        std::map<std::string, int> calls, beforeEntry;
        std::string firstCall;
        bool entered = false;
        const Bytes text = readFile(dir / "calls.txt");
        std::string line;
        for (const std::uint8_t c : text) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            const std::size_t start = line.find_first_not_of("0123456789 ");
            const std::size_t open = line.find('(', start);
            if (start != std::string::npos && open != std::string::npos && line.compare(start, 3, "+++") != 0) {
                const std::string call = line.substr(start, open - start);
                entered = entered || line.compare(start, 22, "rt_sigaction(SIGXFSZ, ") == 0;
                if (firstCall.empty() && call != "execve") firstCall = call;
                ++calls[call];
                if (!entered) ++beforeEntry[call];
            }
            line.clear();
        }
        ASSERT_TRUE(entered) << "no rt_sigaction(SIGXFSZ, ...) in the run";
        ASSERT_GT(calls.size(), 5u);
        std::vector<std::pair<std::string, int>> moments = {{firstCall, 1}};
        for (const auto& [call, count] : calls)
            for (int when = beforeEntry[call] + 1; when <= count; ++when) moments.emplace_back(call, when);
        for (const auto& [call, when] : moments) {
            const std::string label =
                std::string(existing ? "over a picture" : "a free name") + ", " + call + " " + std::to_string(when);
            fs::remove(dir / "s" / "out.bmp");
            if (existing) writeFile(dir / "s" / "out.bmp", earlier);
            const ProcessResult r = convert(
                {"-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGTERM:when=" + std::to_string(when)});
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir / "s"))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            const bool there = fs::exists(dir / "s" / "out.bmp");
            const bool whole = there && readFile(dir / "s" / "out.bmp") == want;
            if (existing || there) {
                EXPECT_EQ(names, (std::vector<std::string>{"in.raw", "out.bmp"})) << label;
                EXPECT_TRUE(whole || (existing && readFile(dir / "s" / "out.bmp") == earlier)) << label;
            } else {
                EXPECT_EQ(names, std::vector<std::string>{"in.raw"}) << label;
            }
            if (r.exitCode == 0) {
                EXPECT_TRUE(whole) << label;
            }
        }
    }
}

// The output's folder renamed while the conversion runs, on a file system
// where the new file has a name (FUSE): the conversion cannot put its
// picture under the name it was given, which is gone, and removes its new
// file from the renamed folder, which it holds open.  The converter is
// stopped at its first read of the input (strace: SIGSTOP, the new file
// exists by then), the folder renamed through the view, and the
// converter let go on.
TEST_F(LyingViews, AFolderRenamedMidwayKeepsNoTemporary) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string mounted = mountView("v", "");
    if (!mounted.empty()) GTEST_SKIP() << "cannot mount the view: " << mounted;
    writeFile(dir / "in.raw", randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 16));
    fs::create_directory(dir / "s" / "d");
    const ProcessResult r =
        runShell("/usr/bin/strace -f -o trace.txt -P " + shellQuoted(dir / "in.raw") +
                     " -e inject=read:signal=SIGSTOP:when=1 -E ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " +
                     shellQuoted(converterPath()) + " -i in.raw v/d/out.bmp >printed.txt & pid=$!\n" +
                     waitForInjectedStop(dir / "trace.txt") +
                     "ls -a s/d | grep -c raw2bmp; mv v/d v/e && kill -CONT $t; wait $pid; echo status $?; ls -a s/e",
                 dir.path);
    EXPECT_EQ(r.out.rfind("1\n", 0), 0u) << "no new file while stopped: " << r.out;
    EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("raw2bmp", 2), std::string::npos) << "left in the renamed folder: " << r.out;
    EXPECT_FALSE(fs::exists(dir / "s" / "e" / "out.bmp"));
}

// A read that fails part-way through the second batch of input and would
// succeed if asked again: a short read, then EIO once.  The conversion
// ends there (status 1, the read error alone), and the output is the
// header and whole rows of the right picture.
TEST_F(LyingViews, AReadThatFailsOnceEndsTheConversion) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const std::string why = mountView("f", "--read-fails-once-at 200000");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 9);
    writeFile(dir / "s" / "in.raw", raw);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    const ProcessResult r = run({"-i", "f/in.raw", "out.bmp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "f/in.raw read error\n");
    const Bytes got = readFile(dir / "out.bmp");
    ASSERT_GE(got.size(), 54u);
    EXPECT_LT(got.size(), want.size());
    EXPECT_EQ((got.size() - 54) % (3 * static_cast<std::size_t>(kSmallMode.width)), 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// Network and FUSE file systems may report a full disk or quota only when
// a written file is closed.  The picture is written into a new file beside
// the output and closed before it is put in place: a failed close is the
// write error, and what is in place is the start of the right file.
TEST_F(LyingViews, AFailedCloseIsAWriteError) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 10);
    writeFile(dir / "in.raw", raw);
    const Bytes want = referenceBmp(kSmallMode, raw, true);
    for (const char* error : {"EIO", "EDQUOT"}) {
        const std::string view = std::string("c-") + error;
        const std::string why = mountView(view, std::string("--close-fails ") + error);
        if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
        const ProcessResult r = run({"-i", "in.raw", view + "/out.bmp"});
        EXPECT_EQ(r.exitCode, 1) << error;
        EXPECT_EQ(r.out, view + "/out.bmp write error\n") << error;
        const Bytes got = readFile(dir / "s" / "out.bmp");
        EXPECT_TRUE(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin())) << error;
        fs::remove(dir / "s" / "out.bmp");
        // Over an old picture, the failed close leaves it as it was.
        const Bytes old = referenceBmp(kSmallMode, randomBytes(raw.size(), 11), false);
        writeFile(dir / "s" / "old.bmp", old);
        const ProcessResult over = run({"-i", "in.raw", view + "/old.bmp"});
        EXPECT_EQ(over.exitCode, 1) << error;
        EXPECT_EQ(over.out, view + "/old.bmp write error\n") << error;
        EXPECT_TRUE(readFile(dir / "s" / "old.bmp") == old) << error;
    }
}

// raw2bmp-card over a card whose folders cannot all be listed, seen through
// the view: one fails with EIO (a damaged card), one with EACCES.  Each is
// named with its reason and counts as failed (status 1), and the folders
// after them are converted all the same.
TEST_F(LyingViews, TheCardsUnreadableFoldersAreNamedAndTheWalkGoesOn) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
#ifdef RAW2BMP_CARD_EXECUTABLE
    if (converterIsWindows()) GTEST_SKIP() << "a FUSE view";
    const char* folders[] = {"100KODAK", "101KODAK", "102KODAK", "103KODAK"};
    std::uint32_t seed = 30;
    for (const char* folder : folders) {
        fs::create_directories(dir / "s/card/DCIM" / folder);
        writeFile(dir / "s/card/DCIM" / folder / "YRGB0001.RAW",
                  randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), seed++));
    }
    const std::string why =
        mountView("v", "--listing-fails 101KODAK:EIO --listing-fails 102KODAK:EACCES --listing-fails unreadable:EIO");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    // Through the emulator for another CPU's build, as the converter.
    std::vector<std::string> args = {"-j", "1", "v/card", "out"};
    std::string program = RAW2BMP_CARD_EXECUTABLE;
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    if (runner != nullptr && *runner != '\0') {
        args.insert(args.begin(), program);
        program = runner;
    }
    const ProcessResult r = runProgram(program, args, dir.path);
    // A card that cannot be listed at all could not start: nothing made.
    fs::create_directory(dir / "s" / "unreadable");
    std::vector<std::string> unreadable = args;
    unreadable.end()[-2] = "v/unreadable";
    unreadable.end()[-1] = "nothing";
    const ProcessResult none = runProgram(program, unreadable, dir.path);
    EXPECT_EQ(none.exitCode, 2) << none.out << none.err;
    EXPECT_NE(none.err.find("v/unreadable cannot be read: Input/output error"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2 converted, 0 already there, 2 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("101KODAK: Input/output error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("102KODAK: Permission denied"), std::string::npos) << r.out;
    seed = 30;
    for (const char* folder : folders) {
        const fs::path bmp = dir / "out/DCIM" / folder / "YRGB0001.bmp";
        const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), seed++);
        if (std::string(folder) == "101KODAK" || std::string(folder) == "102KODAK")
            EXPECT_FALSE(fs::exists(bmp)) << folder;
        else
            EXPECT_TRUE(fs::exists(bmp) && readFile(bmp) == referenceBmp(kSmallMode, raw, false)) << folder;
    }
#else
    GTEST_SKIP() << "raw2bmp-card is not built";
#endif
}

// raw2bmp-card onto targets without hard links, seen through the view
// (which has no rename that refuses to replace either): one whose links
// fail with ENOSYS, as a FUSE file system that has none; one that cannot
// rename either (EPERM), where every picture fails with its reason and
// nothing is left, no temporary and no empty file under a picture's name;
// and one where another run holds the name reserved (its lock refused
// by strace for this run, EAGAIN): the picture is named as taken
// meanwhile.
TEST_F(LyingViews, TheCardOntoTargetsWithoutLinks) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
#ifdef RAW2BMP_CARD_EXECUTABLE
    if (converterIsWindows()) GTEST_SKIP() << "a FUSE view";
    const char* names[] = {"YRGB0001.RAW", "YRGB0002.RAW", "YRGB0003.RAW"};
    std::vector<Bytes> raws;
    for (const char* name : names) {
        raws.push_back(
            randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 40 + static_cast<unsigned>(raws.size())));
        fs::create_directories(dir / "card/DCIM/100KODAK");
        writeFile(dir / "card/DCIM/100KODAK" / name, raws.back());
    }
    for (const auto& [view, options] : {std::pair<std::string, std::string>{"nolink", "--link-fails ENOSYS"},
                                        {"stuck", "--link-fails EPERM --rename-fails"}}) {
        const std::string why = mountView(view, options);
        if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    }
    const auto card = [&](const std::vector<std::string>& args, const std::string& strace = "") {
        std::vector<std::string> all = {"-j", "1"};
        all.insert(all.end(), args.begin(), args.end());
        std::string program = RAW2BMP_CARD_EXECUTABLE;
        if (!strace.empty()) {
            all.insert(all.begin(), {"-f", "-o", "/dev/null", "-P", strace, "-e", "inject=flock:error=EAGAIN", "-E",
                                     "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", program});
            program = "/usr/bin/strace";
        }
        return runProgram(program, all, dir.path, {.secondsAllowed = 120});
    };
    const auto files = [&](const fs::path& root) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (!entry.is_directory()) found.push_back(entry.path().lexically_relative(root).string());
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> bmps;
    for (const char* name : names) bmps.push_back("DCIM/100KODAK/" + std::string(name, 8) + ".bmp");

    const ProcessResult placed = card({"card", "nolink/a"});
    EXPECT_EQ(placed.exitCode, 0) << placed.out << placed.err;
    EXPECT_NE(placed.out.find("3 converted, 0 already there, 0 failed"), std::string::npos) << placed.out;
    EXPECT_EQ(files(dir / "s/a"), bmps);
    for (std::size_t i = 0; i < raws.size(); ++i)
        EXPECT_TRUE(readFile(dir / "s/a" / bmps[i]) == referenceBmp(kSmallMode, raws[i], false)) << bmps[i];

    const ProcessResult stuck = card({"card", "stuck/b"});
    EXPECT_EQ(stuck.exitCode, 1) << stuck.out << stuck.err;
    EXPECT_NE(stuck.out.find("0 converted, 0 already there, 3 failed"), std::string::npos) << stuck.out;
    EXPECT_NE(stuck.out.find("cannot be written: Operation not permitted"), std::string::npos) << stuck.out;
    EXPECT_EQ(files(dir / "s/b"), std::vector<std::string>{});

    if (!straceMissing().empty()) return;
    const ProcessResult taken = card({"card", "nolink/c"}, (dir / "nolink/c" / bmps[0]).string());
    EXPECT_EQ(taken.exitCode, 1) << taken.out << taken.err;
    EXPECT_NE(taken.out.find("2 converted, 0 already there, 1 failed"), std::string::npos) << taken.out;
    EXPECT_NE(taken.out.find("a file of this name appeared meanwhile (kept)"), std::string::npos) << taken.out;
#else
    GTEST_SKIP() << "raw2bmp-card is not built";
#endif
}

// raw2bmp-card on a terminal, reading a card through a slow reader (the
// view serving 4 MB/s in all, one read after another, well below what a
// conversion takes even under a sanitizer on a loaded machine): the
// time left is shown only from 3 seconds and 5 % of the bytes on, and then
// comes within a quarter of the real time left, give or take the half
// second of its whole seconds (judged where at least 3 seconds were left).
TEST_F(LyingViews, TheCardsTimeLeftIsShownOnceItMeansSomething) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
#ifdef RAW2BMP_CARD_EXECUTABLE
    if (converterIsWindows()) GTEST_SKIP() << "a FUSE view";
    fs::create_directories(dir / "s/card/DCIM/100KODAK");
    const Bytes raw = randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 50);
    constexpr int kFiles = 40;  // 47 MB: about 12 s
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "YRGB%04d.RAW", i + 1);
        writeFile(dir / "s/card/DCIM/100KODAK" / name, raw);
    }
    const std::string why = mountView("slow", "--read-rate 4000000");
    if (!why.empty()) GTEST_SKIP() << "cannot mount the view: " << why;
    // The pictures go to a tmpfs of the test's own where it may mount one:
    // on a disk that other programs keep busy, the kernel holds back a
    // writer for seconds at a time (dirty-page throttling), and the time
    // left is then no longer the card's, which is what is judged here.
    runShell("mkdir out && mount -t tmpfs -o size=128m raw2bmp-out out 2>&1", dir.path);
    const ProcessResult r = runProgram(fusePython(),
                                       {(fs::path(RAW2BMP_SOURCE_DIR) / "tests/support/timed_terminal.py").string(),
                                        RAW2BMP_CARD_EXECUTABLE, "-j", "1", "slow/card", "out"},
                                       dir.path, {.secondsAllowed = 120});
    struct Line {
        double at;
        std::string text;
    };
    std::vector<Line> lines;
    double end = -1;
    for (std::size_t at = 0, next; at < r.out.size(); at = next + 1) {
        next = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, next - at);
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        lines.push_back({std::atof(line.c_str()), line.substr(tab + 1)});
        if (lines.back().text.find(" converted, ") != std::string::npos) end = lines.back().at;
    }
    ASSERT_GT(end, 0) << r.out;
    EXPECT_NE(r.out.find(std::to_string(kFiles) + " converted, 0 already there, 0 failed"), std::string::npos) << r.out;
    int judged = 0;
    for (const Line& line : lines) {
        const std::size_t left = line.text.find(" left");
        if (left == std::string::npos) continue;
        EXPECT_GE(line.at, 3.0) << "shown before 3 s: " << line.text;
        const std::size_t comma = line.text.rfind(", ", left);
        const std::string clock = line.text.substr(comma + 2, left - comma - 2);
        const double shown = 60 * std::atof(clock.c_str()) + std::atof(clock.c_str() + clock.find(':') + 1);
        const double real = end - line.at;
        if (real < 3) continue;
        ++judged;
        EXPECT_NEAR(shown, real, real / 4 + 0.5) << line.text << " at " << line.at << " s, the end at " << end << " s";
    }
    EXPECT_GE(judged, 3) << r.out;
#else
    GTEST_SKIP() << "raw2bmp-card is not built";
#endif
}

}  // namespace
