#include "driver/file_io.h"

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

std::FILE* createOutput(const char* name, std::FILE* input, OutputRefusal& refusal) {
    refusal = OutputRefusal::CannotCreate;
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return nullptr;
    // Opened without emptying it; sharing everything, as the input allows.
    HANDLE file = CreateFileW(wideName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // A file this call created cannot be the input; one that was there
        // already is emptied only when it is known to be another file.
        const int same = sameFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input))), file);
        if (same != 0 || (GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file))) {
            if (same == 1) refusal = OutputRefusal::IsInput;
            CloseHandle(file);
            return nullptr;
        }
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* output = _fdopen(descriptor, "wb");
    if (output == nullptr) {
        _close(descriptor);
        return nullptr;
    }
    return accepted(output, refusal);
}

#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/loop.h>
#include <sys/ioctl.h>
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

std::FILE* createOutput(const char* name, std::FILE* input, OutputRefusal& refusal) {
    refusal = OutputRefusal::CannotCreate;
    // Opened without O_TRUNC: nothing changes until it is known to be
    // another file than the input.
    const int descriptor = open(name, O_WRONLY | O_CREAT, 0666);
    if (descriptor < 0) return nullptr;
    struct stat in, out;
    std::FILE* output = nullptr;
    if (fstat(fileno(input), &in) == 0 && fstat(descriptor, &out) == 0) {
        if (sameFile(fileno(input), in, descriptor, out)) {
            refusal = OutputRefusal::IsInput;
        } else if (!S_ISREG(out.st_mode) || ftruncate(descriptor, 0) == 0) {
            output = fdopen(descriptor, "wb");
        }
    }
    if (output == nullptr) {
        close(descriptor);
        return nullptr;
    }
    return accepted(output, refusal);
}

#endif
