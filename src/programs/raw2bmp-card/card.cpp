#include "programs/raw2bmp-card/card.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "files/file_io.h"

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#include <shlobj.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;

namespace card {

namespace {

std::string systemMessage(int error) {
    std::string text = std::error_code(error, std::generic_category()).message();
    return text.empty() ? std::string("error ") + std::to_string(error) : text;
}

bool diskFull(int error) {
#if defined(EDQUOT)
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

// "18,215,864"
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? std::string("-").append(out) : out;
}

std::string modeText(const raw2bmp_mode& mode) {
    std::string text = grouped(mode.raw_bytes).append(" bytes");
    text.append(" (").append(mode.camera).append(" ");
    text.append(std::to_string(mode.width)).append(" x ").append(std::to_string(mode.height)).append(")");
    return text;
}

struct Reader {
    std::FILE* file = nullptr;
    std::int64_t left = -1;  // bytes still given out; -1: all of the file
    int error = 0;
    const std::atomic<bool>* stop = nullptr;    // set: the run is being stopped
    std::atomic<std::int64_t>* read = nullptr;  // the run's bytes read, or null
    std::int64_t counted = 0;                   // added to read so far
};

std::int64_t readPiece(void* context, void* buffer, std::size_t count) {
    Reader& reader = *static_cast<Reader*>(context);
    if (reader.stop != nullptr && reader.stop->load(std::memory_order_relaxed)) {
        reader.error = EINTR;
        return -1;
    }
    if (reader.left >= 0 && static_cast<std::int64_t>(count) > reader.left)
        count = static_cast<std::size_t>(reader.left);
    if (count == 0) return 0;
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, count, reader.file);
    if (got == 0 && std::ferror(reader.file)) {
        reader.error = errno != 0 ? errno : EIO;
        return -1;
    }
    if (reader.left >= 0) reader.left -= static_cast<std::int64_t>(got);
    if (reader.read != nullptr) {
        *reader.read += static_cast<std::int64_t>(got);
        reader.counted += static_cast<std::int64_t>(got);
    }
    return static_cast<std::int64_t>(got);
}

struct Writer {
    std::FILE* file = nullptr;
    int error = 0;
    const std::atomic<bool>* stop = nullptr;
};

int writePiece(void* context, const void* bytes, std::size_t count) {
    Writer& writer = *static_cast<Writer*>(context);
    if (writer.stop != nullptr && writer.stop->load(std::memory_order_relaxed)) {
        writer.error = EINTR;
        return 1;
    }
    errno = 0;
    if (std::fwrite(bytes, 1, count, writer.file) != count) {
        writer.error = errno != 0 ? errno : EIO;
        return 1;
    }
    return 0;
}

// A sink that compares what the library writes with a file's next bytes,
// and stops the conversion at the first difference (or a read that fails:
// a picture that cannot be read whole is not known to be done).
struct Comparer {
    std::FILE* file = nullptr;
    std::vector<unsigned char>* piece = nullptr;
    bool differs = false;
};

int comparePiece(void* context, const void* bytes, std::size_t count) {
    Comparer& comparer = *static_cast<Comparer*>(context);
    comparer.piece->resize(count);
    if (std::fread(comparer.piece->data(), 1, count, comparer.file) != count ||
        std::memcmp(comparer.piece->data(), bytes, count) != 0) {
        comparer.differs = true;
        return 1;
    }
    return 0;
}

bool identityOf(const fs::path& path, FileIdentity& identity) { return identityOfName(utf8Of(path).c_str(), identity); }

// Why a picture was not written where the facts put the RAW itself, or
// what it is read from, at stake.
const char* refusalReason(Verdict refusal) {
    switch (refusal) {
        case Verdict::IsInput:
            return "its picture would be written onto the storage this RAW is read from (not written)";
        case Verdict::SameBytes:
        case Verdict::MayBeInput:
            return "its picture's name shows this RAW's bytes (not written)";
        case Verdict::InUse:
            return "its picture's name is in use by another program (not written)";
        default:
            return "its picture cannot be created";
    }
}

// Windows: "E:" is the current folder of drive E: (its root, unless this
// console has been in another of its folders), which the system names in
// full; the file system library alone takes it for a name to look up.
// Elsewhere the name stays as it was typed.
fs::path fullName(const fs::path& name) {
#if defined(_WIN32)
    std::error_code error;
    fs::path full = fs::absolute(name, error);
    return error ? name : full;
#else
    return name;
#endif
}

bool onTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

std::string clockText(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

void printUsage(std::FILE* to) {
    std::fputs(
        "Usage: raw2bmp-card [-i] [-j N] [-n] CARD [TARGET]\n"
        "       raw2bmp-card [-i] [-j N] [-n] FILE.RAW...\n"
        "Converts every Kodak C633/C330 RAW file below the folder CARD into a BMP\n"
        "picture below TARGET, in the same folders, keeping each RAW's date.\n"
        "Without TARGET (and for RAW files named alone): a folder card-YYYY-MM-DD in\n"
        "your Pictures folder, the same one again for the same card.\n"
        "  -i       interpolate the chroma\n"
        "  -j N     N conversions at once (default: one per processor)\n"
        "  -n       list what would be converted, write nothing\n"
        "  -h, --help  this help;  --version  the version;  --  ends the options\n"
        "Status: 0 all converted or already there, 1 some failed, 2 could not start.\n",
        to);
}

Parsed parseArguments(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    std::vector<std::string> names;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
            names.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "-h" || argument == "--help") {
            return Parsed::Help;
        } else if (argument == "--version") {
            return Parsed::Version;
        } else if (argument == "-i") {
            options.interpolate = true;
        } else if (argument == "-n") {
            options.dryRun = true;
        } else if (argument.rfind("-j", 0) == 0) {
            std::string count = argument.substr(2);
            if (count.empty()) {
                if (i + 1 == arguments.size()) {
                    error = "-j needs a number";
                    return Parsed::Bad;
                }
                count = arguments[++i];
            }
            const bool digits = !count.empty() && count.size() <= 4 &&
                                std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned value = digits ? static_cast<unsigned>(std::stoul(count)) : 0;
            if (value == 0) {
                error = std::string("-j takes a number from 1 to 9999, not ").append(count);
                return Parsed::Bad;
            }
            options.jobs = value;
        } else {
            error = std::string("unknown option ").append(argument);
            return Parsed::Bad;
        }
    }
    if (names.empty()) {
        error = "no CARD folder given";
        return Parsed::Bad;
    }
    options.card = names[0];
    options.target = names.size() == 2 ? names[1] : std::string();
    options.names = names;
    return Parsed::Run;
}

bool isRawName(const fs::path& name) {
    const std::string extension = utf8Of(name.extension());
    if (extension.size() != 4) return false;
    std::string lower = extension;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == ".raw";
}

namespace {

// One folder's files, then its folders in turn.  What is listed before a
// failure is kept; the failure names the folder.
void walkFolder(const fs::path& cardFolder, const fs::path& folder, const fs::path& target, Walk& walk) {
    std::error_code error;
    walk.folders.push_back(folder);
    fs::directory_iterator it(folder, error);
    std::vector<fs::path> folders;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        const fs::file_status own = it->symlink_status(kindError);
        const fs::file_status status = it->status(kindError);
        if (fs::is_directory(own)) folders.push_back(it->path());
        if (fs::is_directory(status)) continue;
        const fs::path relative = it->path().lexically_relative(cardFolder);
        // As the system writes paths: '\\' between folders on Windows.
#if defined(_WIN32)
        std::string name = utf8Of(relative);
#else
        std::string name = utf8Of(relative.generic_u8string());
#endif
        // macOS leaves a "._NAME" file of its own (AppleDouble: NAME's
        // attributes, about 4 KB) beside every file on a card it has seen.
        if (utf8Of(it->path().filename()).rfind("._", 0) == 0) {
            ++walk.appleDouble;
            continue;
        }
        if (!fs::is_regular_file(status) || !isRawName(it->path())) {
            walk.ignored.push_back(name);
            continue;
        }
        Entry entry;
        entry.raw = it->path();
        entry.bmp = target / relative;
        entry.bmp.replace_extension(".bmp");
        entry.relative = name;
        std::error_code sizeError;
        const std::uintmax_t size = it->file_size(sizeError);
        entry.size = sizeError ? -1 : static_cast<std::int64_t>(size);
        entry.mode = entry.size > 0 ? raw2bmp_detect(entry.size) : nullptr;
        walk.raws.push_back(std::move(entry));
    }
    if (error) {
        if (folder == cardFolder)
            walk.cardUnreadable = error.message();
        else
            walk.unreadable.push_back(utf8Of(folder).append(": ").append(error.message()));
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& below : folders) walkFolder(cardFolder, below, target, walk);
}

}  // namespace

Walk walkCard(const fs::path& cardFolder, const fs::path& target) {
    Walk walk;
    walkFolder(cardFolder, cardFolder, target, walk);
    std::sort(walk.raws.begin(), walk.raws.end(),
              [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
    std::sort(walk.ignored.begin(), walk.ignored.end());
    std::sort(walk.unreadable.begin(), walk.unreadable.end());
    return walk;
}

std::string wrongSizeReason(std::int64_t size) {
    const raw2bmp_mode* below = nullptr;
    const raw2bmp_mode* above = nullptr;
    for (std::size_t i = 0; const raw2bmp_mode* mode = raw2bmp_mode_at(i); ++i) {
        if (mode->raw_bytes < size && (below == nullptr || mode->raw_bytes > below->raw_bytes)) below = mode;
        if (mode->raw_bytes > size && (above == nullptr || mode->raw_bytes < above->raw_bytes)) above = mode;
    }
    std::string text = grouped(size);
    text.append(" bytes, a size no camera mode has; nearest: ");
    if (below != nullptr) text.append(modeText(*below));
    if (below != nullptr && above != nullptr) text.append(" and ");
    if (above != nullptr) text.append(modeText(*above));
    return text;
}

bool targetInsideCard(const fs::path& cardFolder, const fs::path& target) {
    FileIdentity cardIdentity;
    if (!identityOf(cardFolder, cardIdentity)) return false;
    std::error_code error;
    fs::path at = fs::weakly_canonical(fs::absolute(target, error), error);
    if (error) at = fs::absolute(target, error).lexically_normal();
    for (;;) {
        FileIdentity identity;
        if (identityOf(at, identity) && identity == cardIdentity) return true;
        const fs::path parent = at.parent_path();
        if (parent == at || parent.empty()) return false;
        at = parent;
    }
}

namespace {

// An empty file of a name no other run picks, made in folder; false when
// none can be made there (then nothing can be written there either).
bool makeProbe(const fs::path& folder, fs::path& probe) {
    static std::atomic<unsigned> count{0};
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    for (int tries = 0; tries < 10; ++tries) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char name[96];
        std::snprintf(name, sizeof name, ".raw2bmp-card-probe-%lu-%u-%llx", process, count++,
                      static_cast<unsigned long long>(now));
        probe = folder / name;
#if defined(_WIN32)
        const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
#else
        const int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file >= 0) {
            close(file);
            return true;
        }
        if (errno != EEXIST) return false;
#endif
    }
    return false;
}

}  // namespace

bool writesOntoCard(const fs::path& folder, const Walk& walk, bool probe) {
    std::vector<FileIdentity> cardFolders;
    for (const fs::path& cardFolder : walk.folders) {
        FileIdentity identity;
        if (identityOf(cardFolder, identity)) cardFolders.push_back(identity);
    }
    std::error_code error;
    fs::path existing = fs::absolute(folder, error).lexically_normal();
    while (!fs::is_directory(existing, error)) {
        const fs::path parent = existing.parent_path();
        if (parent == existing || parent.empty()) return false;
        existing = parent;
    }
    // Its real place, links followed, and every folder above that.
    fs::path at = fs::canonical(existing, error);
    if (error) at = existing;
    for (;;) {
        FileIdentity identity;
        if (identityOf(at, identity) &&
            std::find(cardFolders.begin(), cardFolders.end(), identity) != cardFolders.end())
            return true;
        const fs::path parent = at.parent_path();
        if (parent == at || parent.empty()) break;
        at = parent;
    }
    if (!probe) return false;
    fs::path made;
    if (!makeProbe(existing, made)) return false;
    bool seen = false;
    // Looked up by name in each folder, not listed: a listing a view keeps
    // from before the probe cannot hide it.
    for (const fs::path& cardFolder : walk.folders) {
        if (fs::exists(fs::symlink_status(cardFolder / made.filename(), error))) {
            seen = true;
            break;
        }
    }
    fs::remove(made, error);
    return seen;
}

bool alreadyConverted(const Entry& entry, std::FILE* raw, std::uint32_t flags, void* work, std::string& reason) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry.bmp, error);
    if (!fs::is_regular_file(status)) {
        reason = "a file of this name is there and is not a picture (kept)";
        return false;
    }
    const std::uintmax_t size = fs::file_size(entry.bmp, error);
    if (error || static_cast<std::int64_t>(size) != entry.mode->bmp_bytes) {
        reason = std::string("a file of this name is there, ").append(grouped(static_cast<std::int64_t>(size)));
        reason.append(" bytes, not this picture's ").append(grouped(entry.mode->bmp_bytes)).append(" (kept)");
        return false;
    }
    const fs::file_time_type bmpTime = fs::last_write_time(entry.bmp, error);
    std::error_code rawError;
    const fs::file_time_type rawTime = fs::last_write_time(entry.raw, rawError);
    if (error || rawError || (bmpTime > rawTime ? bmpTime - rawTime : rawTime - bmpTime) > std::chrono::seconds(2)) {
        reason = "a picture of this name is there with another date than its RAW's (kept)";
        return false;
    }
    // All of it: the conversion of the RAW compared, piece by piece as the
    // library writes it, with the file (a read of both files, nothing
    // written; a picture damaged anywhere, or made with the other setting,
    // is not done).
    InputRefusal refusal;
    std::FILE* bmp = openInput(utf8Of(entry.bmp).c_str(), refusal);
    if (bmp == nullptr) {
        reason = "a picture of this name is there and cannot be read (kept)";
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeBmp(bmp, std::fclose);
    std::vector<unsigned char> piece;
    const auto sameAs = [&](std::uint32_t withFlags, raw2bmp_status& outcome, Reader& from) {
        Comparer comparer{bmp, &piece, false};
        if (seekTo(raw, 0, SEEK_SET) != 0 || seekTo(bmp, 0, SEEK_SET) != 0) {
            from.error = errno != 0 ? errno : EIO;
            outcome = RAW2BMP_READ_FAILED;
            return false;
        }
        outcome = raw2bmp_stream(work, raw2bmp_work_bytes(), entry.size, withFlags, readPiece, &from, comparePiece,
                                 &comparer);
        return outcome == RAW2BMP_OK && !comparer.differs;
    };
    Reader reader{raw, -1, 0};
    raw2bmp_status converted = RAW2BMP_OK;
    if (sameAs(flags, converted, reader)) return true;
    Reader again{raw, -1, 0};
    if (converted != RAW2BMP_READ_FAILED && sameAs(flags ^ RAW2BMP_INTERPOLATE, converted, again)) {
        reason = (flags & RAW2BMP_INTERPOLATE) != 0
                     ? "a picture of this name is there, made without -i (kept): run without -i to count it as done, "
                       "or convert into another TARGET"
                     : "a picture of this name is there, made with -i (kept): run with -i to count it as done, "
                       "or convert into another TARGET";
        return false;
    }
    if (converted == RAW2BMP_READ_FAILED) {
        const int failure = reader.error != 0 ? reader.error : again.error;
        reason = std::string("cannot be read: ").append(systemMessage(failure != 0 ? failure : EIO));
        return false;
    }
    reason = "a picture of this name is there, not this RAW's with these options (kept)";
    return false;
}

Result convertEntry(const Entry& entry, std::uint32_t flags, void* work, const std::atomic<bool>* stop,
                    std::atomic<std::int64_t>* read, std::int64_t* counted) {
    Result result;
    result.outcome = Outcome::Failed;
    InputRefusal refusal;
    errno = 0;
    std::FILE* raw = openInput(utf8Of(entry.raw).c_str(), refusal);
    if (raw == nullptr) {
        result.reason = std::string("cannot be read: ").append(systemMessage(errno != 0 ? errno : EIO));
        return result;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeRaw(raw, std::fclose);
    const std::int64_t size = fileSizeOf(raw);
    Entry now = entry;
    now.size = size;
    now.mode = raw2bmp_detect(size);
    if (now.mode == nullptr) {
        result.reason = wrongSizeReason(size);
        return result;
    }
    // An empty file under the name is no picture: a killed run's
    // reservation of the name (see placeNewFile), taken over when the
    // picture is put in place, or the name in use by another run now.
    std::error_code error;
    const fs::file_status there = fs::symlink_status(now.bmp, error);
    if (fs::exists(there) && !(fs::is_regular_file(there) && fs::file_size(now.bmp, error) == 0 && !error)) {
        if (alreadyConverted(now, raw, flags, work, result.reason)) result.outcome = Outcome::AlreadyThere;
        return result;
    }
    fs::create_directories(now.bmp.parent_path(), error);
    if (error) {
        result.outcome = diskFull(error.value()) ? Outcome::DiskFull : Outcome::Failed;
        result.reason = std::string("cannot make its folder: ").append(error.message());
        return result;
    }
    InputState start;
    inputStateOf(raw, start);
    NewFile file;
    int failure = 0;
    Verdict verdict = Verdict::Write;
    if (createNewFile(utf8Of(now.bmp).c_str(), raw, size, file, failure, verdict) == nullptr) {
        if (verdict != Verdict::Write) {
            result.reason = refusalReason(verdict);
            return result;
        }
        result.outcome = diskFull(failure) ? Outcome::DiskFull : Outcome::Failed;
        result.reason = std::string("cannot be created: ").append(systemMessage(failure));
        return result;
    }
    Reader reader{raw, -1, 0, stop, read};
    // How much of the run's progress this file's reads gave, whatever the
    // outcome: the caller adds the rest of its size.
    struct Counted {
        std::int64_t* to;
        const Reader& reader;
        ~Counted() {
            if (to != nullptr) *to = reader.counted;
        }
    } countedOnReturn{counted, reader};
    Writer writer{file.stream, 0, stop};
    const raw2bmp_status status =
        raw2bmp_stream(work, raw2bmp_work_bytes(), size, flags, readPiece, &reader, writePiece, &writer);
    if (status != RAW2BMP_OK) {
        discardNewFile(file);
        if (stop != nullptr && stop->load()) {
            result.outcome = Outcome::Stopped;
            result.reason = "stopped";
        } else if (status == RAW2BMP_READ_FAILED) {
            result.reason = std::string("cannot be read: ").append(systemMessage(reader.error));
        } else if (status == RAW2BMP_WRITE_FAILED) {
            result.outcome = diskFull(writer.error) ? Outcome::DiskFull : Outcome::Failed;
            result.reason = std::string("cannot be written: ").append(systemMessage(writer.error));
        } else {
            result.reason = raw2bmp_status_text(status);
        }
        return result;
    }
    InputState end;
    if (!inputStateOf(raw, end) || !unchanged(start, end)) {
        discardNewFile(file);
        result.reason = "changed while it was read";
        return result;
    }
    switch (placeNewFile(file, start.modified, failure)) {
        case Placing::Placed:
            result.outcome = Outcome::Converted;
            break;
        case Placing::NameTaken:
            // Another run at once into the same TARGET may have put this
            // very picture there meanwhile: that is done, not failed.
            if (seekTo(raw, 0, SEEK_SET) == 0 && alreadyConverted(now, raw, flags, work, result.reason))
                result.outcome = Outcome::AlreadyThere;
            else
                result.reason = "a file of this name appeared meanwhile (kept)";
            break;
        case Placing::Failed:
            result.outcome = diskFull(failure) ? Outcome::DiskFull : Outcome::Failed;
            result.reason = std::string("cannot be written: ").append(systemMessage(failure));
            break;
    }
    return result;
}

namespace {

struct Progress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::int64_t> bytes{0};
};

// "N of M files, R MB/s, M:SS left".  The rate and the time left come from
// the RAW bytes read so far against all there are to read, counted as the
// conversions read them; the time left only once there is enough to go by
// (3 seconds and 5 % of the bytes): at the start a rate says nothing.
void showProgress(std::FILE* to, const Progress& progress, std::size_t total, std::int64_t totalBytes,
                  std::chrono::steady_clock::time_point started) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::int64_t bytes = progress.bytes.load();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    std::string line = std::to_string(progress.done.load()).append(" of ").append(std::to_string(total));
    char text[64];
    std::snprintf(text, sizeof text, " files, %.1f MB/s", rate / 1e6);
    line.append(text);
    if (rate > 0 && seconds >= 3 && bytes * 20 >= totalBytes && bytes < totalBytes)
        line.append(", ").append(clockText(static_cast<double>(totalBytes - bytes) / rate)).append(" left");
    line.resize(std::max<std::size_t>(line.size(), 60), ' ');
    std::fprintf(to, "\r%s", line.c_str());
    std::fflush(to);
}

}  // namespace

namespace {

#if defined(_WIN32)
// Windows tells a console program of Ctrl-C, Ctrl-Break and a closed
// window on a thread of its own, through a handler that has no context:
// the run's watch is reached through this pointer while it runs.
std::atomic<StopWatch*> consoleWatch{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    StopWatch* watch = consoleWatch.load();
    if (watch == nullptr) return FALSE;
    {
        std::lock_guard<std::mutex> hold(watch->mutex);
        if (watch->finished) return FALSE;  // the run is over: end as Windows would
        if (watch->stoppedBy == 0) watch->stoppedBy = static_cast<int>(event) + 1;
        watch->stop.store(true);
    }
    watch->changed.notify_all();
    // The program ends once the conversions have stopped (a closed window
    // allows some seconds); until then this thread waits.
    for (;;) Sleep(INFINITE);
}
#else
// Takes the watched signals for the run (every other thread blocks them).
// One that comes after the run is over ends the program at once, as it
// would have without the watch.
void takeSignals(StopWatch* watch) {
    for (;;) {
        int number = 0;
        if (sigwait(&watch->watched, &number) != 0) continue;
        {
            std::lock_guard<std::mutex> hold(watch->mutex);
            if (!watch->finished) {
                if (watch->stoppedBy == 0) watch->stoppedBy = number;
                watch->stop.store(true);
                watch->changed.notify_all();
                continue;
            }
        }
        endBySignal(number);
    }
}
#endif

}  // namespace

void startStopWatch(StopWatch& watch) {
#if defined(_WIN32)
    consoleWatch.store(&watch);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    // Blocked before any conversion thread starts, so in every one of them;
    // a signal the caller ignores (nohup) stays ignored and is not taken.
    sigemptyset(&watch.watched);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) sigaddset(&watch.watched, number);
    }
    pthread_sigmask(SIG_BLOCK, &watch.watched, nullptr);
    // It stays in sigwait until the program ends.
    std::thread(takeSignals, &watch).detach();
#endif
}

int finishStopWatch(StopWatch& watch) {
    std::lock_guard<std::mutex> hold(watch.mutex);
    watch.finished = true;
    return watch.stoppedBy;
}

void endBySignal(int number) {
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(_WIN32)
    (void)number;
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
#else
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);  // pending while blocked: taken once it is let through
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);  // not reached: the signal ends the program
#endif
}

namespace {

// What runs killed outright left beside the pictures this run makes, in
// every target folder that exists: each folder listed once.
std::size_t removeStaleFiles(const Walk& walk, std::int64_t startedAt) {
    std::map<fs::path, std::vector<std::string>> byFolder;
    for (const Entry& entry : walk.raws)
        if (entry.mode != nullptr) byFolder[entry.bmp.parent_path()].push_back(utf8Of(entry.bmp.filename()));
    std::size_t removed = 0;
    for (const auto& [folder, names] : byFolder) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) continue;
        std::vector<const char*> texts;
        for (const std::string& name : names) texts.push_back(name.c_str());
        const std::string within = utf8Of(folder / "");
        removed += static_cast<std::size_t>(removeStaleNewFiles(within.c_str(), texts.data(), texts.size(), startedAt));
    }
    return removed;
}

}  // namespace

namespace {

// A name as a user would type it again in this system's shell: quoted
// where it holds anything but letters, digits and a few safe marks.
std::string typed(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("/\\:._-+,=@%", c) != nullptr;
    });
    if (plain) return name;
#if defined(_WIN32)
    return "\"" + name + "\"";
#else
    std::string quoted = "'";
    for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

// "435.2 MB"
std::string megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The space the file system of path (or of its nearest folder that
// exists) has for this user; -1 when unknown.
std::int64_t spaceFor(fs::path path) {
    std::error_code error;
    while (!path.empty() && !fs::exists(path, error)) {
        if (!path.has_relative_path()) break;
        path = path.parent_path();
    }
    const fs::space_info space = fs::space(path.empty() ? fs::path(".") : path, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) return -1;
    return static_cast<std::int64_t>(space.available);
}

// The RAW files given by name, as a walk of their own: each picture goes
// into target under its own name.
Walk walkFiles(const std::vector<std::string>& names) {
    Walk walk;
    for (const std::string& name : names) {
        Entry entry;
        entry.raw = fullName(pathOf(name));
        entry.relative = utf8Of(entry.raw.filename());
        std::error_code error;
        const std::uintmax_t size = fs::file_size(entry.raw, error);
        entry.size = error ? -1 : static_cast<std::int64_t>(size);
        entry.mode = entry.size > 0 ? raw2bmp_detect(entry.size) : nullptr;
        walk.raws.push_back(std::move(entry));
    }
    return walk;
}

// Each picture's name below target: its RAW's below the card, as a BMP
// (for files given by name, its own name).
void placeBelow(Walk& walk, const fs::path& cardFolder, const fs::path& target, bool files) {
    for (Entry& entry : walk.raws) {
        entry.bmp = target / (files ? entry.raw.filename() : entry.raw.lexically_relative(cardFolder));
        entry.bmp.replace_extension(".bmp");
    }
}

}  // namespace

int run(const Options& options) {
    const std::string program = "raw2bmp-card";
    const std::vector<std::string> names =
        options.names.empty() ? std::vector<std::string>{options.card} : options.names;
    // A card's folder (with a TARGET or not), or RAW files dropped onto the
    // program or named on its command line.
    const fs::path first = fullName(pathOf(names[0]));
    std::error_code error;
    const bool files = fs::is_regular_file(first, error);
    if (!files && !fs::is_directory(first, error)) {
        std::fprintf(stderr, "%s: %s is not a folder or a RAW file\n", program.c_str(), names[0].c_str());
        return 2;
    }
    if (!files && names.size() > 2) {
        std::fprintf(stderr, "%s: too many names: give CARD and TARGET, or RAW files\n", program.c_str());
        return 2;
    }
    for (const std::string& name : files ? names : std::vector<std::string>{}) {
        if (!fs::is_regular_file(fullName(pathOf(name)), error)) {
            std::fprintf(stderr, "%s: %s is not a RAW file: give a card's folder, or RAW files alone\n",
                         program.c_str(), name.c_str());
            return 2;
        }
    }
    const fs::path cardFolder = files ? first.parent_path() : first;
    // A card that cannot be listed at all gets nothing made for it.
    if (fs::directory_iterator probe(cardFolder, error); !files && error) {
        std::fprintf(stderr, "%s: %s cannot be read: %s\n", program.c_str(), names[0].c_str(), error.message().c_str());
        return 2;
    }
    const std::string targetGiven = !files && names.size() == 2 ? names[1] : std::string();
    const std::uint32_t flags = options.interpolate ? RAW2BMP_INTERPOLATE : 0u;
    fs::path target;
    if (!targetGiven.empty()) {
        target = fullName(pathOf(targetGiven));
        if (targetInsideCard(cardFolder, target)) {
            std::fprintf(stderr, "%s: %s is inside the card %s: nothing is written onto a card\n", program.c_str(),
                         targetGiven.c_str(), names[0].c_str());
            return 2;
        }
        if (fs::exists(target, error) && !fs::is_directory(target, error)) {
            std::fprintf(stderr, "%s: %s is not a folder\n", program.c_str(), targetGiven.c_str());
            return 2;
        }
    }

    Walk walk = files ? walkFiles(names) : walkCard(cardFolder, fs::path());
    if (!walk.cardUnreadable.empty()) {
        std::fprintf(stderr, "%s: %s cannot be read: %s\n", program.c_str(), names[0].c_str(),
                     walk.cardUnreadable.c_str());
        return 2;
    }
    std::string problem;
    bool resumed = false, madeTarget = false;
    if (target.empty()) {
        const fs::path pictures = picturesFolder(problem);
        if (pictures.empty()) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), problem.c_str());
            return 2;
        }
        if (targetInsideCard(cardFolder, pictures)) {
            std::fprintf(stderr, "%s: the Pictures folder %s is inside the card: give a TARGET\n", program.c_str(),
                         utf8Of(pictures).c_str());
            return 2;
        }
        if (options.dryRun) {
            target = pictures / "card-YYYY-MM-DD";
        } else {
            target = cardFolderIn(pictures, cardFolder, walk, resumed, problem);
            if (target.empty()) {
                std::fprintf(stderr, "%s: %s\n", program.c_str(), problem.c_str());
                return 2;
            }
            madeTarget = !resumed;
        }
    }
    placeBelow(walk, cardFolder, target, files);
    const std::string targetName = utf8Of(target);
    // What starts this run again, once it ended early.
    std::string again = program + (options.interpolate ? " -i" : "");
    if (files && names.size() > 3)
        again += " with the same files";
    else
        for (const std::string& name : targetGiven.empty() ? names : std::vector<std::string>{names[0], targetGiven})
            again += " " + typed(name);

    // Every folder a picture goes into, judged before anything is written:
    // TARGET may reach the card by a way its own path does not show.
    {
        std::vector<fs::path> into;
        for (const Entry& entry : walk.raws)
            if (entry.mode != nullptr) into.push_back(entry.bmp.parent_path());
        std::sort(into.begin(), into.end());
        into.erase(std::unique(into.begin(), into.end()), into.end());
        for (const fs::path& folder : into) {
            if (writesOntoCard(folder, walk, !options.dryRun)) {
                std::fprintf(stderr,
                             "%s: %s reaches into the card %s (through a link, a mount or a view of it): nothing is "
                             "written onto a card\n",
                             program.c_str(), utf8Of(folder).c_str(), names[0].c_str());
                if (madeTarget) fs::remove_all(target, error);  // the new dated folder and its record
                return 2;
            }
        }
    }
    // The space the pictures still to be made take.
    std::size_t toConvert = 0;
    std::int64_t needed = 0;
    for (const Entry& entry : walk.raws) {
        if (entry.mode == nullptr || fs::exists(fs::symlink_status(entry.bmp, error))) continue;
        ++toConvert;
        needed += entry.mode->bmp_bytes;
    }
    const std::int64_t room = spaceFor(target);
    if (options.dryRun) {
        std::size_t there = 0, wrong = 0;
        for (const Entry& entry : walk.raws) {
            if (entry.mode == nullptr) {
                std::printf("not recognised: %s: %s\n", entry.relative.c_str(), wrongSizeReason(entry.size).c_str());
                ++wrong;
            } else if (fs::exists(fs::symlink_status(entry.bmp, error))) {
                std::printf("exists: %s\n", utf8Of(entry.bmp).c_str());
                ++there;
            } else {
                std::printf("convert: %s -> %s\n", entry.relative.c_str(), utf8Of(entry.bmp).c_str());
            }
        }
        for (const std::string& name : walk.ignored) std::printf("not a RAW file: %s\n", name.c_str());
        for (const std::string& name : walk.unreadable) std::printf("cannot be read: %s\n", name.c_str());
        std::printf("%zu to convert (%s), %zu already named in %s, %zu not recognised, %zu other files", toConvert,
                    megabytes(needed).c_str(), there, targetName.c_str(), wrong, walk.ignored.size());
        if (walk.appleDouble > 0)
            std::printf(", %zu macOS \"._\" file%s", walk.appleDouble, walk.appleDouble == 1 ? "" : "s");
        std::printf("\n");
        if (room >= 0)
            std::printf("%s has %s free%s\n", targetName.c_str(), megabytes(room).c_str(),
                        room < needed ? ": not enough for them all" : "");
        return 0;
    }

    std::fprintf(stderr, "%s: %s -> %s%s\n", program.c_str(), names[0].c_str(), targetName.c_str(),
                 resumed ? " (this card's folder from an earlier run)" : "");
    if (room >= 0 && room < needed)
        std::fprintf(stderr, "%s: %s has %s free, the pictures need %s: converting as many as fit\n", program.c_str(),
                     targetName.c_str(), megabytes(room).c_str(), megabytes(needed).c_str());
    const std::size_t stale = removeStaleFiles(walk, static_cast<std::int64_t>(std::time(nullptr)));
    const std::size_t total = walk.raws.size();
    std::vector<Result> results(total);
    std::int64_t totalBytes = 0;
    for (const Entry& entry : walk.raws) totalBytes += std::max<std::int64_t>(entry.size, 0);
    unsigned jobs = options.jobs != 0 ? options.jobs : processorsAvailable();
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(total, 1)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> full{false};
    // A target with less room than the pictures need: the room is shared
    // out before anything starts, in the card's order, each picture to be
    // made taking its BMP and 64 KiB for the file system's own blocks; one
    // that no longer fits is not started, while smaller ones after it may
    // be.  Otherwise every conversion at once would start, fill the disk
    // together, and each remove its part.
    constexpr std::int64_t kBlocksPerFile = std::int64_t{1} << 16;
    std::vector<char> fits(total, 1);
    if (room >= 0 && room < needed) {
        std::int64_t left = room;
        for (std::size_t i = 0; i < total; ++i) {
            const Entry& entry = walk.raws[i];
            if (entry.mode == nullptr || fs::exists(fs::symlink_status(entry.bmp, error))) continue;
            const std::int64_t share = entry.mode->bmp_bytes + kBlocksPerFile;
            fits[i] = share <= left;
            if (fits[i]) left -= share;
        }
    }
    std::atomic<bool> noRoom{false};
    // The signals that end a run are taken by a thread of their own: each
    // conversion stops at its next piece and removes its new file, and the
    // signal then ends the program as it would have.
    // The watch outlives the run: the signals' thread keeps it until the
    // program ends.
    StopWatch& watch = *new StopWatch;
    startStopWatch(watch);
    unsigned running = jobs;  // under watch.mutex
    Progress progress;
    auto worker = [&] {
        std::vector<unsigned char> work(raw2bmp_work_bytes());
        while (!full.load() && !watch.stop.load()) {
            const std::size_t index = next.fetch_add(1);
            if (index >= total) break;
            const Entry& entry = walk.raws[index];
            std::int64_t counted = 0;
            if (entry.mode == nullptr && entry.size >= 0) {
                results[index] = Result{Outcome::Failed, wrongSizeReason(entry.size)};
            } else if (fits[index] == 0) {
                results[index] = Result{Outcome::NotStarted, "not converted: no room left for it"};
                noRoom.store(true);
            } else {
                results[index] = convertEntry(entry, flags, work.data(), &watch.stop, &progress.bytes, &counted);
            }
            if (results[index].outcome == Outcome::DiskFull) full.store(true);
            progress.bytes += std::max<std::int64_t>(entry.size - counted, 0);
            ++progress.done;
        }
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (--running == 0) watch.changed.notify_all();
    };
    std::FILE* progressTo = onTerminal(stderr) ? stderr : onTerminal(stdout) ? stdout : nullptr;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i) threads.emplace_back(worker);
    {
        std::unique_lock<std::mutex> hold(watch.mutex);
        while (running > 0) {
            watch.changed.wait_for(hold, std::chrono::milliseconds(250));
            if (progressTo != nullptr && running > 0 && watch.stoppedBy == 0) {
                hold.unlock();
                showProgress(progressTo, progress, total, totalBytes, started);
                hold.lock();
            }
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (noRoom.load()) full.store(true);
    const bool stopped = watch.stop.load();
    if (progressTo != nullptr) {
        if (!stopped) showProgress(progressTo, progress, total, totalBytes, started);
        std::fputc('\n', progressTo);
        std::fflush(progressTo);
    }

    std::size_t converted = 0, there = 0, failed = 0, wrongSize = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const Outcome outcome = results[i].outcome;
        converted += outcome == Outcome::Converted;
        there += outcome == Outcome::AlreadyThere;
        failed += outcome == Outcome::Failed || outcome == Outcome::DiskFull;
        wrongSize += walk.raws[i].mode == nullptr;
    }
    failed += walk.unreadable.size();
    // Not converted: the RAW files a camera mode has that are neither in
    // place nor already there.
    const std::size_t notConverted = total - wrongSize - converted - there;
    const std::string goOn = "; the pictures are in " + targetName + "; to go on: " + again;
    if (stopped) {
        std::printf("stopped: %zu converted, %zu already there, %zu not converted%s\n", converted, there, notConverted,
                    goOn.c_str());
    } else if (full.load()) {
        std::printf("the disk of %s is full: %zu converted, %zu not converted; make room, then to go on: %s\n",
                    targetName.c_str(), converted, notConverted, again.c_str());
    } else {
        std::printf("%zu converted, %zu already there, %zu failed", converted, there, failed);
        if (walk.appleDouble > 0)
            std::printf("; %zu macOS \"._\" file%s ignored", walk.appleDouble, walk.appleDouble == 1 ? "" : "s");
        std::printf("\n");
    }
    for (std::size_t i = 0; i < total; ++i) {
        const Result& result = results[i];
        if (result.outcome == Outcome::Failed || (result.outcome == Outcome::DiskFull && !full.load()))
            std::printf("%s: %s\n", walk.raws[i].relative.c_str(), result.reason.c_str());
        else if (full.load() && result.outcome != Outcome::Converted && result.outcome != Outcome::AlreadyThere)
            std::printf("%s: not converted%s\n", walk.raws[i].relative.c_str(),
                        walk.raws[i].mode == nullptr ? (": " + wrongSizeReason(walk.raws[i].size)).c_str() : "");
    }
    for (const std::string& name : walk.unreadable) std::printf("folder cannot be read: %s\n", name.c_str());
    if (stale > 0)
        std::printf("%zu unfinished picture%s of a run that was killed removed\n", stale, stale == 1 ? "" : "s");
    std::fflush(stdout);
    // A signal that came while the summary was written still ends the run.
    const int stoppedBy = finishStopWatch(watch);
    if (stoppedBy != 0) endBySignal(stoppedBy);
    return failed > 0 || full.load() ? 1 : 0;
}

bool ownConsole() {
#if defined(_WIN32)
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
#else
    return false;
#endif
}

void printDropHelp(std::FILE* to) {
    std::fputs(
        "raw2bmp-card turns the RAW pictures of a Kodak C633 or C330 into BMP pictures.\n"
        "\n"
        "To convert a memory card: open This PC in File Explorer and drag the card's\n"
        "drive (or any folder of RAW files) onto raw2bmp-card.exe or its shortcut.\n"
        "To convert some pictures: select the .RAW files and drag them onto it.\n"
        "\n"
        "The pictures go into a folder card-YYYY-MM-DD in your Pictures folder;\n"
        "dragging the same card again goes on in that same folder.\n",
        to);
}

void printWhatToDo(std::FILE* to, int status) {
    if (status == 1)
        std::fputs(
            "\nSome pictures were not converted: the lines above say which, and why. Once that\n"
            "is put right, drag the card or the files onto raw2bmp-card again: the pictures\n"
            "already made are kept, and only the others are converted.\n",
            to);
    else if (status == 2)
        std::fputs(
            "\nNothing was converted: the line above says why. Drag a card's drive, a folder\n"
            "or .RAW files onto raw2bmp-card.exe.\n",
            to);
}

void waitIfOwnConsole() {
#if defined(_WIN32)
    if (ownConsole()) {
        std::fputs("Press a key to close this window.\n", stdout);
        std::fflush(stdout);
        _getch();
    }
#endif
}

}  // namespace card
