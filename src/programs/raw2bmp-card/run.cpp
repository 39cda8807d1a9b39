// The whole run: the card or the files named, the target, the checks before
// anything is written, the conversions on all cores, the summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

namespace {

// What runs killed outright left beside the pictures this run makes, in
// every target folder that exists: each folder listed once.
std::size_t removeStaleFiles(const Walk& walk, std::int64_t startedAt) {
    std::map<fs::path, std::vector<std::string>> byFolder;
    for (const Entry& entry : walk.raws)
        if (entry.mode != nullptr) byFolder[entry.picture.parent_path()].push_back(utf8Of(entry.picture.filename()));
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
    pictures::Settings settings;
    settings.format = options.format;
    settings.quality = options.quality;
    settings.interpolate = options.interpolate;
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
    placeBelow(walk, cardFolder, target, files, options.format);
    const std::string targetName = utf8Of(target);
    // What starts this run again, once it ended early.
    std::string again = program;
    if (options.format != pictures::Format::Bmp) again.append(" -f ").append(pictures::formatName(options.format));
    if (options.format == pictures::Format::Jpeg && options.quality != pictures::kDefaultQuality)
        again.append(" -q ").append(std::to_string(options.quality));
    if (options.interpolate) again += " -i";
    if (files && names.size() > 3)
        again += " with the same files";
    else
        for (const std::string& name : targetGiven.empty() ? names : std::vector<std::string>{names[0], targetGiven})
            again.append(" ").append(typed(name));

    // Every folder a picture goes into, judged before anything is written:
    // TARGET may reach the card by a way its own path does not show.
    {
        std::vector<fs::path> into;
        for (const Entry& entry : walk.raws)
            if (entry.mode != nullptr) into.push_back(entry.picture.parent_path());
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
    // The space the pictures still to be made take: a BMP's exactly, the
    // others' bound (pictures::sizeBound; a photo's JPEG takes a twentieth
    // of it).
    const bool bounded = options.format != pictures::Format::Bmp;
    std::size_t toConvert = 0;
    std::int64_t needed = 0;
    for (const Entry& entry : walk.raws) {
        if (entry.mode == nullptr || fs::exists(fs::symlink_status(entry.picture, error))) continue;
        ++toConvert;
        needed += pictures::sizeBound(options.format, *entry.mode);
    }
    const std::int64_t room = spaceFor(target);
    if (options.dryRun) {
        std::size_t there = 0, wrong = 0;
        for (const Entry& entry : walk.raws) {
            if (entry.mode == nullptr) {
                std::printf("not recognised: %s: %s\n", entry.relative.c_str(), wrongSizeReason(entry.size).c_str());
                ++wrong;
            } else if (fs::exists(fs::symlink_status(entry.picture, error))) {
                std::printf("exists: %s\n", utf8Of(entry.picture).c_str());
                ++there;
            } else {
                std::printf("convert: %s -> %s\n", entry.relative.c_str(), utf8Of(entry.picture).c_str());
            }
        }
        for (const std::string& name : walk.ignored) std::printf("not a RAW file: %s\n", name.c_str());
        for (const std::string& name : walk.unreadable) std::printf("cannot be read: %s\n", name.c_str());
        std::printf("%zu to convert (%s%s), %zu already named in %s, %zu not recognised, %zu other files", toConvert,
                    bounded ? "at most " : "", megabytes(needed).c_str(), there, targetName.c_str(), wrong,
                    walk.ignored.size());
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
        std::fprintf(stderr, "%s: %s has %s free, the pictures need %s%s: converting as many as fit\n", program.c_str(),
                     targetName.c_str(), megabytes(room).c_str(), bounded ? "up to " : "", megabytes(needed).c_str());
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
    // made taking its size's bound and 64 KiB for the file system's own blocks; one
    // that no longer fits is not started, while smaller ones after it may
    // be.  Otherwise every conversion at once would start, fill the disk
    // together, and each remove its part.
    constexpr std::int64_t kBlocksPerFile = std::int64_t{1} << 16;
    std::vector<char> fits(total, 1);
    if (room >= 0 && room < needed) {
        std::int64_t left = room;
        for (std::size_t i = 0; i < total; ++i) {
            const Entry& entry = walk.raws[i];
            if (entry.mode == nullptr || fs::exists(fs::symlink_status(entry.picture, error))) continue;
            const std::int64_t share = pictures::sizeBound(options.format, *entry.mode) + kBlocksPerFile;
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
                results[index] = convertEntry(entry, settings, work.data(), &watch.stop, &progress.bytes, &counted);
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

}  // namespace card
