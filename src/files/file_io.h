// Files by name, the identity of open files, and 64-bit seek and tell on
// stdio streams.
//
// File names travel through the program as UTF-8.  On Windows they are
// turned into UTF-16 for the system, so that any name the console can pass
// opens; a name that is not valid UTF-8 (the entry point makes one of a
// command-line name that UTF-8 cannot carry) opens nothing.  Elsewhere the
// bytes are used as they are.  `long` is 32 bits on Windows, so plain
// fseek/ftell could not measure a file of 2 GiB or more.
#pragma once

#include <cstdint>
#include <cstdio>

#include "files/output_rules.h"

// Why openInput gave no stream.
enum class InputRefusal {
    None,
    CannotOpen,     // missing, no permission, a folder, a name the system cannot take
    CannotMeasure,  // a FIFO or socket: it has no size to recognise a mode by
};

// Opens a RAW input for binary reading, unbuffered (the decoders read in
// large batches of their own).  Opening never waits: a FIFO is refused
// before anything is read from it, whether or not it has a writer.  Regular
// files and devices open; a folder does not, on any system.
std::FILE* openInput(const char* name, InputRefusal& refusal);

// The output while it is written, from createOutput to finishOutput.
//
// A regular file, or a name that is free, is not written in place: the
// picture goes into a new file beside it (on Linux an unnamed one where the
// file system allows it, elsewhere ".NAME.raw2bmp-XXXXXX"), which one
// rename puts under the name at the end.  After a failure a free name gets
// the partial picture (the rows that could be decoded from a RAW cut
// short are what a user salvages), while an old file is kept as it was
// and the partial picture removed.  So an old output is never half
// overwritten, two conversions into one name (through views that no lock
// reaches) each leave one whole picture, and nothing is emptied before the
// input has been read to its end.  A symbolic link is
// followed: its target is replaced.  Devices, FIFOs and pipes are written
// directly, and so is a file in a folder where no new file can be made.
inline constexpr int kMaxPath = 4096;
enum class Placement : unsigned char { Direct, Rename };
struct OutputFile {
    std::FILE* stream = nullptr;
    Placement placement = Placement::Direct;
    bool unnamed = false;           // a file without a name until the end (Linux's O_TMPFILE)
    char target[kMaxPath] = {};     // the name the picture ends under, links followed
    char temporary[kMaxPath] = {};  // the new file's name, or where an unnamed one is linked
    std::intptr_t held = -1;        // the old output, held open (and locked) until the end
    bool existed = false;           // the target held a file at the start
    bool inPlace = false;           // the new file could not be given all the old one has: copied over it at the end
    std::intptr_t folder = -1;      // POSIX: the temporary's folder, held open to remove it even once renamed
    bool emptied = false;           // an old file emptied and written as it is: a failure leaves no old picture
};

// Opens the output for writing (see OutputFile), once the facts say that
// nothing of the input is at stake (judgeOutput): its identity, the storage
// under both files, and the old output's readable bytes against the
// input's, however large it says it is.  The old output is locked (an
// advisory lock on POSIX systems, no write sharing on Windows) until
// finishOutput, so that a second conversion that sees the lock is refused
// with InUse.  Returns nullptr, with the reason in refusal, when it may not
// be written or cannot be created; refusal is Write otherwise.  The stream
// is unbuffered: the decoders write in batches of their own.
std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputFile& output,
                        Verdict& refusal);

// Ends the output: flushes and closes the stream (writeFailed when that
// fails: some file systems report a full disk only then) and puts a new
// file in place, after checking once more that the name does not now hold
// the input (a view may have shown something else at the start).  whole:
// every row and the trailer were written; a new file that is not whole
// (or whose close failed) goes under a free name only, and is removed
// where an old file was.  Returns Write when the picture is in place or
// the old file kept, or why the picture is not in place (the new file is
// then removed).
Verdict finishOutput(OutputFile& output, std::FILE* input, std::int64_t inputSize, bool whole, bool& writeFailed);

// What the system says of an open input: its size, when it was last
// written and changed (nanoseconds; Windows: its last write and change
// times), and how many names it has.  A conversion compares it at the end
// with the start: a file rewritten, truncated or grown while it was read
// gives a picture that is neither the old one nor the new.  Removing or
// adding a name changes the change time as well, though not the bytes (a
// file renamed over or deleted while it is read is read whole): where the
// number of names moved, the change time is not compared.  A view that
// caches these can still hide a change.
struct InputState {
    std::int64_t size = -1;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::int64_t links = 0;
};
bool inputStateOf(std::FILE* input, InputState& state);
// InputState's modified in whole seconds since 1970 UTC, rounded down
// (earlier ones for times before 1970): what a picture says of its date.
std::int64_t secondsSince1970(std::int64_t modified);
inline bool unchanged(const InputState& start, const InputState& end) {
    return start.size == end.size && start.modified == end.modified &&
           (start.changed == end.changed || start.links != end.links);
}

// A picture that must never replace a file: written into a new file beside
// its name (".NAME.raw2bmp-XXXXXX", as above), which takes the name at the
// end only while no file holds it (Linux: renameat2 with RENAME_NOREPLACE,
// elsewhere a link and the removal of the new name, which fails rather
// than replace; Windows: a move without MOVEFILE_REPLACE_EXISTING).  Safe
// to use from several threads at once, each on its own NewFile.  Errors
// are errno values (on Windows the system's codes turned into them: a full
// disk is ENOSPC everywhere).
struct NewFile {
    std::FILE* stream = nullptr;    // unbuffered, written in order
    char target[kMaxPath] = {};     // the name the picture takes
    char temporary[kMaxPath] = {};  // the new file's name until then
    std::intptr_t folder = -1;      // POSIX: its folder, held open to remove it even once renamed
};
enum class Placing : unsigned char { Placed, NameTaken, Failed };
// The new file is judged as createOutput judges an output (judgeOutput, on
// the facts of input and of the new file's folder): a folder whose storage
// rests on the input (a file system in an image that is the input) gets
// nothing.  nullptr with refusal set then, or with error set when no file
// could be made (refusal Write).
std::FILE* createNewFile(const char* target, std::FILE* input, std::int64_t inputSize, NewFile& file, int& error,
                         Verdict& refusal);
// Closes the stream (a full disk may show only here), gives the file the
// last-write time modified (as inputStateOf tells it: nanoseconds since
// 1970 on POSIX systems, a FILETIME on Windows), and puts it under its
// name.  NameTaken when a file holds the name: that file is kept.  Any
// outcome but Placed removes the new file.
Placing placeNewFile(NewFile& file, std::int64_t modified, int& error);
// Closes and removes the new file: a picture that failed is not kept.
void discardNewFile(NewFile& file);
// Removes the new files a run killed outright (SIGKILL, a crash, power
// lost) left in folder (a path ending in the separator, or empty for the
// current folder): ".NAME.raw2bmp-XXXXXX" for any NAME among the count
// names given, and only those no run is writing now (POSIX: not locked,
// as each is from just after it is made until it is in place, and not
// empty, as each is until that lock is taken, or else older than
// startedAt, seconds since 1970; Windows: a file in use cannot be opened
// for itself alone).  The folder is listed once.  How many it removed.
int removeStaleNewFiles(const char* folder, const char* const* names, std::size_t count, std::int64_t startedAt);

// The identity of the file or folder name names, links followed (POSIX:
// device and inode; Windows: the volume and the 128-bit file id, or the
// 64-bit index where the volume has no longer one), as judgeOutput
// compares them.  False when it cannot be told.
bool identityOfName(const char* name, FileIdentity& identity);

#if defined(_WIN32)
inline int seekTo(std::FILE* f, std::int64_t offset, int whence) { return _fseeki64(f, offset, whence); }
inline std::int64_t tellPosition(std::FILE* f) { return _ftelli64(f); }
#else
#include <sys/types.h>
inline int seekTo(std::FILE* f, std::int64_t offset, int whence) {
    return fseeko(f, static_cast<off_t>(offset), whence);
}
inline std::int64_t tellPosition(std::FILE* f) { return static_cast<std::int64_t>(ftello(f)); }
#endif

// Size of an open file in bytes, 0 when it cannot be told (a failed seek,
// a negative position, or an empty file).  The full 64-bit size is kept so
// that a huge file is never mistaken for a small mode.  On success the
// stream stands at byte 0 again.
inline std::int64_t fileSizeOf(std::FILE* stream) {
    if (seekTo(stream, 0, SEEK_END) != 0) return 0;
    const std::int64_t position = tellPosition(stream);
    if (position < 0) return 0;
    if (seekTo(stream, 0, SEEK_SET) != 0) return 0;
    return position;
}
