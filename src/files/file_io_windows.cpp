// The file layer on Windows: names as UTF-16, identities from the volume's
// file ids, new files put in place by ReplaceFileW or a move.
#include "files/file_io.h"

#include <algorithm>
#include <cstring>

#include "files/file_io_shared.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // FILE_ID_INFO; older systems fall back at run time
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace file_io_shared;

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

// Reads up to count bytes from where the file stands, stopping early only
// at its end: how many were read, or -1 when a read failed.
std::int64_t readUpTo(HANDLE file, unsigned char* to, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        DWORD got = 0;
        if (!ReadFile(file, to + done, static_cast<DWORD>(count - done), &got, nullptr)) return -1;
        if (got == 0) break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

// The output's readable start against the input's, however large the
// output says it is.  Both are read from their starts; the input is put
// back at its start.  The first piece is small: an earlier BMP differs from
// a RAW file at once.
Content compareStart(HANDLE output, std::FILE* input, std::int64_t inputSize) {
    if (!SetFilePointerEx(output, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || seekTo(input, 0, SEEK_SET) != 0)
        return Content::Unreadable;
    Content verdict = Content::SameBytes;
    std::int64_t done = 0;
    std::size_t piece = 4096;
    while (done < inputSize) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), inputSize - done));
        const std::int64_t got = readUpTo(output, outputPiece, count);
        if (got <= 0) {
            verdict = got < 0 ? Content::Unreadable : done == 0 ? Content::Empty : Content::StartOfInput;
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        if (std::fread(inputPiece, 1, size, input) != size) {
            verdict = Content::Unreadable;
            break;
        }
        if (std::memcmp(inputPiece, outputPiece, size) != 0) {
            verdict = Content::Differs;
            break;
        }
        done += got;
        if (size < count) {
            verdict = Content::StartOfInput;
            break;
        }
        piece = kComparePiece;
    }
    if (verdict == Content::SameBytes) {
        // A longer file that begins with all of the input may be the input
        // under a view that reports an older, shorter size for it.
        unsigned char beyond = 0;
        const std::int64_t more = readUpTo(output, &beyond, 1);
        verdict = more < 0 ? Content::Unreadable : more == 0 ? Content::SameBytes : Content::StartOfInput;
    }
    std::clearerr(input);
    return seekTo(input, 0, SEEK_SET) == 0 ? verdict : Content::Unreadable;
}

HANDLE handleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

void identify(HANDLE file, FileFacts& facts) {
    Identity identity;
    if (longIdentity(file, identity) || shortIdentity(file, identity)) {
        facts.identified = true;
        facts.identity.volume = identity.volume;
        std::memcpy(facts.identity.id, identity.id, sizeof identity.id);
    }
}

// The facts of the input and of an existing output open as file (readable
// when it could be opened for reading).
OutputFacts factsOf(std::FILE* input, std::int64_t inputSize, HANDLE file, bool readable) {
    OutputFacts facts;
    facts.inputSize = inputSize;
    facts.input.kind = FileKind::Regular;
    identify(handleOf(input), facts.input);
    if (file == INVALID_HANDLE_VALUE) return facts;
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    facts.output.kind = disk ? FileKind::Regular : FileKind::CharacterDevice;
    identify(file, facts.output);
    LARGE_INTEGER size;
    if (disk && GetFileSizeEx(file, &size)) facts.outputSize = size.QuadPart;
    if (disk) facts.content = readable ? compareStart(file, input, inputSize) : Content::Unreadable;
    return facts;
}

// Opens name to be written as it is: devices (NUL, a console), and files
// where no new file can be made beside them.  Opened without emptying it,
// with read access too for comparing its bytes (a file the user may only
// write is opened for writing alone), and shared for reading but not
// writing: while this handle is open a second writer is refused by the
// system.  The input's own handle shares writing, so the input named as
// the output still opens, and is refused by its identity.
// empty: emptied once judged (a conversion written in place); otherwise
// left as it is, to be written over from its start (copyInPlace).  emptied
// is set when an old file was emptied.
std::FILE* openInPlace(const std::wstring& wideName, std::FILE* input, std::int64_t inputSize, Verdict& refusal,
                       bool empty = true, bool* emptied = nullptr) {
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
        refusal = error == ERROR_SHARING_VIOLATION ? Verdict::InUse : Verdict::CannotCreate;
        return nullptr;
    }
    // A file this call created cannot be the input; one that was there
    // already is emptied only when it is known to hold none of it.
    const bool created = error != ERROR_ALREADY_EXISTS;
    Verdict why = created ? Verdict::Write : judgeOutput(factsOf(input, inputSize, file, readable));
    // Judging read the file: it is written from its start.
    LARGE_INTEGER size{};
    if (why == Verdict::Write && !created && GetFileType(file) == FILE_TYPE_DISK) {
        if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN))
            why = Verdict::CannotCreate;
        else if (empty && GetFileSizeEx(file, &size) && size.QuadPart > 0) {
            if (!SetEndOfFile(file))
                why = Verdict::CannotCreate;
            else if (emptied != nullptr)
                *emptied = true;
        }
    }
    const int descriptor =
        why == Verdict::Write ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY) : -1;
    std::FILE* output = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
    if (output == nullptr) {
        if (descriptor >= 0)
            _close(descriptor);
        else
            CloseHandle(file);
        if (created) DeleteFileW(wideName.c_str());
        refusal = why == Verdict::Write ? Verdict::CannotCreate : why;
        return nullptr;
    }
    refusal = Verdict::Write;
    return accepted(output);
}

// ".NAME.raw2bmp-XXXXXX" beside name, with a fresh suffix each attempt.
bool temporaryName(const char* name, char* temporary, int attempt) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int folder = 0;
    for (int i = 0; name[i] != '\0'; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') folder = i + 1;
    return temporaryNameFor(name, folder,
                            mixed(static_cast<std::uint64_t>(now.QuadPart), GetCurrentProcessId(), attempt), temporary);
}

// Writes the finished new file over name in place, for a name that cannot
// be replaced by a rename (a device shown as a file, a volume that refuses
// it, a folder that takes no new file): opened and judged as any output
// written in place, but not emptied first.  The picture is written over
// the old file from its start and only then is the old file cut to the
// picture's length, so a failure part-way never leaves an empty file.
Verdict copyInPlace(const std::wstring& wideName, const std::wstring& wideTemporary, std::FILE* input,
                    std::int64_t inputSize, bool& writeFailed) {
    HANDLE from = CreateFileW(wideTemporary.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) return Verdict::CannotCreate;
    Verdict refusal = Verdict::CannotCreate;
    std::FILE* to = openInPlace(wideName, input, inputSize, refusal, false);
    if (to != nullptr) {
        LARGE_INTEGER length{};
        for (;;) {
            const std::int64_t got = readUpTo(from, outputPiece, kComparePiece);
            if (got <= 0) {
                writeFailed = writeFailed || got < 0;
                break;
            }
            if (std::fwrite(outputPiece, 1, static_cast<std::size_t>(got), to) != static_cast<std::size_t>(got)) {
                writeFailed = true;
                break;
            }
            length.QuadPart += got;
        }
        const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(to)));
        LARGE_INTEGER size{};
        if (!writeFailed && GetFileType(file) == FILE_TYPE_DISK &&
            (!GetFileSizeEx(file, &size) ||
             (size.QuadPart > length.QuadPart &&
              !(SetFilePointerEx(file, length, nullptr, FILE_BEGIN) && SetEndOfFile(file)))))
            writeFailed = true;
        if (std::fclose(to) != 0) writeFailed = true;
    }
    CloseHandle(from);
    return refusal;
}

// A new file for the picture beside the name beside, under a temporary
// name (into temporary); INVALID_HANDLE_VALUE when none can be made.
HANDLE makeNewFile(const char* beside, char* temporary) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        if (!temporaryName(beside, temporary, attempt)) break;
        const std::wstring wideTemporary = wide(temporary);
        file = CreateFileW(wideTemporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) temporary[0] = '\0';
    return file;
}

// A name for target's file in the user's temporary folder (GetTempPathW:
// TMP, TEMP, else the profile's), in UTF-8.
bool besideInTemporaryFolder(const char* target, char* beside) {
    wchar_t folder[kMaxPath];
    const DWORD length = GetTempPathW(kMaxPath, folder);
    if (length == 0 || length >= kMaxPath) return false;
    const int written =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, folder, -1, beside, kMaxPath, nullptr, nullptr);
    if (written <= 0) return false;
    int base = 0;
    for (int i = 0; target[i] != '\0'; ++i)
        if (target[i] == '/' || target[i] == '\\' || target[i] == ':') base = i + 1;
    const std::size_t used = std::strlen(beside), name = std::strlen(target + base);
    if (used + name >= kMaxPath) return false;
    std::memcpy(beside + used, target + base, name + 1);
    return true;
}

HANDLE heldOf(const OutputFile& output) { return reinterpret_cast<HANDLE>(output.held); }

void release(OutputFile& output) {
    if (output.held != -1) CloseHandle(heldOf(output));
    output.held = -1;
}

}  // namespace

std::FILE* openInput(const char* name, InputRefusal& refusal) {
    refusal = InputRefusal::CannotOpen;
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return nullptr;
    std::FILE* input = _wfopen(wideName.c_str(), L"rb");  // a folder does not open
    if (input == nullptr) return nullptr;
    if (GetFileType(handleOf(input)) == FILE_TYPE_PIPE) {
        std::fclose(input);
        refusal = InputRefusal::CannotMeasure;
        return nullptr;
    }
    refusal = InputRefusal::None;
    return accepted(input);
}

std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputFile& output,
                        Verdict& refusal) {
    refusal = Verdict::CannotCreate;
    output.placement = Placement::Direct;
    const std::wstring wideName = wide(name);
    if (wideName.empty() || std::strlen(name) >= kMaxPath) return nullptr;
    std::memcpy(output.target, name, std::strlen(name) + 1);
    const DWORD attributes = GetFileAttributesW(wideName.c_str());
    output.existed = attributes != INVALID_FILE_ATTRIBUTES;
    if (output.existed && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
    HANDLE held = INVALID_HANDLE_VALUE;
    bool readable = true;
    if (output.existed) {
        // Held until the end, shared for reading but not writing: a second
        // conversion, or another program writing it, is kept out (and the
        // old file cannot be replaced while another program has it open).
        held = CreateFileW(wideName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
            (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
            readable = false;
            held = CreateFileW(wideName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (held == INVALID_HANDLE_VALUE) {
            // In use (refused there), read-only (not replaced), or a device.
            output.stream = openInPlace(wideName, input, inputSize, refusal);
            return output.stream;
        }
        if (GetFileType(held) != FILE_TYPE_DISK) {
            CloseHandle(held);
            output.stream = openInPlace(wideName, input, inputSize, refusal);
            return output.stream;
        }
        // A symbolic link is followed: the file it ends at is replaced, and
        // the link stays.
        wchar_t final[kMaxPath];
        const DWORD length = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                 ? GetFinalPathNameByHandleW(held, final, kMaxPath, FILE_NAME_NORMALIZED)
                                 : 0;
        if (length > 0 && length < kMaxPath &&
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, final, -1, output.target, kMaxPath, nullptr, nullptr) ==
                0)
            std::memcpy(output.target, name, std::strlen(name) + 1);
    }
    HANDLE file = makeNewFile(output.target, output.temporary);
    // An old file in a folder that takes no new file: the picture is made
    // whole in the temporary folder and copied over the old file at the
    // end, so that a conversion that fails leaves the old picture as it
    // was.  Only where even that cannot be is the old file emptied and
    // written as it is (emptied says so).
    char beside[kMaxPath];
    if (file == INVALID_HANDLE_VALUE && output.existed && besideInTemporaryFolder(output.target, beside)) {
        file = makeNewFile(beside, output.temporary);
        output.inPlace = file != INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) {
        output.temporary[0] = '\0';
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        output.stream = openInPlace(wideName, input, inputSize, refusal, true, &output.emptied);
        return output.stream;
    }
    output.held = reinterpret_cast<std::intptr_t>(held);
    const Verdict why = judgeOutput(factsOf(input, inputSize, held, readable));
    const int descriptor =
        why == Verdict::Write ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY) : -1;
    std::FILE* stream = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
    if (stream == nullptr) {
        if (descriptor >= 0)
            _close(descriptor);
        else
            CloseHandle(file);
        DeleteFileW(wide(output.temporary).c_str());
        output.temporary[0] = '\0';
        release(output);
        refusal = why == Verdict::Write ? Verdict::CannotCreate : why;
        return nullptr;
    }
    return writeIntoNewFile(output, stream, refusal);
}

Verdict finishOutput(OutputFile& output, std::FILE* input, std::int64_t inputSize, bool whole, bool& writeFailed) {
    std::FILE* stream = streamToFinish(output, writeFailed);
    if (stream == nullptr) return Verdict::Write;
    if (std::fclose(stream) != 0) writeFailed = true;
    if (output.placement == Placement::Direct) return Verdict::Write;
    if (output.existed && (!whole || writeFailed)) {
        // A partial picture never takes the place of the old file.
        release(output);
        DeleteFileW(wide(output.temporary).c_str());
        output.temporary[0] = '\0';
        return Verdict::Write;
    }

    // Once more: the name must not now hold the input.
    const std::wstring wideName = wide(output.target);
    const std::wstring wideTemporary = wide(output.temporary);
    Verdict verdict = Verdict::Write;
    HANDLE now = CreateFileW(wideName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now != INVALID_HANDLE_VALUE) {
        verdict = judgeOutput(factsOf(input, inputSize, now, true));
        CloseHandle(now);
    }
    release(output);
    if (verdict == Verdict::Write && output.inPlace) {
        // Made in the temporary folder: copied over the old file.
        verdict = copyInPlace(wideName, wideTemporary, input, inputSize, writeFailed);
    } else if (verdict == Verdict::Write) {
        // ReplaceFileW keeps the old file's permissions, and fails, rather
        // than mixing two files, while another program has the old one
        // open; a name that is free now takes a plain move.  The old file's
        // attributes (hidden, archive, ...) are given to the new one first,
        // since not every ReplaceFileW keeps them (Wine's moves the file).
        const DWORD kept =
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD attributes = output.existed ? GetFileAttributesW(wideName.c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kept) != 0)
            SetFileAttributesW(wideTemporary.c_str(), attributes & kept);
        const bool replaced =
            output.existed &&
            ReplaceFileW(wideName.c_str(), wideTemporary.c_str(), nullptr,
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
        if (!replaced && !MoveFileExW(wideTemporary.c_str(), wideName.c_str(), MOVEFILE_REPLACE_EXISTING))
            verdict = copyInPlace(wideName, wideTemporary, input, inputSize, writeFailed);
        else
            output.temporary[0] = '\0';  // it is the output now
    }
    if (output.temporary[0] != '\0') DeleteFileW(wideTemporary.c_str());
    output.temporary[0] = '\0';
    return verdict;
}

bool inputStateOf(std::FILE* input, InputState& state) {
    FILE_BASIC_INFO times;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(handleOf(input), FileBasicInfo, &times, sizeof times) ||
        !GetFileSizeEx(handleOf(input), &size))
        return false;
    state.size = size.QuadPart;
    state.modified = times.LastWriteTime.QuadPart;
    state.changed = times.ChangeTime.QuadPart;
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(handleOf(input), FileStandardInfo, &standard, sizeof standard))
        state.links = standard.NumberOfLinks;
    return true;
}

// A FILETIME counts 100 ns ticks from 1601 UTC, 11,644,473,600 s before
// 1970 (369 years, 89 of them leap years).
std::int64_t secondsSince1970(std::int64_t modified) {
    constexpr std::int64_t kTicksPerSecond = 10000000;
    const std::int64_t ticks = modified - 11644473600 * kTicksPerSecond;
    return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

namespace {

int errnoOf(DWORD code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return ENOENT;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EIO;
    }
}

}  // namespace

bool identityOfName(const char* name, FileIdentity& identity) {
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return false;
    // Backup semantics: folders open too.
    HANDLE handle =
        CreateFileW(wideName.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileFacts facts;
    identify(handle, facts);
    CloseHandle(handle);
    identity = facts.identity;
    return facts.identified;
}

std::FILE* createNewFile(const char* target, std::FILE* input, std::int64_t inputSize, NewFile& file, int& error,
                         Verdict& refusal) {
    error = ENAMETOOLONG;
    refusal = Verdict::Write;
    file.stream = nullptr;
    file.temporary[0] = '\0';
    // Windows tells no storage under a file: a new name is judged by the
    // identities alone, which a file that does not exist yet cannot share.
    const Verdict why = judgeOutput(factsOf(input, inputSize, INVALID_HANDLE_VALUE, false));
    if (why != Verdict::Write) {
        refusal = why;
        return nullptr;
    }
    const std::size_t length = std::strlen(target);
    if (length >= kMaxPath || wide(target).empty()) return nullptr;
    std::memcpy(file.target, target, length + 1);
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        if (!temporaryName(file.target, file.temporary, attempt)) break;
        handle = CreateFileW(wide(file.temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            error = errnoOf(code);
            if (code != ERROR_FILE_EXISTS) break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        file.temporary[0] = '\0';
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    std::FILE* stream = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
    if (stream == nullptr) {
        error = EIO;
        if (descriptor >= 0)
            _close(descriptor);
        else
            CloseHandle(handle);
        DeleteFileW(wide(file.temporary).c_str());
        file.temporary[0] = '\0';
        return nullptr;
    }
    file.stream = accepted(stream);
    error = 0;
    return stream;
}

Placing placeNewFile(NewFile& file, std::int64_t modified, int& error) {
    error = 0;
    if (file.stream == nullptr) return Placing::Failed;
    if (flushFailed(file.stream)) error = errno != 0 ? errno : EIO;
    if (std::fclose(file.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    file.stream = nullptr;
    const std::wstring wideTemporary = wide(file.temporary);
    Placing placing = Placing::Failed;
    if (error == 0) {
        // The time is set by a handle of its own, after the last write:
        // closing a handle that wrote would set it again.
        // It stays open until the move, so that another run never takes
        // the file for one a killed run left (removeStaleNewFiles).
        HANDLE handle = CreateFileW(wideTemporary.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            FILETIME time;
            time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) & 0xFFFFFFFFu);
            time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modified) >> 32);
            SetFileTime(handle, nullptr, nullptr, &time);
        }
        if (MoveFileExW(wideTemporary.c_str(), wide(file.target).c_str(), 0)) {
            placing = Placing::Placed;
        } else {
            const DWORD code = GetLastError();
            error = errnoOf(code);
            placing = error == EEXIST ? Placing::NameTaken : Placing::Failed;
        }
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    if (placing != Placing::Placed) DeleteFileW(wideTemporary.c_str());
    file.temporary[0] = '\0';
    return placing;
}

void discardNewFile(NewFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    if (file.temporary[0] != '\0') DeleteFileW(wide(file.temporary).c_str());
    file.temporary[0] = '\0';
}

int removeStaleNewFiles(const char* folderName, const char* const* names, std::size_t count, std::int64_t) {
    const std::wstring folder = wide(folderName);
    if (folder.empty() && folderName[0] != '\0') return 0;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L".*.raw2bmp-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    do {
        char name[kMaxPath];
        if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) == 0 ||
            !isTemporaryNameOfAny(name, names, count) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        const std::wstring path = folder + found.cFileName;
        // Opened for itself alone: a file another run still writes is in
        // use and refuses that.
        const HANDLE alone = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (alone == INVALID_HANDLE_VALUE) continue;
        CloseHandle(alone);
        ++removed;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return removed;
}
