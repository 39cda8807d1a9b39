// raw2bmp-card: every RAW file below a card's folder into BMP pictures
// below another folder, in the same folders, on all cores.  The program's
// parts, a file each: the command line (options.cpp), the walk of the card
// (walk.cpp), whether a target reaches the card (onto_card.cpp, its probe's
// calls to the system in probe_posix.cpp or probe_windows.cpp), the
// already-converted check (done_check.cpp), one conversion
// (conversion.cpp), the target folder (target_folder.cpp), the processors
// it may use (processors_linux.cpp, processors_windows.cpp or
// processors_posix_only.cpp), the progress line (progress.cpp), stopping
// (stop_posix.cpp or stop_windows.cpp), the console of its own on Windows
// (console_windows.cpp), the conversions on all cores (workers.cpp) and
// the run (run.cpp: the checks before anything is written, the dry run,
// the summary); common.h holds what several of them share.
//
// Names travel as UTF-8 (std::string) and as std::filesystem paths made
// from it; on Windows the paths are UTF-16 underneath, so any name opens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/raw2bmp.h"
#include "pictures/pictures.h"

namespace card {

struct Options {
    bool interpolate = false;                         // -i
    pictures::Format format = pictures::Format::Bmp;  // -f
    int quality = pictures::kDefaultQuality;          // -q N, JPEG's
    bool dryRun = false;                              // -n
    unsigned jobs = 0;                                // -j N; 0: one per processor
    std::string card;                                 // UTF-8
    std::string target;                               // UTF-8; empty: a new folder in the user's Pictures
    std::vector<std::string> names;                   // every name given: CARD [TARGET], or RAW files
};

enum class Parsed { Run, Help, Version, Bad };
// The command line (UTF-8, without the program's name).  Bad: error says why.
Parsed parseArguments(const std::vector<std::string>& arguments, Options& options, std::string& error);
void printUsage(std::FILE* to);

// A name as UTF-8 and as a path.
std::filesystem::path pathOf(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& path);

// One RAW file of the card.
struct Entry {
    std::filesystem::path raw;      // on the card
    std::filesystem::path picture;  // below the target, named as the format says
    std::string relative;           // the RAW's name below the card, '/' between folders, for messages
    std::int64_t size = -1;
    const raw2bmp_mode* mode = nullptr;  // nullptr: no camera writes this size
};

struct Walk {
    std::vector<Entry> raws;                     // named .raw in any case, sorted by name
    std::vector<std::string> ignored;            // every other file, relative
    std::vector<std::string> unreadable;         // folders below the card that could not be listed, with the reason
    std::string cardUnreadable;                  // why the card's own folder could not be listed, or empty
    std::vector<std::filesystem::path> folders;  // every folder of the card, the card's own first
    std::size_t appleDouble = 0;                 // macOS's "._NAME" files, not pictures
};
// Every file below card (symbolic links to folders are not followed).  A
// folder that cannot be opened or listed to its end (no permission, a
// damaged card's EIO, a folder removed meanwhile) is named in unreadable
// with its reason, and the walk goes on with the others.
Walk walkCard(const std::filesystem::path& card, const std::filesystem::path& target);

// The RAW files given by name, as a walk of their own.
Walk walkFiles(const std::vector<std::string>& names);
// Each picture's name below target: its RAW's below the card, with the
// format's extension (for files given by name, its own name).
void placeBelow(Walk& walk, const std::filesystem::path& card, const std::filesystem::path& target, bool files,
                pictures::Format format);

// Whether a name ends in ".raw", in any case.
bool isRawName(const std::filesystem::path& name);

// "1,024 x 768 ..." sizes either side of size among the modes: the message
// for a file whose size no camera writes.
std::string wrongSizeReason(std::int64_t size);

// Whether target, or one of its existing folders above it, is the card's
// folder (by identity: device and inode, or Windows's volume and file id).
bool targetInsideCard(const std::filesystem::path& card, const std::filesystem::path& target);

// Whether writing into folder (once made) writes onto the card, however it
// reaches it: the folder, or the nearest folder above it that exists, with
// symbolic links followed, is one of the card's folders or lies below one
// (by identity: a link, another spelling, a bind mount of a card folder);
// or, with probe, a new empty file made there shows up in one of the card's
// folders (a view that numbers the card's files anew: a FUSE mirror, a
// network mount of the card).  The probe, a uniquely named empty file, is
// removed at once; it is the one thing ever written where a card may be.
bool writesOntoCard(const std::filesystem::path& folder, const Walk& walk, bool probe);

// Stopped: the run was stopped (Ctrl-C, kill) while this one was made;
// nothing of it is left.
enum class Outcome : unsigned char { Converted, AlreadyThere, Failed, DiskFull, Stopped, NotStarted };
struct Result {
    Outcome outcome = Outcome::NotStarted;
    std::string reason;
};

// Whether the existing file picture is this RAW's picture with these
// settings, dated like it (within 2 s).  A BMP: the mode's size, and all of
// its bytes the RAW's conversion.  JPEG, PNG and TIFF, whose bytes another
// version's encoder makes otherwise: the record it carries, whole (its
// image digest the file's own), naming this RAW's size and digest and
// these settings.  reason says why not (naming a picture made with other
// settings as such).
bool alreadyConverted(const Entry& entry, std::FILE* raw, const pictures::Settings& settings, void* work,
                      std::string& reason);

// One conversion on its own work (raw2bmp_work_bytes() bytes).  Once stop
// is set, it ends at its next piece (Stopped) and removes its new file.
// Every byte it reads of the RAW is added to read as it goes (counted: how
// many were).
Result convertEntry(const Entry& entry, const pictures::Settings& settings, void* work,
                    const std::atomic<bool>* stop = nullptr, std::atomic<std::int64_t>* read = nullptr,
                    std::int64_t* counted = nullptr);

// The user's Pictures folder (Windows' known folder; elsewhere the
// desktop's, XDG_PICTURES_DIR, else ~/Pictures), and a new folder
// card-YYYY-MM-DD (-2, -3, ... when taken) created in it.  Empty with
// error set when there is none.
std::filesystem::path picturesFolder(std::string& error);
std::filesystem::path newDatedFolder(const std::filesystem::path& pictures, std::string& error);
// The folder in pictures for the card's pictures: the latest card-* folder
// whose record names the same card (its volume's serial or UUID, else its
// oldest RAW file) and the same folder on it (resumed is then set), or a
// new dated folder with that record in it.  Empty with error set when
// none can be made.
std::filesystem::path cardFolderIn(const std::filesystem::path& pictures, const std::filesystem::path& card,
                                   const Walk& walk, bool& resumed, std::string& error);
// How many processors this process may run on: on Linux its affinity, and
// a cgroup's CPU quota where one is set; on Windows its affinity mask;
// elsewhere all the system has.
unsigned processorsAvailable();

// How far a run is: files done, and RAW bytes read (for a file done, its
// whole size).
struct Progress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::int64_t> bytes{0};
};
// "N of M files, R MB/s, M:SS left" over the line on to.
void showProgress(std::FILE* to, const Progress& progress, std::size_t total, std::int64_t totalBytes,
                  std::chrono::steady_clock::time_point started);

// The signals that stop a run: POSIX SIGINT, SIGTERM, SIGHUP and SIGQUIT
// (those the caller has not ignored), Windows Ctrl-C, Ctrl-Break and a
// closed console window.  Once startStopWatch has run (before the
// conversion threads start), such a signal sets stop and stoppedBy and
// notifies changed instead of ending the program; finishStopWatch ends the
// watch (a signal after it ends the program at once) and tells which
// came, 0 for none; endBySignal ends the program as that signal would
// have (Windows: with STATUS_CONTROL_C_EXIT).
struct StopWatch {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;  // under mutex
    int stoppedBy = 0;      // under mutex
#if !defined(_WIN32)
    sigset_t watched;
#endif
};
void startStopWatch(StopWatch& watch);
inline int finishStopWatch(StopWatch& watch) {
    std::lock_guard<std::mutex> hold(watch.mutex);
    watch.finished = true;
    return watch.stoppedBy;
}
[[noreturn]] void endBySignal(int number);

// A run's conversions, on jobs threads (0: one per processor, and never
// more than there are files), each taking the next of walk.raws: a size no
// camera writes fails, a file whose share of the room fits[i] denies is
// not started, every other one is converted with settings.  They end early
// once the disk is full or watch (started) is stopped.  The progress line
// on a terminal while they run.
struct Conversions {
    std::vector<Result> results;  // as walk.raws
    bool full = false;            // the disk filled up, or a file had no room left
    bool stopped = false;         // a signal stopped the run
};
Conversions convertAll(const Walk& walk, const std::vector<char>& fits, const pictures::Settings& settings,
                       unsigned jobs, StopWatch& watch);

// The whole run; the status: 0 all converted or there, 1 any failed, 2
// could not start.
int run(const Options& options);

#if defined(_WIN32)
// The console window belongs to this process alone (the program
// started from Explorer, or a folder dropped on it).
bool ownConsole();
// For a user who never types: what to drag onto the program, and (after a
// run that ended with status 1 or 2) what to do next.
void printDropHelp(std::FILE* to);
void printWhatToDo(std::FILE* to, int status);
// In a console of its own: wait for a key before it closes.
void waitIfOwnConsole();
#endif

}  // namespace card
