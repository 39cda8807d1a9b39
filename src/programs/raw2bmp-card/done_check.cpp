// The already-converted check: whether a picture already there is this
// RAW's, byte for byte (BMP) or by the record it carries (the others).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

namespace {

// A sink that compares what the library writes with a file's next bytes,
// and stops the conversion at the first difference (or a read that fails:
// a picture that cannot be read whole is not known to be done).
struct Comparer {
    std::FILE* file = nullptr;
    std::vector<unsigned char>* piece = nullptr;
    bool differs = false;
};

int comparePiece(void* context, const void* bytes, std::size_t count) {
    Comparer& comparer = *static_cast<Comparer*>(context);
    comparer.piece->resize(count);
    if (std::fread(comparer.piece->data(), 1, count, comparer.file) != count ||
        std::memcmp(comparer.piece->data(), bytes, count) != 0) {
        comparer.differs = true;
        return 1;
    }
    return 0;
}

}  // namespace

namespace {

// JPEG, PNG and TIFF: the record the picture carries.  The file is read
// whole (a JPEG's digest is over all of it, and none is larger than the
// BMP), the record found and its image digest checked first; then the RAW
// is read through once for its own digest.
bool recordedAs(const Entry& entry, std::FILE* raw, const pictures::Settings& settings, std::string& reason) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(entry.picture, error);
    // The largest picture this program makes of the mode: its BMP's size
    // and the blocks of the format's own structure.
    const std::int64_t most = entry.mode->bmp_bytes + (std::int64_t{1} << 20);
    if (error || static_cast<std::int64_t>(size) > most) {
        reason = "a file of this name is there, not a picture of this program's (kept)";
        return false;
    }
    InputRefusal refusal;
    std::FILE* file = openInput(utf8Of(entry.picture).c_str(), refusal);
    if (file == nullptr) {
        reason = "a picture of this name is there and cannot be read (kept)";
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeFile(file, std::fclose);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    Reader whole{file, -1, 0};
    if (readWhole(whole, bytes.data(), bytes.size()) != RAW2BMP_OK) {
        reason = "a picture of this name is there and cannot be read (kept)";
        return false;
    }
    pictures::Record record;
    const pictures::Found found = pictures::readRecord(settings.format, bytes.data(), bytes.size(), record);
    if (found == pictures::Found::NoRecord) {
        reason = "a file of this name is there, not a picture of this program's (kept)";
        return false;
    }
    if (found == pictures::Found::Damaged) {
        reason = "a picture of this name is there, damaged or cut short (kept): remove it to convert it again";
        return false;
    }
    std::vector<unsigned char>().swap(bytes);
    // The RAW's digest, read through once.
    pictures::Digest digest;
    Reader reader{raw, -1, 0};
    reader.digest = &digest;
    std::vector<unsigned char> piece(std::size_t{1} << 17);
    if (seekTo(raw, 0, SEEK_SET) != 0) reader.error = errno != 0 ? errno : EIO;
    std::int64_t n = reader.error == 0 ? 1 : -1;
    while (n > 0) n = readPiece(&reader, piece.data(), piece.size());
    if (n < 0) {
        reason = std::string("cannot be read: ").append(systemMessage(reader.error != 0 ? reader.error : EIO));
        return false;
    }
    if (record.rawBytes != entry.size || record.rawDigest != digest.value() ||
        static_cast<std::int64_t>(digest.total) != entry.size) {
        reason = "a picture of this name is there, not this RAW's (kept)";
        return false;
    }
    const std::string wanted = pictures::settingsText(settings);
    if (record.settings != wanted) {
        reason = std::string("a picture of this name is there, made as ").append(record.settings);
        reason.append(", not ").append(wanted).append(" (kept): run with those options to count it as done, ");
        reason.append("or convert into another TARGET");
        return false;
    }
    return true;
}

}  // namespace

bool alreadyConverted(const Entry& entry, std::FILE* raw, const pictures::Settings& settings, void* work,
                      std::string& reason) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry.picture, error);
    if (!fs::is_regular_file(status)) {
        reason = "a file of this name is there and is not a picture (kept)";
        return false;
    }
    const bool bmpFormat = settings.format == pictures::Format::Bmp;
    const std::uintmax_t size = fs::file_size(entry.picture, error);
    if (bmpFormat && (error || static_cast<std::int64_t>(size) != entry.mode->bmp_bytes)) {
        reason = std::string("a file of this name is there, ").append(grouped(static_cast<std::int64_t>(size)));
        reason.append(" bytes, not this picture's ").append(grouped(entry.mode->bmp_bytes)).append(" (kept)");
        return false;
    }
    const fs::file_time_type pictureTime = fs::last_write_time(entry.picture, error);
    std::error_code rawError;
    const fs::file_time_type rawTime = fs::last_write_time(entry.raw, rawError);
    if (error || rawError ||
        (pictureTime > rawTime ? pictureTime - rawTime : rawTime - pictureTime) > std::chrono::seconds(2)) {
        reason = "a picture of this name is there with another date than its RAW's (kept)";
        return false;
    }
    if (!bmpFormat) return recordedAs(entry, raw, settings, reason);
    const std::uint32_t flags = settings.interpolate ? RAW2BMP_INTERPOLATE : 0u;
    // All of it: the conversion of the RAW compared, piece by piece as the
    // library writes it, with the file (a read of both files, nothing
    // written; a picture damaged anywhere, or made with the other setting,
    // is not done).
    InputRefusal refusal;
    std::FILE* bmp = openInput(utf8Of(entry.picture).c_str(), refusal);
    if (bmp == nullptr) {
        reason = "a picture of this name is there and cannot be read (kept)";
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeBmp(bmp, std::fclose);
    std::vector<unsigned char> piece;
    const auto sameAs = [&](std::uint32_t withFlags, raw2bmp_status& outcome, Reader& from) {
        Comparer comparer{bmp, &piece, false};
        if (seekTo(raw, 0, SEEK_SET) != 0 || seekTo(bmp, 0, SEEK_SET) != 0) {
            from.error = errno != 0 ? errno : EIO;
            outcome = RAW2BMP_READ_FAILED;
            return false;
        }
        outcome = raw2bmp_stream(work, raw2bmp_work_bytes(), entry.size, withFlags, readPiece, &from, comparePiece,
                                 &comparer);
        return outcome == RAW2BMP_OK && !comparer.differs;
    };
    Reader reader{raw, -1, 0};
    raw2bmp_status converted = RAW2BMP_OK;
    if (sameAs(flags, converted, reader)) return true;
    Reader again{raw, -1, 0};
    if (converted != RAW2BMP_READ_FAILED && sameAs(flags ^ RAW2BMP_INTERPOLATE, converted, again)) {
        reason = (flags & RAW2BMP_INTERPOLATE) != 0
                     ? "a picture of this name is there, made without -i (kept): run without -i to count it as done, "
                       "or convert into another TARGET"
                     : "a picture of this name is there, made with -i (kept): run with -i to count it as done, "
                       "or convert into another TARGET";
        return false;
    }
    if (converted == RAW2BMP_READ_FAILED) {
        const int failure = reader.error != 0 ? reader.error : again.error;
        reason = std::string("cannot be read: ").append(systemMessage(failure != 0 ? failure : EIO));
        return false;
    }
    reason = "a picture of this name is there, not this RAW's with these options (kept)";
    return false;
}

}  // namespace card
