#include "files/file_io_shared.h"

#include <cstring>

namespace file_io_shared {

// A stream as the converter uses it: unbuffered, since the decoders read
// and write in large batches of their own, so that each batch (and the
// header) is one call to the system with no copy through a stream buffer.
std::FILE* accepted(std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// Scratch for comparing an existing output with the input, piece by piece:
// fixed buffers, so that the comparison itself allocates nothing (opening
// a name on Windows does: the name is made a UTF-16 string first).
unsigned char inputPiece[kComparePiece];
unsigned char outputPiece[kComparePiece];

// ".NAME.raw2bmp-XXXXXX" in the folder of target (its first folder bytes):
// the new file a picture is written into before it takes target's name,
// hidden and recognisable.  The suffix comes from seed (a clock, the
// process and the attempt), so that conversions side by side and retries
// get names of their own.  False when the name would not fit.
bool temporaryNameFor(const char* target, int folder, std::uint64_t seed, char* name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char suffix[7];
    for (int i = 0; i < 6; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        suffix[i] = kLetters[(seed >> 33) % (sizeof kLetters - 1)];
    }
    suffix[6] = '\0';
    // The 16 bytes it adds must leave the name within the 255 bytes a file
    // system allows: a longer name is cut, at the start of a character
    // (UTF-8).
    const char* base = target + folder;
    std::size_t keep = std::strlen(base);
    if (keep + 16 > 255) {
        keep = 255 - 16;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    }
    const int length =
        std::snprintf(name, kMaxPath, "%.*s.%.*s.raw2bmp-%s", folder, target, static_cast<int>(keep), base, suffix);
    return length > 0 && length < kMaxPath;
}

// Whether name (a file name alone) is one temporaryNameFor makes for the
// file name base: "." base (cut as there) ".raw2bmp-" and six letters or
// digits.
bool isTemporaryNameOf(const char* name, const char* base) {
    std::size_t keep = std::strlen(base);
    if (keep + 16 > 255) {
        keep = 255 - 16;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    }
    static constexpr char kMark[] = ".raw2bmp-";
    const std::size_t mark = sizeof kMark - 1;
    if (std::strlen(name) != 1 + keep + mark + 6 || name[0] != '.' || std::strncmp(name + 1, base, keep) != 0 ||
        std::strncmp(name + 1 + keep, kMark, mark) != 0)
        return false;
    for (const char* c = name + 1 + keep + mark; *c != '\0'; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))) return false;
    return true;
}

bool isTemporaryNameOfAny(const char* name, const char* const* names, std::size_t count) {
    if (name[0] != '.' || std::strstr(name, ".raw2bmp-") == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (isTemporaryNameOf(name, names[i])) return true;
    return false;
}

std::uint64_t mixed(std::uint64_t clock, std::uint64_t process, int attempt) {
    return clock ^ (process << 32) ^ (static_cast<std::uint64_t>(attempt + 1) * 0x9E3779B97F4A7C15ull);
}

// True when flushing the stream failed, or an earlier write did.  Checked
// on its own before the close, since not every C library's fclose reports
// a failure to write what it flushes.
bool flushFailed(std::FILE* stream) { return !(std::fflush(stream) == 0 && std::ferror(stream) == 0); }

std::FILE* writeIntoNewFile(OutputFile& output, std::FILE* stream, Verdict& refusal) {
    output.placement = Placement::Rename;
    output.stream = stream;
    refusal = Verdict::Write;
    return accepted(stream);
}

std::FILE* streamToFinish(OutputFile& output, bool& writeFailed) {
    writeFailed = false;
    std::FILE* stream = output.stream;
    if (stream == nullptr) return nullptr;
    output.stream = nullptr;
    // Every byte was written before (the stream is unbuffered), but a file
    // system may report a full disk or quota only at the close (network and
    // FUSE file systems, Windows's network shares do).
    writeFailed = flushFailed(stream);
    return stream;
}

}  // namespace file_io_shared
