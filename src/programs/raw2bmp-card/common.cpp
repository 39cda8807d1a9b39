/*
 * Gives the card program text for errno values, sizes and paths, and feeds a RAW file's bytes to
 * whoever asks for them. readPiece does the actual reading: it looks at the stop flag, caps the
 * request, reads, then brings the limit, the digest and the run's progress up to date, and leaves
 * an error code in the Reader. readWhole loops over it, so a file read whole is stopped, counted
 * and digested just as a streamed one.
 */
#include "programs/raw2bmp-card/common.h"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace card {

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

std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: the 8 digits of
        // 18215864 get one at i = 2 and i = 5. Testing i > 0 keeps 123456 from starting with a
        // comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? std::string("-").append(out) : out;
}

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

std::int64_t readPiece(void* context, void* buffer, std::size_t count) {
    Reader& reader = *static_cast<Reader*>(context);
    if (reader.stop != nullptr && reader.stop->load(std::memory_order_relaxed)) {
        reader.error = EINTR;
        return -1;
    }
    if (reader.left >= 0 && static_cast<std::int64_t>(count) > reader.left)
        count = static_cast<std::size_t>(reader.left);
    if (count == 0) return 0;
    // Cleared first so that an older failure's value is not reported as this read's; EIO stands in
    // when fread fails without setting errno.
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, count, reader.file);
    if (got == 0 && std::ferror(reader.file)) {
        reader.error = errno != 0 ? errno : EIO;
        return -1;
    }
    if (reader.left >= 0) reader.left -= static_cast<std::int64_t>(got);
    if (reader.digest != nullptr) reader.digest->add(buffer, got);
    if (reader.read != nullptr) {
        *reader.read += static_cast<std::int64_t>(got);
        reader.counted += static_cast<std::int64_t>(got);
    }
    return static_cast<std::int64_t>(got);
}

raw2bmp_status readWhole(Reader& reader, unsigned char* bytes, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const std::int64_t n = readPiece(&reader, bytes + got, size - got);
        if (n < 0) return RAW2BMP_READ_FAILED;
        if (n == 0) return RAW2BMP_TRUNCATED;
        got += static_cast<std::size_t>(n);
    }
    return RAW2BMP_OK;
}

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace card
