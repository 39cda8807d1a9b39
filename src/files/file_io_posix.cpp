// The file layer on POSIX systems: what POSIX.1-2008 offers, with
// flock(2) (4.2BSD, on every such system) for the locks.  What a system
// adds beyond that (Linux: unnamed files, loop devices, extended
// attributes, renames that never replace) is asked of file_io_system.h.
#include "files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/file_io_shared.h"
#include "files/file_io_system.h"
#include "files/storage.h"

static_assert(sizeof(off_t) == 8,
              "64-bit file offsets (_FILE_OFFSET_BITS=64): files of 2 GiB and more, 64-bit inode numbers");

using namespace file_io_shared;

namespace {

// When the file was last written and changed (st_mtim and st_ctim, which
// Apple's systems name st_mtimespec and st_ctimespec).
#if defined(__APPLE__)
const timespec& modifiedAt(const struct stat& status) { return status.st_mtimespec; }
const timespec& changedAt(const struct stat& status) { return status.st_ctimespec; }
#else
const timespec& modifiedAt(const struct stat& status) { return status.st_mtim; }
const timespec& changedAt(const struct stat& status) { return status.st_ctim; }
#endif

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Folder;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

FileIdentity identityOf(const struct stat& status) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.id[0] = static_cast<std::uint64_t>(status.st_ino);
    return identity;
}

// What the system says of an open file: kind, identity, device, and the
// storage under it.  A loop device also says itself which file it reads
// and writes, even where sysfs is not mounted.
// beside: facts of another file already described (the input), whose
// storage a file of the same file system shares.
void describe(int descriptor, const struct stat& status, FileFacts& facts, const FileFacts* beside = nullptr) {
    facts.kind = kindOf(status.st_mode);
    facts.identified = true;
    facts.identity = identityOf(status);
    facts.deviceNumber = static_cast<std::uint64_t>(status.st_rdev);
    const bool sameFileSystem = beside != nullptr && beside->identified && !S_ISBLK(status.st_mode) &&
                                beside->kind != FileKind::BlockDevice &&
                                beside->identity.volume == static_cast<std::uint64_t>(status.st_dev);
    if (sameFileSystem)
        facts.storage = beside->storage;
    else
        storageUnder(kSystemStorage, descriptor, status, facts.storage);
    file_io_system::addLoopBacking(descriptor, status, facts.storage);
}

// Reads up to count bytes at offset, stopping early only at the end of the
// file: how many were read, or -1 when a read failed.
std::int64_t readAt(int descriptor, unsigned char* to, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(descriptor, to + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

// The output's readable start against the input's, both read by position
// so that neither stream moves, however large the output says it is.  The
// first piece is small: an earlier BMP differs from a RAW file at once.
Content compareStart(int output, bool regular, int input, std::int64_t inputSize) {
    std::int64_t done = 0;
    std::size_t piece = 4096;
    while (done < inputSize) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), inputSize - done));
        const std::int64_t got = readAt(output, outputPiece, count, done);
        if (got < 0) return Content::Unreadable;
        if (got == 0) return done == 0 ? Content::Empty : Content::StartOfInput;
        const auto size = static_cast<std::size_t>(got);
        if (readAt(input, inputPiece, size, done) != got) return Content::Unreadable;
        if (std::memcmp(inputPiece, outputPiece, size) != 0) return Content::Differs;
        done += got;
        if (size < count) return Content::StartOfInput;
        piece = kComparePiece;
    }
    // A longer file that begins with all of the input may be the input
    // under a view that reports an older, shorter size for it.
    unsigned char beyond = 0;
    const std::int64_t more = regular ? readAt(output, &beyond, 1, done) : 0;
    if (more < 0) return Content::Unreadable;
    return more == 0 ? Content::SameBytes : Content::StartOfInput;
}

// The facts of the input, as createOutput and finishOutput judge them.
void describeInput(std::FILE* input, std::int64_t inputSize, OutputFacts& facts) {
    struct stat status;
    if (fstat(fileno(input), &status) == 0) describe(fileno(input), status, facts.input);
    facts.inputSize = inputSize;
}

// The same without the storage, for judging a name by identity and bytes.
void identifyInput(std::FILE* input, std::int64_t inputSize, OutputFacts& facts) {
    struct stat status;
    if (fstat(fileno(input), &status) == 0) {
        facts.input.kind = kindOf(status.st_mode);
        facts.input.identified = true;
        facts.input.identity = identityOf(status);
        facts.input.deviceNumber = static_cast<std::uint64_t>(status.st_rdev);
    }
    facts.inputSize = inputSize;
}

// Adds what an existing output open as descriptor (readable, or -1 when it
// could only be looked at by status) says to facts.
void describeExisting(int descriptor, const struct stat& status, std::FILE* input, OutputFacts& facts) {
    if (descriptor >= 0)
        describe(descriptor, status, facts.output, &facts.input);
    else {
        facts.output.kind = kindOf(status.st_mode);
        facts.output.identified = true;
        facts.output.identity = identityOf(status);
        facts.output.deviceNumber = static_cast<std::uint64_t>(status.st_rdev);
    }
    if (S_ISREG(status.st_mode)) {
        facts.outputSize = static_cast<std::int64_t>(status.st_size);
        facts.backsLoopDevice = backsLoopDevice(kSystemStorage, status);
    } else if (S_ISBLK(status.st_mode) && descriptor >= 0) {
        const off_t end = lseek(descriptor, 0, SEEK_END);
        facts.outputSize = static_cast<std::int64_t>(end);
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        facts.content = descriptor >= 0
                            ? compareStart(descriptor, S_ISREG(status.st_mode), fileno(input), facts.inputSize)
                            : Content::Unreadable;
}

// Another program's lock on the file, taken here if it was free.
bool lockedElsewhere(int descriptor) { return flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

bool copyText(char* to, std::size_t size, const char* from, std::size_t length) {
    if (length >= size) return false;
    std::memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

// The name a path ends at once every symbolic link on its last part is
// followed (a link to a missing file names where the file will be).  False
// for a loop of links or a name too long.
bool followLinks(const char* name, char* target) {
    if (!copyText(target, kMaxPath, name, std::strlen(name))) return false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (lstat(target, &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        char link[kMaxPath];
        const ssize_t length = readlink(target, link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return false;
        const char* slash = link[0] == '/' ? nullptr : std::strrchr(target, '/');
        const std::size_t keep = slash == nullptr ? 0 : static_cast<std::size_t>(slash - target) + 1;
        if (keep + static_cast<std::size_t>(length) >= kMaxPath) return false;
        std::memcpy(target + keep, link, static_cast<std::size_t>(length));
        target[keep + static_cast<std::size_t>(length)] = '\0';
    }
    return false;
}

// ".NAME.raw2bmp-XXXXXX" beside target, with a fresh suffix each call.
bool temporaryName(const char* target, char* name, int attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const char* slash = std::strrchr(target, '/');
    const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
    return temporaryNameFor(
        target, folder, mixed(static_cast<std::uint64_t>(now.tv_nsec), static_cast<std::uint64_t>(getpid()), attempt),
        name);
}

// The folder of path, opened to remove a file in it by its own name
// (unlinkat): a folder renamed while the conversion runs takes the file
// with it, out of reach of its path.  -1 when it cannot be opened (a
// folder one may write but not read): its path serves then.
int openFolderOf(const char* path) {
    char folder[kMaxPath];
    const char* slash = std::strrchr(path, '/');
    const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    if (!(length == 0 ? copyText(folder, sizeof folder, ".", 1) : copyText(folder, sizeof folder, path, length)))
        return -1;
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes path, through its folder when that is held open.
void removeIn(std::intptr_t folder, const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (folder >= 0)
        unlinkat(static_cast<int>(folder), slash == nullptr ? path : slash + 1, 0);
    else
        unlink(path);
}

void closeFolder(std::intptr_t& folder) {
    if (folder >= 0) close(static_cast<int>(folder));
    folder = -1;
}

// A temporary name that a signal ending the program (Ctrl-C, kill, a
// closed terminal) would leave behind: the handler removes it (through its
// folder, held open), then lets the signal end the program as it would
// have.  What a handler can reach must be global.
const char* volatile namedTemporary = nullptr;
volatile std::intptr_t namedFolder = -1;

void removeTemporaryAndEnd(int number) {
    const char* name = namedTemporary;
    if (name != nullptr) removeIn(namedFolder, name);
    signal(number, SIG_DFL);
    raise(number);
}

// From now on the name is removed if one of those signals ends the
// program; nullptr: nothing to remove.  A signal the caller ignores (nohup)
// stays ignored.
void watchTemporary(const char* name, std::intptr_t folder = -1) {
    namedFolder = folder;
    namedTemporary = name;
    if (name == nullptr) return;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
        struct sigaction handler {};
        handler.sa_handler = removeTemporaryAndEnd;
        sigemptyset(&handler.sa_mask);
        sigaction(number, &handler, nullptr);
    }
}

// The signals watchTemporary watches, held back while a named temporary
// comes into being and is put under the handler's watch: one that came in
// between would end the program and leave the file.  Released, a signal
// held meanwhile arrives at once, and the handler removes the file.
void holdSignals(sigset_t& before) {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, number);
    sigprocmask(SIG_BLOCK, &held, &before);
}

void releaseSignals(const sigset_t& before) { sigprocmask(SIG_SETMASK, &before, nullptr); }

// A new file for the picture in the folder of beside (the target, or a name
// in the temporary folder): unnamed where the file system allows (nothing
// is left if the program is killed), otherwise under a temporary name.
// Made with the permission bits it ends with (the old file's), never wider
// even for a moment: another user must not read a private picture while it
// is written.  -1 when none can be made (a folder not writable).
int makeNewFile(OutputFile& output, const char* beside, mode_t mode) {
    {
        char folder[kMaxPath];
        const char* slash = std::strrchr(beside, '/');
        const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - beside) + 1;
        if (length == 0 ? copyText(folder, sizeof folder, ".", 1) : copyText(folder, sizeof folder, beside, length)) {
            const int file = file_io_system::openUnnamedFile(folder, mode);
            if (file >= 0) {
                output.unnamed = true;
                return file;
            }
        }
    }
    if (output.folder < 0) output.folder = openFolderOf(beside);
    for (int tries = 0; tries < 100; ++tries) {
        if (!temporaryName(beside, output.temporary, tries)) return -1;
        sigset_t before;
        holdSignals(before);
        const int file = open(output.temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        if (file >= 0) watchTemporary(output.temporary, output.folder);
        releaseSignals(before);
        if (file >= 0) return file;
        if (error != EEXIST) break;
    }
    output.temporary[0] = '\0';
    closeFolder(output.folder);
    return -1;
}

// A name for target's file in the temporary folder ($TMPDIR, else /tmp):
// where the picture is made whole when target's own folder takes no new
// file.
bool besideInTemporaryFolder(const char* target, char* beside) {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
    const char* slash = std::strrchr(target, '/');
    const int length = std::snprintf(beside, kMaxPath, "%s/%s", folder, slash == nullptr ? target : slash + 1);
    return length > 0 && length < kMaxPath;
}

// The folder a new file named beside would be made in, judged as an
// output on storage (judgeOutput, against the input described in facts)
// before anything is made there: where the input is the image of a file
// system mounted there, even a file made and removed at once changes the
// image (its inode and block maps, the time and place of its last mount),
// and so the input, while it is being read.  storage is the folder's.
// looked is false where the folder cannot be opened to be looked at (one
// that may only be searched and written): Write then, and the new file
// itself is judged once made.
Verdict judgeFolderOf(const char* beside, const OutputFacts& facts, Storage& storage, bool& looked) {
    looked = false;
    char name[kMaxPath];
    const char* slash = std::strrchr(beside, '/');
    const std::size_t length = slash == nullptr || slash == beside ? 1 : static_cast<std::size_t>(slash - beside);
    if (!copyText(name, sizeof name, slash == nullptr ? "." : beside, length)) return Verdict::Write;
    const int folder = open(name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) return Verdict::Write;
    OutputFacts there;
    there.input = facts.input;
    there.inputSize = facts.inputSize;
    struct stat status;
    Verdict why = Verdict::Write;
    if (fstat(folder, &status) == 0) {
        looked = true;
        FileFacts described;
        describe(folder, status, described, &there.input);
        storage = described.storage;
        there.output.storage = storage;
        why = judgeOutput(there);
    }
    close(folder);
    return why;
}

void removeNewFile(OutputFile& output, int descriptor) {
    if (descriptor >= 0) close(descriptor);
    if (!output.unnamed && output.temporary[0] != '\0') removeIn(output.folder, output.temporary);
    watchTemporary(nullptr);
    output.temporary[0] = '\0';
    closeFolder(output.folder);
}

void release(OutputFile& output) {
    if (output.held >= 0) close(static_cast<int>(output.held));
    output.held = -1;
}

// Gives the new file (descriptor to) what the old one (from, or -1, with
// its status old) has: its owner and group, every mode bit (setuid, setgid
// and sticky too, given after the owner, whose change clears them) and,
// on Linux, its extended attributes (ACLs among them, as system.posix_acl_*).
// Then compares what the new file has with what the old one has: true
// when nothing is lost.  A file system without owners or attributes (FAT,
// exFAT) shows both files alike, so nothing is lost there; an ordinary
// user cannot give a file another owner, so replacing another user's file
// loses its owner, and the picture goes into the old file instead.
bool giveAttributes(int to, int from, const struct stat& old) {
    struct stat now;
    if (fstat(to, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(to, old.st_uid, old.st_gid) != 0) {
        // Compared below.
    }
    if (fchmod(to, old.st_mode & 07777) != 0) {
        // A file system without permissions keeps its own: compared below.
    }
    if (fstat(to, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
        (now.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    return from < 0 || file_io_system::giveExtendedAttributes(to, from);
}

// Opens name to be written as it is: devices, FIFOs, and files in a folder
// where nothing new can be made.  A file is opened without emptying it
// (created where the name is free), held, judged, and only then emptied.
// empty: emptied once judged (a conversion written in place); otherwise
// left as it is, to be written over from its start (copyInPlace).
std::FILE* openInPlace(const char* name, std::FILE* input, std::int64_t inputSize, Verdict& refusal, bool empty = true,
                       bool* emptied = nullptr) {
    bool created = true;
    int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        created = false;
        descriptor = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (descriptor < 0) return nullptr;
    OutputFacts facts;
    describeInput(input, inputSize, facts);
    struct stat status;
    Verdict why = Verdict::CannotCreate;
    if (fstat(descriptor, &status) == 0) {
        facts.lockedElsewhere = S_ISREG(status.st_mode) && lockedElsewhere(descriptor);
        // Written only, it is read for the comparison through a second
        // descriptor, opened by its name and checked to be the same file.
        int reader = created ? -1 : open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat seen;
        if (reader >= 0 &&
            (fstat(reader, &seen) != 0 || seen.st_dev != status.st_dev || seen.st_ino != status.st_ino)) {
            close(reader);
            reader = -1;
        }
        if (created) {
            describe(descriptor, status, facts.output, &facts.input);
        } else {
            describeExisting(reader, status, input, facts);
            if (reader < 0) describe(descriptor, status, facts.output, &facts.input);
        }
        if (reader >= 0) close(reader);
        why = judgeOutput(facts);
        // Only a file that holds something is emptied: truncating an empty
        // one changes nothing, yet makes ext4 write it back at its close.
        if (why == Verdict::Write && empty && S_ISREG(status.st_mode) && status.st_size > 0) {
            if (ftruncate(descriptor, 0) != 0)
                why = Verdict::CannotCreate;
            else if (emptied != nullptr)
                *emptied = true;
        }
    }
    std::FILE* output = why == Verdict::Write ? fdopen(descriptor, "wb") : nullptr;
    if (output == nullptr) {
        // A file made here and refused is removed again, unless another
        // conversion has taken it over meanwhile.
        struct stat named;
        if (created && why != Verdict::InUse && stat(name, &named) == 0 && fstat(descriptor, &status) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino)
            unlink(name);
        close(descriptor);
        refusal = why == Verdict::Write ? Verdict::CannotCreate : why;
        return nullptr;
    }
    refusal = Verdict::Write;
    return accepted(output);
}

// Whether the name now holds the input, read afresh: the identity, and the
// bytes however large it says it is.  Write when it does not.
Verdict judgeNameAgain(const char* name, std::FILE* input, std::int64_t inputSize) {
    OutputFacts facts;
    identifyInput(input, inputSize, facts);  // the storage was judged at the start
    const int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (reader >= 0) {
        if (fstat(reader, &status) == 0) {
            facts.output.kind = kindOf(status.st_mode);
            facts.output.identified = true;
            facts.output.identity = identityOf(status);
            facts.output.deviceNumber = static_cast<std::uint64_t>(status.st_rdev);
            facts.outputSize = static_cast<std::int64_t>(status.st_size);
            if (S_ISREG(status.st_mode)) facts.content = compareStart(reader, true, fileno(input), inputSize);
        }
        close(reader);
    } else if (errno != ENOENT && lstat(name, &status) == 0) {
        facts.output.kind = kindOf(status.st_mode);
        facts.output.identified = true;
        facts.output.identity = identityOf(status);
        facts.outputSize = static_cast<std::int64_t>(status.st_size);
        facts.content = Content::Unreadable;
    }
    return judgeOutput(facts);
}

// Writes the finished new file (descriptor, read from its start) over the
// target in place, for a view that refuses to rename.  The old file is not
// emptied first: the picture is written over it from its start and only
// then is the old file cut to the picture's length (a BMP of the same
// mode has the same length, so usually nothing is cut).  A view whose
// truncate empties the file and then fails (smbnetfs) so never leaves an
// empty file where the old picture was.
Verdict copyInPlace(OutputFile& output, int descriptor, std::FILE* input, std::int64_t inputSize, bool& writeFailed) {
    Verdict refusal = Verdict::CannotCreate;
    release(output);  // its lock would refuse this very copy
    std::FILE* stream = openInPlace(output.target, input, inputSize, refusal, false);
    if (stream == nullptr) return refusal;
    const int to = fileno(stream);
    struct stat whole;
    const off_t length = fstat(descriptor, &whole) == 0 ? whole.st_size : -1;
    for (std::int64_t done = 0;;) {
        const std::int64_t got = readAt(descriptor, outputPiece, kComparePiece, done);
        if (got <= 0) {
            writeFailed = writeFailed || got < 0;
            break;
        }
        std::int64_t put = 0;
        while (put < got) {
            const ssize_t wrote = write(to, outputPiece + put, static_cast<std::size_t>(got - put));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            put += wrote;
        }
        if (put < got) {
            writeFailed = true;
            break;
        }
        done += got;
    }
    // A truncate that reports a failure yet cut the file is taken at what
    // the file now holds.
    struct stat now;
    if (!writeFailed &&
        (length < 0 || fstat(to, &now) != 0 ||
         (now.st_size > length && ftruncate(to, length) != 0 && (fstat(to, &now) != 0 || now.st_size != length))))
        writeFailed = true;
    if (std::fclose(stream) != 0) writeFailed = true;
    return Verdict::Write;
}

// The name target, reserved for a picture that will be renamed over it: a
// new empty file, locked until the picture is in place.  A run killed in
// between leaves that empty file under the name, locked by no one: such a
// file is no picture, and is taken over (locked, checked to be the empty
// file the name holds, and renamed over).  A descriptor holding the lock,
// or -1 with error EEXIST when the name holds anything else or is in use
// by another run, or the system's error.
int reserveName(const char* target, int& error) {
    for (int tries = 0; tries < 3; ++tries) {
        int descriptor = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            // Another run that took it for a killed run's in this moment
            // has it now.
            if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return descriptor;
            close(descriptor);
            error = EEXIST;
            return -1;
        }
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
        descriptor = open(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            if (errno == ENOENT) continue;  // removed meanwhile: try again
            error = EEXIST;
            return -1;
        }
        struct stat held, named;
        if (fstat(descriptor, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0 &&
            flock(descriptor, LOCK_EX | LOCK_NB) == 0 && stat(target, &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && named.st_size == 0)
            return descriptor;
        close(descriptor);
        error = EEXIST;
        return -1;
    }
    error = EEXIST;
    return -1;
}

}  // namespace

std::FILE* openInput(const char* name, InputRefusal& refusal) {
    refusal = InputRefusal::CannotOpen;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and a serial
    // line for its carrier; with it, open returns at once.
    const int descriptor = open(name, O_RDONLY | O_NONBLOCK);
    struct stat status;
    if (descriptor < 0) {
        if (stat(name, &status) == 0 && S_ISSOCK(status.st_mode)) refusal = InputRefusal::CannotMeasure;
        return nullptr;
    }
    std::FILE* input = nullptr;
    if (fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode)) {
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
            refusal = InputRefusal::CannotMeasure;
        } else {
            const int flags = fcntl(descriptor, F_GETFL);
            if (flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0) input = fdopen(descriptor, "rb");
        }
    }
    if (input == nullptr) {
        close(descriptor);
        return nullptr;
    }
    refusal = InputRefusal::None;
    return accepted(input);
}

std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputFile& output,
                        Verdict& refusal) {
    refusal = Verdict::CannotCreate;
    output.placement = Placement::Direct;
    if (!followLinks(name, output.target)) return nullptr;
    struct stat status;
    const bool existed = lstat(output.target, &status) == 0;
    // A device, FIFO or terminal is written as it is (a folder or a socket
    // is refused there), and so is a file where no new file can be made
    // beside it.  A file this user may not write is not replaced either:
    // it stays as it is, as it did when it was opened for writing.
    int file = -1;
    const bool replaceable =
        existed && S_ISREG(status.st_mode) && faccessat(AT_FDCWD, output.target, W_OK, AT_EACCESS) == 0;
    OutputFacts facts;
    describeInput(input, inputSize, facts);
    Storage folderStorage;
    bool looked = false;
    if (!existed || replaceable) {
        const Verdict there = judgeFolderOf(output.target, facts, folderStorage, looked);
        if (there != Verdict::Write) {
            refusal = there;
            return nullptr;
        }
        file = makeNewFile(output, output.target, existed ? status.st_mode & 0777 : 0666);
    }
    // A file one may write in a folder that takes no new file: the picture
    // is made whole in the temporary folder (readable by its owner alone,
    // never wider than the old file) and copied over the old file at the
    // end, so that a conversion that fails leaves the old picture as it
    // was.  Only where even that cannot be is the old file emptied and
    // written as it is (emptied says so).
    bool elsewhere = false;
    char beside[kMaxPath];
    if (file < 0 && replaceable && besideInTemporaryFolder(output.target, beside) &&
        judgeFolderOf(beside, facts, folderStorage, looked) == Verdict::Write && looked) {
        file = makeNewFile(output, beside, status.st_mode & 0600);
        elsewhere = file >= 0;
    }
    if (file < 0) {
        output.stream = openInPlace(name, input, inputSize, refusal, true, &output.emptied);
        return output.stream;
    }

    output.existed = existed;
    // Held open until the end: its lock keeps out another conversion that
    // writes it in place, and tells one that sees it to wait.
    int old = existed ? open(output.target, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const bool readable = old >= 0;
    if (existed && !readable) old = open(output.target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat held = status;
    if (old >= 0 && fstat(old, &held) != 0) held = status;
    if (existed) describeExisting(readable ? old : -1, held, input, facts);
    // The storage under the output's folder: the old file's (described
    // above), or the folder's, looked at before the new file was made in
    // it, or else the new file's.
    struct stat fresh;
    if (!readable && !elsewhere && looked)
        facts.output.storage = folderStorage;
    else if (!readable && !elsewhere && fstat(file, &fresh) == 0) {
        FileFacts folder;
        describe(file, fresh, folder, &facts.input);
        facts.output.storage = folder.storage;
    }
    if (old >= 0) {
        facts.lockedElsewhere = lockedElsewhere(old);
        output.held = old;
    }
    // The new file takes what the old one has; where it cannot, the
    // picture is copied over the old file at the end instead.
    output.inPlace = existed && (elsewhere || !giveAttributes(file, old, held));
    const Verdict why = judgeOutput(facts);
    std::FILE* stream = why == Verdict::Write ? fdopen(file, "wb") : nullptr;
    if (stream == nullptr) {
        removeNewFile(output, file);
        release(output);
        refusal = why == Verdict::Write ? Verdict::CannotCreate : why;
        return nullptr;
    }
    return writeIntoNewFile(output, stream, refusal);
}

Verdict finishOutput(OutputFile& output, std::FILE* input, std::int64_t inputSize, bool whole, bool& writeFailed) {
    std::FILE* stream = streamToFinish(output, writeFailed);
    if (stream == nullptr) return Verdict::Write;
    if (output.placement == Placement::Direct) {
        if (std::fclose(stream) != 0) writeFailed = true;
        return Verdict::Write;
    }
    // An unnamed file is given its name while it is still open; a named
    // one is closed first, so that its close reports what it must.
    int descriptor = fileno(stream);
    if (!output.unnamed) {
        descriptor = dup(descriptor);
        if (std::fclose(stream) != 0) writeFailed = true;
        stream = nullptr;
    }
    if (output.existed && (!whole || writeFailed)) {
        // A partial picture never takes the place of the old file: the new
        // one goes (an unnamed one with its last descriptor).
        if (stream != nullptr) std::fclose(stream);
        removeNewFile(output, stream != nullptr ? -1 : descriptor);
        release(output);
        return Verdict::Write;
    }
    if (output.inPlace) {
        // The whole picture, copied over the old file, which so keeps its
        // owner and attributes; the new file goes afterwards.
        Verdict verdict = judgeNameAgain(output.target, input, inputSize);
        if (verdict == Verdict::Write) verdict = copyInPlace(output, descriptor, input, inputSize, writeFailed);
        if (stream != nullptr) std::fclose(stream);
        removeNewFile(output, stream != nullptr ? -1 : descriptor);
        release(output);
        return verdict;
    }
    Verdict verdict = judgeNameAgain(output.target, input, inputSize);
    bool placed = false;
    if (verdict == Verdict::Write && output.unnamed) {
        // An unnamed file gets its name by a link.  Where the name was free
        // a moment ago, the link goes straight to it (it never replaces a
        // file that appeared meanwhile); otherwise to a temporary name,
        // which a rename then puts in place.
        auto link = [&](const char* name) { return file_io_system::linkUnnamedFile(descriptor, name); };
        placed = !output.existed && link(output.target);
        bool linked = placed;
        if (output.folder < 0) output.folder = openFolderOf(output.target);
        for (int tries = 0; tries < 100 && !linked; ++tries) {
            if (!temporaryName(output.target, output.temporary, tries)) break;
            sigset_t before;
            holdSignals(before);
            linked = link(output.temporary);
            const int error = errno;
            if (linked) watchTemporary(output.temporary, output.folder);
            releaseSignals(before);
            if (!linked && error != EEXIST) break;
        }
        output.unnamed = !linked;
        if (!linked || placed) output.temporary[0] = '\0';
    }
    if (verdict == Verdict::Write && !placed &&
        (output.temporary[0] == '\0' || rename(output.temporary, output.target) != 0))
        verdict = copyInPlace(output, descriptor, input, inputSize, writeFailed);
    else if (verdict == Verdict::Write)
        output.temporary[0] = '\0';  // it is the output now: removeNewFile leaves it
    if (stream != nullptr) {
        if (std::fclose(stream) != 0) writeFailed = true;
        descriptor = -1;
    }
    removeNewFile(output, descriptor);
    release(output);
    return verdict;
}

bool inputStateOf(std::FILE* input, InputState& state) {
    struct stat status;
    if (fstat(fileno(input), &status) != 0) return false;
    state.size = static_cast<std::int64_t>(status.st_size);
    state.modified = static_cast<std::int64_t>(modifiedAt(status).tv_sec) * 1000000000 + modifiedAt(status).tv_nsec;
    state.changed = static_cast<std::int64_t>(changedAt(status).tv_sec) * 1000000000 + changedAt(status).tv_nsec;
    state.links = static_cast<std::int64_t>(status.st_nlink);
    return true;
}

std::int64_t secondsSince1970(std::int64_t modified) {
    return modified >= 0 ? modified / 1000000000 : -((-modified + 999999999) / 1000000000);
}

bool identityOfName(const char* name, FileIdentity& identity) {
    struct stat status;
    if (stat(name, &status) != 0) return false;
    identity = identityOf(status);
    return true;
}

std::FILE* createNewFile(const char* target, std::FILE* input, std::int64_t inputSize, NewFile& file, int& error,
                         Verdict& refusal) {
    error = ENAMETOOLONG;
    refusal = Verdict::Write;
    file.stream = nullptr;
    file.temporary[0] = '\0';
    if (!copyText(file.target, kMaxPath, target, std::strlen(target))) return nullptr;
    // Named from the start (no O_TMPFILE): the card's pictures are put in
    // place by a rename that refuses to replace, which needs a name.
    for (int tries = 0; tries < 100; ++tries) {
        if (!temporaryName(file.target, file.temporary, tries)) break;
        const int descriptor = open(file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            if (file.folder < 0) file.folder = openFolderOf(file.temporary);
            // Locked while it is written: removeStaleNewFiles leaves it.
            flock(descriptor, LOCK_EX | LOCK_NB);
            // The storage under the new file's folder, against the input.
            OutputFacts facts;
            describeInput(input, inputSize, facts);
            struct stat fresh;
            if (fstat(descriptor, &fresh) == 0) {
                FileFacts folder;
                describe(descriptor, fresh, folder, &facts.input);
                facts.output.storage = folder.storage;
            }
            const Verdict why = judgeOutput(facts);
            if (why != Verdict::Write) {
                close(descriptor);
                removeIn(file.folder, file.temporary);
                closeFolder(file.folder);
                refusal = why;
                error = 0;
                break;
            }
            std::FILE* stream = fdopen(descriptor, "wb");
            if (stream == nullptr) {
                error = errno;
                close(descriptor);
                removeIn(file.folder, file.temporary);
                closeFolder(file.folder);
                break;
            }
            file.stream = accepted(stream);
            error = 0;
            return stream;
        }
        error = errno;
        if (errno != EEXIST) break;
    }
    file.temporary[0] = '\0';
    return nullptr;
}

Placing placeNewFile(NewFile& file, std::int64_t modified, int& error) {
    error = 0;
    if (file.stream == nullptr) return Placing::Failed;
    if (flushFailed(file.stream)) error = errno != 0 ? errno : EIO;
    // Its lock is held (by a second descriptor) until it is in place or
    // gone: closed, it has the RAW's old date and no lock, just what a
    // killed run leaves (removeStaleNewFiles).
    const int lockHolder = dup(fileno(file.stream));
    if (std::fclose(file.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    file.stream = nullptr;
    Placing placing = Placing::Failed;
    if (error == 0) {
        // Whole seconds rounded down, also before 1970.
        std::int64_t seconds = modified / 1000000000;
        std::int64_t nanoseconds = modified % 1000000000;
        if (nanoseconds < 0) {
            nanoseconds += 1000000000;
            --seconds;
        }
        // The access time is given as now, not left out (UTIME_OMIT):
        // exfat-fuse 1.3 then sets neither time.
        timespec times[2] = {};
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[1].tv_sec = static_cast<time_t>(seconds);
        times[1].tv_nsec = static_cast<long>(nanoseconds);
        utimensat(AT_FDCWD, file.temporary, times, 0);  // a file system without times keeps its own
        bool tried = false;
        if (file_io_system::renameWithoutReplacing(file.temporary, file.target) == 0) {
            placing = Placing::Placed;
        } else {
            error = errno;
            // Older kernels, some file systems and other systems do not have it.
            tried = errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP;
        }
        bool linked = tried;
        if (placing != Placing::Placed && !tried) {
            if (link(file.temporary, file.target) == 0) {
                removeIn(file.folder, file.temporary);
                placing = Placing::Placed;
            } else {
                error = errno;
                // exFAT, FAT and NTFS through FUSE, SMB: no hard links.
                linked = error != EPERM && error != EMLINK && error != ENOSYS && error != ENOTSUP &&
                         error != EOPNOTSUPP && error != EXDEV;
            }
        }
        // No way to take a free name without replacing (or a name that
        // holds an empty file: see reserveName): the name is reserved, and
        // the picture renamed over its reservation.
        if (placing != Placing::Placed && (!linked || error == EEXIST)) {
            const int reservation = reserveName(file.target, error);
            if (reservation >= 0) {
                if (rename(file.temporary, file.target) == 0) {
                    placing = Placing::Placed;
                } else {
                    error = errno;
                    // The reservation goes again, unless someone else's
                    // file has taken the name meanwhile.
                    struct stat held, named;
                    if (fstat(reservation, &held) == 0 && stat(file.target, &named) == 0 &&
                        held.st_dev == named.st_dev && held.st_ino == named.st_ino && named.st_size == 0)
                        unlink(file.target);
                }
                close(reservation);  // its lock goes with it
            }
        }
        if (placing != Placing::Placed) placing = error == EEXIST ? Placing::NameTaken : Placing::Failed;
        if (placing == Placing::Placed) error = 0;
    }
    if (placing != Placing::Placed) removeIn(file.folder, file.temporary);
    if (lockHolder >= 0) close(lockHolder);
    file.temporary[0] = '\0';
    closeFolder(file.folder);
    return placing;
}

void discardNewFile(NewFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    if (file.temporary[0] != '\0') removeIn(file.folder, file.temporary);
    file.temporary[0] = '\0';
    closeFolder(file.folder);
}

int removeStaleNewFiles(const char* folder, const char* const* names, std::size_t count, std::int64_t startedAt) {
    DIR* listing = opendir(folder[0] == '\0' ? "." : folder);
    if (listing == nullptr) return 0;
    const int at = dirfd(listing);
    int removed = 0;
    while (const dirent* entry = readdir(listing)) {
        if (!isTemporaryNameOfAny(entry->d_name, names, count)) continue;
        const int held = openat(at, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) continue;
        struct stat status, named;
        // A file another run made a moment ago may not be locked yet, but
        // it is empty then: an empty one counts only when it is older than
        // this run.
        if (fstat(held, &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_size > 0 || static_cast<std::int64_t>(status.st_mtime) < startedAt) &&
            flock(held, LOCK_EX | LOCK_NB) == 0 && fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino && unlinkat(at, entry->d_name, 0) == 0)
            ++removed;
        close(held);
    }
    closedir(listing);
    return removed;
}
