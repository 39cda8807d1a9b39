#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

namespace fs = std::filesystem;

TempDir::TempDir() {
    static int counter = 0;
    std::random_device rd;
    for (;;) {
        path = fs::temp_directory_path() / ("raw2bmp-test-" + std::to_string(getpid()) + "-" +
                                            std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
        if (fs::create_directory(path)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo permission changes a test made so that everything can go.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec))
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const fs::path& path, const std::string& text) { writeFile(path, Bytes(text.begin(), text.end())); }

// In pieces rather than byte by byte: libc++'s vector under AddressSanitizer
// marks its end in the shadow at every byte added, which made reading a
// picture cost a tenth of a second.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    char piece[1 << 16];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) bytes.insert(bytes.end(), piece, piece + in.gcount());
    return bytes;
}

Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen() >> 24);
    return bytes;
}

namespace {

ProcessResult runWith(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                      const RunOptions& options, bool ignoreFileSizeSignal) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Pipes, not files, carry the output: a file size limit must not touch them.
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    if (options.closedOutput) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (outPipe[0] >= 0) close(outPipe[0]);
        close(errPipe[0]);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
        if (options.unprivileged && geteuid() == 0) {
            constexpr gid_t nobodyGroup = 65534;
            constexpr uid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(nobodyGroup) != 0 || setuid(nobody) != 0) _exit(126);
        }
        if (options.fileSizeLimit >= 0) {
            const auto bytes = static_cast<rlim_t>(options.fileSizeLimit);
            rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ProcessResult result;
    // Read until the program has exited and its pipes are drained.  EOF is
    // not waited for: helpers a program leaves behind (Wine's services) may
    // hold the pipes open long after it has gone.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int status = 0;
    bool exited = pid <= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.secondsAllowed);
    bool signalled = options.signal == 0;
    for (;;) {
        if (!exited && !signalled && options.signalWhen && options.signalWhen()) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (!exited && !result.timedOut && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.timedOut = true;
        }
        const int ready = poll(fds, 2, exited ? 0 : signalled ? 20 : 2);
        bool readSomething = false;
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                readSomething = true;
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
        if (exited && !readSomething) break;
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (pid > 0 && (exited || waitpid(pid, &status, 0) == pid)) {
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                         const RunOptions& options) {
    return runWith(program, args, cwd, options, false);
}

ProcessResult runShell(const std::string& command, const fs::path& cwd) {
    return runProgram("/bin/sh", {"-c", command}, cwd);
}

std::string converterPath() {
    const char* named = std::getenv("RAW2BMP_EXECUTABLE");
    return named != nullptr && *named != '\0' ? named : RAW2BMP_EXECUTABLE;
}

bool converterIsWindows() {
    const char* crlf = std::getenv("RAW2BMP_CRLF");
    return crlf != nullptr && std::string(crlf) == "1";
}

std::string fromCrlf(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if ((text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) || text[i] == '\r')
            return "[line ends are not CR LF] " + text;
        plain += text[i];
    }
    return plain;
}

ProcessResult runConverter(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options) {
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    // Run as nobody, the program must be one nobody can reach: the build
    // may lie in a folder only root may enter, so it runs from a copy in a
    // folder of its own that everyone may enter.
    std::string program = converterPath();
    std::optional<TempDir> reachable;
    if (options.unprivileged && geteuid() == 0) {
        reachable.emplace();
        fs::permissions(reachable->path, fs::perms(0755));
        const fs::path copy = reachable->path / fs::path(program).filename();
        fs::copy_file(program, copy);
        program = copy.string();
    }
    ProcessResult result;
    if (runner != nullptr && *runner != '\0') {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        result = runWith(runner, all, cwd, options, converterIsWindows());
        // Now and then Wine itself fails to start a program under a file
        // size limit: status 1, nothing printed, nothing touched.  The
        // converter never ends so (every failure prints its line), so this
        // is Wine's failure, and the run is made again; a converter that
        // really ended so would do it again.
        if (converterIsWindows() && options.fileSizeLimit >= 0 && result.exitCode == 1 && result.out.empty() &&
            result.err.empty())
            result = runWith(runner, all, cwd, options, true);
    } else {
        result = runWith(program, args, cwd, options, false);
    }
    if (converterIsWindows()) {
        result.out = fromCrlf(result.out);
        result.err = fromCrlf(result.err);
    }
    return result;
}

std::string shellQuoted(const std::filesystem::path& path) {
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string converterCommand() {
    const char* runner = std::getenv("RAW2BMP_RUNNER");
    std::string command;
    if (runner != nullptr && *runner != '\0') command.append("'").append(runner).append("' ");
    return command.append("'").append(converterPath()).append("'");
}

std::string straceMissing() {
    if (converterIsWindows()) return "strace traces Linux programs";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) return "strace would trace the emulator, not the program";
    if (!fs::exists("/usr/bin/strace")) return "strace is not installed (Debian: strace)";
    return "";
}

std::string waitForInjectedStop(const fs::path& log) {
    return "for i in $(seq 3000); do grep -q 'stopped by SIGSTOP' " + shellQuoted(log) +
           " 2>/dev/null && break; sleep 0.01; done\nt=$(pgrep -P $pid)\n";
}

namespace {

// value = significand * 2^exponent, exactly (|significand| < 2^53).
struct BinaryFactor {
    std::int64_t significand;
    int exponent;
};

BinaryFactor decompose(double value) {
    int e = 0;
    const double fraction = std::frexp(value, &e);  // value = fraction * 2^e, 0.5 <= |fraction| < 1
    return {static_cast<std::int64_t>(std::ldexp(fraction, 53)), e - 53};
}

// floor(y + 0.5 + sum of factor[i] * x[i]), exactly, in 64-bit integers.  With s the finest exponent's place, every
// term is an integer number of 2^-s (the y term (2y + 1) 2^(s-1), each product significand * x * 2^(exponent + s)),
// each well inside 64 bits.  Their sum might not be, so each term is split into whole units and the remainder below
// them: floor(sum / 2^s) = the units' sum + floor(the remainders' sum / 2^s), and the remainders, each below 2^s, add
// up without overflow.
std::int64_t exactFloor(int y, const double* factors, const int* xs, int count) {
    BinaryFactor f[2];
    int s = 1;
    for (int i = 0; i < count; ++i) {
        f[i] = decompose(factors[i]);
        s = std::max(s, -f[i].exponent);
    }
    const std::int64_t unit = std::int64_t{1} << s, below = unit - 1;
    std::int64_t units = 0, remainders = 0;
    auto add = [&](std::int64_t term) {
        units += term >> s;  // arithmetic shift: floor
        remainders += term & below;
    };
    if (s > 54) std::abort();  // a factor finer than the terms' room allows
    add(static_cast<std::int64_t>(2 * y + 1) << (s - 1));
    for (int i = 0; i < count; ++i) {
        const int shift = f[i].exponent + s;
        if (shift > 63 - 53 - 9) std::abort();  // |x| < 2^8: the product fits
        add(f[i].significand * xs[i] * (std::int64_t{1} << shift));
    }
    return units + (remainders >> s);
}

constexpr double kBlue[] = {1.772}, kGreen[] = {-0.34414, -0.71414}, kRed[] = {1.402};

std::uint8_t clampedByte(std::int64_t value) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace

std::vector<const RowKernels*> availableVariants() {
    std::vector<const RowKernels*> variants(static_cast<std::size_t>(availableRowKernels(nullptr, 0)));
    availableRowKernels(variants.data(), static_cast<int>(variants.size()));
    return variants;
}

void exactBgr(int y, int cb, int cr, std::uint8_t* bgr) {
    const int c = cb - 128, d = cr - 128;
    const int bx[] = {c}, gx[] = {c, d}, rx[] = {d};
    bgr[0] = clampedByte(exactFloor(y, kBlue, bx, 1));
    bgr[1] = clampedByte(exactFloor(y, kGreen, gx, 2));
    bgr[2] = clampedByte(exactFloor(y, kRed, rx, 1));
}

const std::uint8_t* exactBgrTable() {
    static const Bytes table = [] {
        Bytes t((std::size_t{1} << 24) * 3);
        for (int y = 0; y < 256; ++y)
            for (int cb = 0; cb < 256; ++cb)
                for (int cr = 0; cr < 256; ++cr)
                    exactBgr(y, cb, cr, &t[((static_cast<std::size_t>(y) << 16) | (cb << 8) | cr) * 3]);
        return t;
    }();
    return table.data();
}

namespace {

int avg(int a, int b) { return (a + b + 1) / 2; }

// The exact offsets of every chroma pair, B, G, R, entry ((cb << 8) | cr)
// * 3: since Y is an integer, floor(Y + 0.5 + x) = Y + floor(0.5 + x), so a
// pixel is its luma plus these, clamped.  2^16 exact evaluations instead
// of 2^24, and a table small enough to stay in the cache.
const std::int16_t* exactOffsetTable() {
    static const std::vector<std::int16_t> table = [] {
        std::vector<std::int16_t> t((std::size_t{1} << 16) * 3);
        for (int cb = 0; cb < 256; ++cb)
            for (int cr = 0; cr < 256; ++cr) {
                const int c = cb - 128, d = cr - 128;
                const int bx[] = {c}, gx[] = {c, d}, rx[] = {d};
                std::int16_t* o = &t[static_cast<std::size_t>((cb << 8) | cr) * 3];
                o[0] = static_cast<std::int16_t>(exactFloor(0, kBlue, bx, 1));
                o[1] = static_cast<std::int16_t>(exactFloor(0, kGreen, gx, 2));
                o[2] = static_cast<std::int16_t>(exactFloor(0, kRed, rx, 1));
            }
        return t;
    }();
    return table.data();
}

void putPixel(Bytes& out, int y, int cb, int cr) {
    const std::int16_t* o = exactOffsetTable() + static_cast<std::size_t>((cb << 8) | cr) * 3;
    for (int channel = 0; channel < 3; ++channel) out.push_back(clampedByte(y + o[channel]));
}

void appendLittleEndian(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes referenceBmpBody(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    const int w = mode.width, h = mode.height;
    Bytes out;
    out.reserve(static_cast<std::size_t>(w) * h * 3 + 2);
    switch (mode.kind) {
        case ModeKind::Planar: {
            // Chroma of column j in block k, smoothed across columns when interpolating.
            auto chroma = [&](int k, int j, int which) {
                const std::uint8_t* line = &raw[static_cast<std::size_t>(k) * 3 * w + w];
                if (interpolate && j % 2 == 1 && j < w - 1) return avg(line[j - 1 + which], line[j + 1 + which]);
                return static_cast<int>(line[(j & ~1) + which]);
            };
            for (int i = 0; i < h; ++i) {
                const int k = i / 2;
                const std::uint8_t* luma = &raw[static_cast<std::size_t>(k) * 3 * w + (i % 2 ? 2 * w : 0)];
                for (int j = 0; j < w; ++j) {
                    int cb = chroma(k, j, 0), cr = chroma(k, j, 1);
                    if (interpolate && i % 2 == 1) {
                        const int next = k + 1 < h / 2 ? k + 1 : k;
                        cb = avg(cb, chroma(next, j, 0));
                        cr = avg(cr, chroma(next, j, 1));
                    }
                    putPixel(out, luma[j], cb, cr);
                }
            }
            break;
        }
        case ModeKind::Packed:
            for (int i = 0; i < h; ++i) {
                const std::uint8_t* row = &raw[static_cast<std::size_t>(i) * mode.rowStride];
                auto sample = [&](int j) { return static_cast<int>(row[2 * j + 1]); };  // Cb at even j, Cr at odd j
                for (int j = 0; j < w; ++j) {
                    int cb = sample(j & ~1), cr = sample(j | 1);
                    if (interpolate && j % 2 == 1 && j < w - 1) cb = avg(sample(j - 1), sample(j + 1));
                    if (interpolate && j % 2 == 0 && j >= 2 && j < w - 1) cr = avg(sample(j - 1), sample(j + 1));
                    putPixel(out, row[2 * j], cb, cr);
                }
            }
            break;
        default:
            ADD_FAILURE() << "the reference decoder knows no layout of kind " << static_cast<int>(mode.kind);
            return {};
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes referenceBmp(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    // Tests ask for the same picture many times (a table of faults over one
    // input): the last few are kept, so that each is computed once while a
    // test uses it, and a process running the whole suite stays small (a
    // large process forks slowly, which the tests of concurrent runs feel).
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t b : raw) hash = (hash ^ b) * 1099511628211ull;
    using Key = std::tuple<int, int, int, int, bool, std::size_t, std::uint64_t>;
    static std::deque<std::pair<Key, Bytes>> computed;
    constexpr std::size_t kKept = 6;
    const Key key{static_cast<int>(mode.kind), mode.width, mode.height, mode.rowStride, interpolate, raw.size(), hash};
    for (const auto& [known, bmp] : computed)
        if (known == key) return bmp;
    // BITMAPFILEHEADER + BITMAPINFOHEADER for a top-down 24-bit image.
    Bytes out = {'B', 'M'};
    const std::uint32_t pixels = static_cast<std::uint32_t>(mode.width) * mode.height * 3;
    appendLittleEndian(out, pixels + 56, 4);  // file size, trailer included
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 54, 4);
    appendLittleEndian(out, 40, 4);
    appendLittleEndian(out, static_cast<std::uint32_t>(mode.width), 4);
    appendLittleEndian(out, static_cast<std::uint32_t>(-mode.height), 4);
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, 24, 2);
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 7085, 4);
    appendLittleEndian(out, 7085, 4);
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 0, 4);
    const Bytes body = referenceBmpBody(mode, raw, interpolate);
    out.insert(out.end(), body.begin(), body.end());
    if (computed.size() == kKept) computed.pop_front();
    computed.emplace_back(key, out);
    return out;
}
