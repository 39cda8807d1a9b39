// The whole run: the card or the files named, the target, the checks before
// anything is written, the conversions (workers.cpp), the summary.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

namespace {

constexpr char kProgram[] = "raw2bmp-card";

// What the command line names, checked: a card's folder (with a TARGET or
// not), or RAW files dropped onto the program or named on its command line.
struct Named {
    std::vector<std::string> names;  // as typed
    bool files = false;              // RAW files, not a card's folder
    fs::path card;                   // the card's folder, or the first file's
    std::string targetGiven;         // as typed; empty: none
    fs::path target;                 // the target given, in full
};

// The folder the pictures go below.
struct Target {
    fs::path folder;
    bool resumed = false;  // this card's folder of an earlier run
    bool made = false;     // a new dated folder, made by this run
};

// The space the pictures still to be made take, and what the target has.
struct Space {
    std::size_t toConvert = 0;
    std::int64_t needed = 0;
    std::int64_t room = -1;  // -1: unknown
    bool bounded = false;    // needed is an upper bound (a compressed format's)
};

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

// Whether a picture is still to be made for entry: its RAW's size is a
// camera's and nothing is at its name yet.
bool toBeMade(const Entry& entry) {
    std::error_code error;
    return entry.mode != nullptr && !fs::exists(fs::symlink_status(entry.picture, error));
}

// The names given, judged before anything is read below them: what they
// are, how many, whether the card can be listed, and a TARGET given that
// is the card or inside it, or is not a folder.  False (the message
// printed): the run cannot start.
bool checkNames(const Options& options, Named& named) {
    named.names = options.names.empty() ? std::vector<std::string>{options.card} : options.names;
    const std::vector<std::string>& names = named.names;
    const fs::path first = fullName(pathOf(names[0]));
    std::error_code error;
    named.files = fs::is_regular_file(first, error);
    if (!named.files && !fs::is_directory(first, error)) {
        std::fprintf(stderr, "%s: %s is not a folder or a RAW file\n", kProgram, names[0].c_str());
        return false;
    }
    if (!named.files && names.size() > 2) {
        std::fprintf(stderr, "%s: too many names: give CARD and TARGET, or RAW files\n", kProgram);
        return false;
    }
    for (const std::string& name : named.files ? names : std::vector<std::string>{}) {
        if (!fs::is_regular_file(fullName(pathOf(name)), error)) {
            std::fprintf(stderr, "%s: %s is not a RAW file: give a card's folder, or RAW files alone\n", kProgram,
                         name.c_str());
            return false;
        }
    }
    named.card = named.files ? first.parent_path() : first;
    // A card that cannot be listed at all gets nothing made for it.
    if (fs::directory_iterator probe(named.card, error); !named.files && error) {
        std::fprintf(stderr, "%s: %s cannot be read: %s\n", kProgram, names[0].c_str(), error.message().c_str());
        return false;
    }
    named.targetGiven = !named.files && names.size() == 2 ? names[1] : std::string();
    if (named.targetGiven.empty()) return true;
    named.target = fullName(pathOf(named.targetGiven));
    if (targetInsideCard(named.card, named.target)) {
        std::fprintf(stderr, "%s: %s is inside the card %s: nothing is written onto a card\n", kProgram,
                     named.targetGiven.c_str(), names[0].c_str());
        return false;
    }
    if (fs::exists(named.target, error) && !fs::is_directory(named.target, error)) {
        std::fprintf(stderr, "%s: %s is not a folder\n", kProgram, named.targetGiven.c_str());
        return false;
    }
    return true;
}

// The TARGET given, or else this card's folder in the user's Pictures (a
// dry run only names it: nothing is made).  False (the message printed):
// there is none, or the Pictures folder is inside the card.
bool chooseTarget(const Options& options, const Named& named, const Walk& walk, Target& target) {
    if (!named.target.empty()) {
        target.folder = named.target;
        return true;
    }
    std::string problem;
    const fs::path pictures = picturesFolder(problem);
    if (pictures.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
        return false;
    }
    if (targetInsideCard(named.card, pictures)) {
        std::fprintf(stderr, "%s: the Pictures folder %s is inside the card: give a TARGET\n", kProgram,
                     utf8Of(pictures).c_str());
        return false;
    }
    if (options.dryRun) {
        target.folder = pictures / "card-YYYY-MM-DD";
        return true;
    }
    target.folder = cardFolderIn(pictures, named.card, walk, target.resumed, problem);
    if (target.folder.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
        return false;
    }
    target.made = !target.resumed;
    return true;
}

// What starts this run again, once it ended early.
std::string commandAgain(const Options& options, const Named& named) {
    std::string again = kProgram;
    if (options.format != pictures::Format::Bmp) again.append(" -f ").append(pictures::formatName(options.format));
    if (options.format == pictures::Format::Jpeg && options.quality != pictures::kDefaultQuality)
        again.append(" -q ").append(std::to_string(options.quality));
    if (options.interpolate) again += " -i";
    if (named.files && named.names.size() > 3) return again + " with the same files";
    for (const std::string& name :
         named.targetGiven.empty() ? named.names : std::vector<std::string>{named.names[0], named.targetGiven})
        again.append(" ").append(typed(name));
    return again;
}

// Every folder a picture goes into, judged before anything is written:
// TARGET may reach the card by a way its own path does not show.  True
// (the message printed, a dated folder this run made removed again): one
// of them does.
bool reachesCard(const Options& options, const Named& named, const Walk& walk, const Target& target) {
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
                         kProgram, utf8Of(folder).c_str(), named.names[0].c_str());
            std::error_code error;
            if (target.made) fs::remove_all(target.folder, error);  // the new dated folder and its record
            return true;
        }
    }
    return false;
}

// The space the pictures still to be made take: a BMP's exactly, the
// others' bound (pictures::sizeBound; a photo's JPEG takes a twentieth of
// it).
Space spaceNeeded(const Walk& walk, const fs::path& target, pictures::Format format) {
    Space space;
    space.bounded = format != pictures::Format::Bmp;
    for (const Entry& entry : walk.raws) {
        if (!toBeMade(entry)) continue;
        ++space.toConvert;
        space.needed += pictures::sizeBound(format, *entry.mode);
    }
    space.room = spaceFor(target);
    return space;
}

// -n: what a run would do with each file, and whether the room is enough.
void printDryRun(const Walk& walk, const Space& space, const std::string& targetName) {
    std::size_t there = 0, wrong = 0;
    for (const Entry& entry : walk.raws) {
        if (entry.mode == nullptr) {
            std::printf("not recognised: %s: %s\n", entry.relative.c_str(), wrongSizeReason(entry.size).c_str());
            ++wrong;
        } else if (!toBeMade(entry)) {
            std::printf("exists: %s\n", utf8Of(entry.picture).c_str());
            ++there;
        } else {
            std::printf("convert: %s -> %s\n", entry.relative.c_str(), utf8Of(entry.picture).c_str());
        }
    }
    for (const std::string& name : walk.ignored) std::printf("not a RAW file: %s\n", name.c_str());
    for (const std::string& name : walk.unreadable) std::printf("cannot be read: %s\n", name.c_str());
    std::printf("%zu to convert (%s%s), %zu already named in %s, %zu not recognised, %zu other files", space.toConvert,
                space.bounded ? "at most " : "", megabytes(space.needed).c_str(), there, targetName.c_str(), wrong,
                walk.ignored.size());
    if (walk.appleDouble > 0)
        std::printf(", %zu macOS \"._\" file%s", walk.appleDouble, walk.appleDouble == 1 ? "" : "s");
    std::printf("\n");
    if (space.room >= 0)
        std::printf("%s has %s free%s\n", targetName.c_str(), megabytes(space.room).c_str(),
                    space.room < space.needed ? ": not enough for them all" : "");
}

// A target with less room than the pictures need: the room is shared out
// before anything starts, in the card's order, each picture to be made
// taking its size's bound and 64 KiB for the file system's own blocks; one that no
// longer fits is not started, while smaller ones after it may be.
// Otherwise every conversion at once would start, fill the disk together,
// and each remove its part.  Whether each of walk.raws may start.
std::vector<char> roomShares(const Walk& walk, const Space& space, pictures::Format format) {
    constexpr std::int64_t kBlocksPerFile = std::int64_t{1} << 16;
    std::vector<char> fits(walk.raws.size(), 1);
    if (space.room < 0 || space.room >= space.needed) return fits;
    std::int64_t left = space.room;
    for (std::size_t i = 0; i < walk.raws.size(); ++i) {
        const Entry& entry = walk.raws[i];
        if (!toBeMade(entry)) continue;
        const std::int64_t share = pictures::sizeBound(format, *entry.mode) + kBlocksPerFile;
        fits[i] = share <= left;
        if (fits[i]) left -= share;
    }
    return fits;
}

// The summary on stdout: the counts, the files that failed (or, the disk
// full, were not converted) with their reasons, the folders that could not
// be read and the stale pictures removed.  The status: 1 when any failed
// or the disk is full.
int printSummary(const Walk& walk, const Conversions& done, const std::string& targetName, const std::string& again,
                 std::size_t stale) {
    const std::size_t total = walk.raws.size();
    std::size_t converted = 0, there = 0, failed = 0, wrongSize = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const Outcome outcome = done.results[i].outcome;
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
    if (done.stopped) {
        std::printf("stopped: %zu converted, %zu already there, %zu not converted%s\n", converted, there, notConverted,
                    goOn.c_str());
    } else if (done.full) {
        std::printf("the disk of %s is full: %zu converted, %zu not converted; make room, then to go on: %s\n",
                    targetName.c_str(), converted, notConverted, again.c_str());
    } else {
        std::printf("%zu converted, %zu already there, %zu failed", converted, there, failed);
        if (walk.appleDouble > 0)
            std::printf("; %zu macOS \"._\" file%s ignored", walk.appleDouble, walk.appleDouble == 1 ? "" : "s");
        std::printf("\n");
    }
    for (std::size_t i = 0; i < total; ++i) {
        const Result& result = done.results[i];
        if (result.outcome == Outcome::Failed || (result.outcome == Outcome::DiskFull && !done.full))
            std::printf("%s: %s\n", walk.raws[i].relative.c_str(), result.reason.c_str());
        else if (done.full && result.outcome != Outcome::Converted && result.outcome != Outcome::AlreadyThere)
            std::printf("%s: not converted%s\n", walk.raws[i].relative.c_str(),
                        walk.raws[i].mode == nullptr ? (": " + wrongSizeReason(walk.raws[i].size)).c_str() : "");
    }
    for (const std::string& name : walk.unreadable) std::printf("folder cannot be read: %s\n", name.c_str());
    if (stale > 0)
        std::printf("%zu unfinished picture%s of a run that was killed removed\n", stale, stale == 1 ? "" : "s");
    std::fflush(stdout);
    return failed > 0 || done.full ? 1 : 0;
}

}  // namespace

int run(const Options& options) {
    Named named;
    if (!checkNames(options, named)) return 2;
    Walk walk = named.files ? walkFiles(named.names) : walkCard(named.card, fs::path());
    if (!walk.cardUnreadable.empty()) {
        std::fprintf(stderr, "%s: %s cannot be read: %s\n", kProgram, named.names[0].c_str(),
                     walk.cardUnreadable.c_str());
        return 2;
    }
    Target target;
    if (!chooseTarget(options, named, walk, target)) return 2;
    placeBelow(walk, named.card, target.folder, named.files, options.format);
    const std::string targetName = utf8Of(target.folder);
    const std::string again = commandAgain(options, named);
    if (reachesCard(options, named, walk, target)) return 2;
    const Space space = spaceNeeded(walk, target.folder, options.format);
    if (options.dryRun) {
        printDryRun(walk, space, targetName);
        return 0;
    }

    std::fprintf(stderr, "%s: %s -> %s%s\n", kProgram, named.names[0].c_str(), targetName.c_str(),
                 target.resumed ? " (this card's folder from an earlier run)" : "");
    if (space.room >= 0 && space.room < space.needed)
        std::fprintf(stderr, "%s: %s has %s free, the pictures need %s%s: converting as many as fit\n", kProgram,
                     targetName.c_str(), megabytes(space.room).c_str(), space.bounded ? "up to " : "",
                     megabytes(space.needed).c_str());
    const std::size_t stale = removeStaleFiles(walk, static_cast<std::int64_t>(std::time(nullptr)));
    const std::vector<char> fits = roomShares(walk, space, options.format);
    // The signals that end a run are taken by a thread of their own: each
    // conversion stops at its next piece and removes its new file, and the
    // signal then ends the program as it would have.
    // The watch outlives the run: the signals' thread keeps it until the
    // program ends.
    StopWatch& watch = *new StopWatch;
    startStopWatch(watch);
    pictures::Settings settings;
    settings.format = options.format;
    settings.quality = options.quality;
    settings.interpolate = options.interpolate;
    const Conversions done = convertAll(walk, fits, settings, options.jobs, watch);
    const int status = printSummary(walk, done, targetName, again, stale);
    // A signal that came while the summary was written still ends the run.
    const int stoppedBy = finishStopWatch(watch);
    if (stoppedBy != 0) endBySignal(stoppedBy);
    return status;
}

}  // namespace card
