#include "driver/file_io.h"

#include <algorithm>
#include <cstring>

namespace {

// A stream as the converter uses it: unbuffered, since the decoders read
// and write in large batches of their own, so that each batch (and the
// header) is one call to the system with no copy through a stream buffer.
template <typename Refusal>
std::FILE* accepted(std::FILE* stream, Refusal& refusal) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    refusal = Refusal::None;
    return stream;
}

// Scratch for comparing an existing output with the input, piece by piece:
// fixed, since nothing on the way to a conversion allocates.
constexpr std::size_t kComparePiece = std::size_t{1} << 16;
unsigned char inputPiece[kComparePiece];
unsigned char outputPiece[kComparePiece];

// Whether the output holds exactly the input's bytes: 1 yes, 0 no, -1 when
// it cannot be told (a read failed).  The input is read from its start
// (where it stands) and put back there; readOutput(to, count) reads the
// output's next count bytes, all of them or fails.
template <typename ReadOutput>
int sameBytes(std::FILE* input, std::int64_t size, ReadOutput readOutput) {
    int verdict = 1;
    for (std::int64_t done = 0; done < size && verdict == 1;) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kComparePiece, size - done));
        if (std::fread(inputPiece, 1, count, input) != count || !readOutput(outputPiece, count))
            verdict = -1;
        else if (std::memcmp(inputPiece, outputPiece, count) != 0)
            verdict = 0;
        done += static_cast<std::int64_t>(count);
    }
    std::clearerr(input);
    return seekTo(input, 0, SEEK_SET) == 0 ? verdict : -1;
}

}  // namespace

#if defined(_WIN32)
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // FILE_ID_INFO; older systems fall back at run time
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The UTF-16 name for a UTF-8 one; empty when the name is empty or not
// valid UTF-8, so that nothing of another name is ever opened.
std::wstring wide(const char* utf8) {
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (count <= 1) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<std::size_t>(count));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, buffer.data(), count);
    return std::wstring(buffer.data());
}

// A file's identity: the volume's serial number and the file's index on it.
// Volumes that have them give 128-bit ids (FILE_ID_INFO); the older 64-bit
// index serves where they do not.  Neither depends on the drive letter,
// the case or the extension of the name the file was opened by.
struct Identity {
    ULONGLONG volume;
    unsigned char id[16];
};

bool longIdentity(HANDLE file, Identity& identity) {
    FILE_ID_INFO info;
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &info, sizeof info)) return false;
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
    return true;
}

bool shortIdentity(HANDLE file, Identity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity = Identity{info.dwVolumeSerialNumber, {}};
    std::memcpy(identity.id, &info.nFileIndexLow, sizeof info.nFileIndexLow);
    std::memcpy(identity.id + 4, &info.nFileIndexHigh, sizeof info.nFileIndexHigh);
    return true;
}

bool sameIdentity(const Identity& a, const Identity& b) {
    return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

// 1: the same file, 0: different files, -1: cannot be told.
int sameFile(HANDLE a, HANDLE b) {
    Identity x, y;
    if (longIdentity(a, x) && longIdentity(b, y)) return sameIdentity(x, y) ? 1 : 0;
    if (shortIdentity(a, x) && shortIdentity(b, y)) return sameIdentity(x, y) ? 1 : 0;
    return -1;
}

// The next count bytes of a file, all of them, or false.
bool readFully(HANDLE file, unsigned char* to, std::size_t count) {
    while (count > 0) {
        DWORD got = 0;
        if (!ReadFile(file, to, static_cast<DWORD>(count), &got, nullptr) || got == 0) return false;
        to += got;
        count -= got;
    }
    return true;
}

// Why an output that was there already may not be emptied, or None.
OutputRefusal examineExisting(HANDLE file, bool readable, std::FILE* input, std::int64_t inputSize) {
    const int same = sameFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input))), file);
    if (same != 0) return same == 1 ? OutputRefusal::IsInput : OutputRefusal::CannotCreate;
    if (GetFileType(file) != FILE_TYPE_DISK) return OutputRefusal::None;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return OutputRefusal::CannotCreate;
    if (size.QuadPart == inputSize) {
        // The input's size: perhaps the input under an identity of its own
        // (a share mapped twice), perhaps a copy; either way not emptied.
        const int bytes =
            readable ? sameBytes(input, inputSize,
                                 [file](unsigned char* to, std::size_t count) { return readFully(file, to, count); })
                     : -1;
        if (bytes != 0) return bytes == 1 ? OutputRefusal::IsInput : OutputRefusal::CannotCreate;
        if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return OutputRefusal::CannotCreate;
    }
    return SetEndOfFile(file) ? OutputRefusal::None : OutputRefusal::CannotCreate;
}

}  // namespace

std::FILE* openInput(const char* name, InputRefusal& refusal) {
    refusal = InputRefusal::CannotOpen;
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return nullptr;
    std::FILE* input = _wfopen(wideName.c_str(), L"rb");  // a folder does not open
    if (input == nullptr) return nullptr;
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)))) == FILE_TYPE_PIPE) {
        std::fclose(input);
        refusal = InputRefusal::CannotMeasure;
        return nullptr;
    }
    return accepted(input, refusal);
}

std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputRefusal& refusal) {
    refusal = OutputRefusal::CannotCreate;
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return nullptr;
    // Opened without emptying it, with read access too for comparing its
    // bytes (a file the user may only write is opened for writing alone),
    // and shared for reading but not writing: while this handle is open a
    // second writer is refused by the system.  The input's own handle shares
    // writing, so the input named as the output still opens, and is refused
    // by its identity.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    bool readable = true;
    HANDLE file = CreateFileW(wideName.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        readable = false;
        file =
            CreateFileW(wideName.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (error == ERROR_SHARING_VIOLATION) refusal = OutputRefusal::InUse;
        return nullptr;
    }
    // A file this call created cannot be the input; one that was there
    // already is emptied only when it is known to hold none of it.
    const bool created = error != ERROR_ALREADY_EXISTS;
    const OutputRefusal why = created ? OutputRefusal::None : examineExisting(file, readable, input, inputSize);
    const int descriptor =
        why == OutputRefusal::None ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY) : -1;
    std::FILE* output = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
    if (output == nullptr) {
        if (descriptor >= 0)
            _close(descriptor);
        else
            CloseHandle(file);
        if (created) DeleteFileW(wideName.c_str());
        if (why != OutputRefusal::None) refusal = why;
        return nullptr;
    }
    return accepted(output, refusal);
}

#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

static_assert(sizeof(off_t) == 8,
              "64-bit file offsets (_FILE_OFFSET_BITS=64): files of 2 GiB and more, 64-bit inode numbers");
#if defined(__linux__)
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace {

// A loop device reads and writes a file: true when the device open as
// descriptor is one, backed by the file that other describes.
bool loopsOver(int descriptor, const struct stat& device, const struct stat& other) {
#if defined(__linux__)
    loop_info64 loop{};
    return S_ISBLK(device.st_mode) && ioctl(descriptor, LOOP_GET_STATUS64, &loop) == 0 &&
           loop.lo_device == static_cast<std::uint64_t>(other.st_dev) &&
           loop.lo_inode == static_cast<std::uint64_t>(other.st_ino);
#else
    (void)descriptor;
    (void)device;
    (void)other;
    return false;
#endif
}

// The same file: the same inode on the same device; for device files, two
// nodes of one device (mknod can make any number of them); or a loop
// device and the file it is backed by.
bool sameFile(int a, const struct stat& aStatus, int b, const struct stat& bStatus) {
    if (aStatus.st_dev == bStatus.st_dev && aStatus.st_ino == bStatus.st_ino) return true;
    const bool blocks = S_ISBLK(aStatus.st_mode) && S_ISBLK(bStatus.st_mode);
    const bool characters = S_ISCHR(aStatus.st_mode) && S_ISCHR(bStatus.st_mode);
    if ((blocks || characters) && aStatus.st_rdev == bStatus.st_rdev) return true;
    return loopsOver(a, aStatus, bStatus) || loopsOver(b, bStatus, aStatus);
}

#if defined(__linux__)
// The storage under a file, as the kernel shows it to every user in
// /sys/dev/block/MAJOR:MINOR: a block device's folder there has "dev"
// (its own numbers), "partition" when it is a partition (the folder above
// it is then its whole disk), and "loop/backing_file" when it is a loop
// device (the path of the file it reads and writes).

// The block device a file's bytes are kept on: a device node's own
// device, or the one its file system lives on.
dev_t storageOf(const struct stat& status) { return S_ISBLK(status.st_mode) ? status.st_rdev : status.st_dev; }

// The text of /sys/dev/block/MAJOR:MINOR/leaf without its line end, or false.
bool blockDeviceText(dev_t device, const char* leaf, char* text, std::size_t size) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), leaf);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t got = read(file, text, size - 1);
    close(file);
    if (got <= 0) return false;
    std::size_t end = static_cast<std::size_t>(got);
    while (end > 0 && text[end - 1] == '\n') --end;
    text[end] = '\0';
    return true;
}

// The whole disk a block device belongs to: a partition's disk, otherwise
// the device itself.  False when the kernel knows no such block device
// (a file system without one, such as tmpfs, or no sysfs).
bool wholeDiskOf(dev_t device, dev_t& whole) {
    char text[32];
    if (!blockDeviceText(device, "dev", text, sizeof text)) return false;
    whole = device;
    if (blockDeviceText(device, "partition", text, sizeof text) &&
        blockDeviceText(device, "../dev", text, sizeof text)) {
        char* colon = nullptr;
        const auto wholeMajor = static_cast<unsigned>(std::strtoul(text, &colon, 10));
        if (*colon == ':') whole = makedev(wholeMajor, static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 10)));
    }
    return true;
}

// One device holds the other: the same device, or a partition and its disk.
bool nested(dev_t a, dev_t b) {
    if (a == b) return true;
    dev_t wholeA = a, wholeB = b;
    return wholeDiskOf(a, wholeA) && wholeDiskOf(b, wholeB) && (wholeA == b || wholeB == a);
}

// The device, or the disk it is a partition of, is a loop device over file.
bool loopBacks(dev_t device, const struct stat& file) {
    dev_t whole = device;
    if (!wholeDiskOf(device, whole)) return false;
    for (const dev_t loop : {device, whole}) {
        char backing[4096];
        struct stat status;
        if (blockDeviceText(loop, "loop/backing_file", backing, sizeof backing) && stat(backing, &status) == 0 &&
            status.st_dev == file.st_dev && status.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// Writing the output would write over the storage the input is read from:
// the output is the device the input lives on (or is), a partition of it
// or its whole disk; the input is a device that holds the output's file
// system; or the output is the file behind the loop device the input lives
// on.
bool writesUnderInput(const struct stat& in, const struct stat& out) {
    const dev_t under = storageOf(in);
    if (S_ISBLK(out.st_mode) && nested(out.st_rdev, under)) return true;
    if (S_ISBLK(in.st_mode) && nested(in.st_rdev, storageOf(out))) return true;
    return S_ISREG(out.st_mode) && loopBacks(under, out);
}
#else
bool writesUnderInput(const struct stat&, const struct stat&) { return false; }
#endif

// The next count bytes of a file, all of them, or false.
bool readFully(int file, unsigned char* to, std::size_t count) {
    while (count > 0) {
        const ssize_t got = read(file, to, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The size of an open regular file or block device; -1 for anything else.
std::int64_t sizeOfOpen(int descriptor, const struct stat& status) {
    if (S_ISREG(status.st_mode)) return static_cast<std::int64_t>(status.st_size);
    if (!S_ISBLK(status.st_mode)) return -1;
    const off_t end = lseek(descriptor, 0, SEEK_END);
    return lseek(descriptor, 0, SEEK_SET) == 0 ? static_cast<std::int64_t>(end) : -1;
}

// Whether the output, open for writing only, holds the input's bytes (as
// sameBytes).  It is read through a second descriptor, opened by its name
// and checked to be the same file.
int outputHoldsInput(const char* name, const struct stat& out, std::FILE* input, std::int64_t size) {
    const int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return -1;
    struct stat status;
    int verdict = -1;
    if (fstat(reader, &status) == 0 && status.st_dev == out.st_dev && status.st_ino == out.st_ino)
        verdict = sameBytes(input, size,
                            [reader](unsigned char* to, std::size_t count) { return readFully(reader, to, count); });
    close(reader);
    return verdict;
}

// Why the output open as descriptor may not be emptied, or None.  Held
// first, so that nothing else writes it while it is looked at.
OutputRefusal examine(const char* name, int descriptor, const struct stat& out, std::FILE* input, const struct stat& in,
                      std::int64_t inputSize) {
    if (S_ISREG(out.st_mode) && flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return OutputRefusal::InUse;
    if (sameFile(fileno(input), in, descriptor, out) || writesUnderInput(in, out)) return OutputRefusal::IsInput;
    if (sizeOfOpen(descriptor, out) == inputSize) {
        // The input's size: perhaps the input under an identity of its own
        // (a mirror, an overlay, a case-folding driver, a second loop
        // device), perhaps a copy; either way not emptied.
        const int same = outputHoldsInput(name, out, input, inputSize);
        if (same != 0) return same == 1 ? OutputRefusal::IsInput : OutputRefusal::CannotCreate;
    }
    return OutputRefusal::None;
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
    return accepted(input, refusal);
}

std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputRefusal& refusal) {
    refusal = OutputRefusal::CannotCreate;
    // Created afresh where the name is free; otherwise opened without
    // O_TRUNC, so that nothing changes until the file is known to hold
    // none of the input.  (A name that is a link to a missing file is
    // created through the link, as before.)
    bool created = true;
    int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        created = false;
        descriptor = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (descriptor < 0) return nullptr;
    struct stat in, out;
    const bool known = fstat(fileno(input), &in) == 0 && fstat(descriptor, &out) == 0;
    OutputRefusal why = known ? examine(name, descriptor, out, input, in, inputSize) : OutputRefusal::CannotCreate;
    // Only a file that holds something is emptied: truncating an empty one
    // changes nothing, yet makes ext4 start writing it back when it is
    // closed (its guard for files replaced by truncation), which a new
    // output need not wait for.
    if (why == OutputRefusal::None && S_ISREG(out.st_mode) && out.st_size > 0 && ftruncate(descriptor, 0) != 0)
        why = OutputRefusal::CannotCreate;
    std::FILE* output = why == OutputRefusal::None ? fdopen(descriptor, "wb") : nullptr;
    if (output == nullptr) {
        // A file made here and refused is removed again, unless another
        // conversion has taken it over meanwhile.
        struct stat named;
        if (created && known && why != OutputRefusal::InUse && stat(name, &named) == 0 && named.st_dev == out.st_dev &&
            named.st_ino == out.st_ino)
            unlink(name);
        close(descriptor);
        if (why != OutputRefusal::None) refusal = why;
        return nullptr;
    }
    return accepted(output, refusal);
}

#endif
