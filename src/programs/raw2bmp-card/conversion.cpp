// One conversion: a RAW file of the card into a new picture below the
// target, put in place only once whole.
#include <cerrno>
#include <memory>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

namespace {

struct Writer {
    std::FILE* file = nullptr;
    int error = 0;
    const std::atomic<bool>* stop = nullptr;
};

int writePiece(void* context, const void* bytes, std::size_t count) {
    Writer& writer = *static_cast<Writer*>(context);
    if (writer.stop != nullptr && writer.stop->load(std::memory_order_relaxed)) {
        writer.error = EINTR;
        return 1;
    }
    errno = 0;
    if (std::fwrite(bytes, 1, count, writer.file) != count) {
        writer.error = errno != 0 ? errno : EIO;
        return 1;
    }
    return 0;
}

// Why a picture was not written where the facts put the RAW itself, or
// what it is read from, at stake.
const char* refusalReason(Verdict refusal) {
    switch (refusal) {
        case Verdict::IsInput:
            return "its picture would be written onto the storage this RAW is read from (not written)";
        case Verdict::SameBytes:
        case Verdict::MayBeInput:
            return "its picture's name shows this RAW's bytes (not written)";
        case Verdict::InUse:
            return "its picture's name is in use by another program (not written)";
        default:
            return "its picture cannot be created";
    }
}

}  // namespace

Result convertEntry(const Entry& entry, std::uint32_t flags, void* work, const std::atomic<bool>* stop,
                    std::atomic<std::int64_t>* read, std::int64_t* counted) {
    Result result;
    result.outcome = Outcome::Failed;
    InputRefusal refusal;
    errno = 0;
    std::FILE* raw = openInput(utf8Of(entry.raw).c_str(), refusal);
    if (raw == nullptr) {
        result.reason = std::string("cannot be read: ").append(systemMessage(errno != 0 ? errno : EIO));
        return result;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeRaw(raw, std::fclose);
    const std::int64_t size = fileSizeOf(raw);
    Entry now = entry;
    now.size = size;
    now.mode = raw2bmp_detect(size);
    if (now.mode == nullptr) {
        result.reason = wrongSizeReason(size);
        return result;
    }
    // An empty file under the name is no picture: a killed run's
    // reservation of the name (see placeNewFile), taken over when the
    // picture is put in place, or the name in use by another run now.
    std::error_code error;
    const fs::file_status there = fs::symlink_status(now.bmp, error);
    if (fs::exists(there) && !(fs::is_regular_file(there) && fs::file_size(now.bmp, error) == 0 && !error)) {
        if (alreadyConverted(now, raw, flags, work, result.reason)) result.outcome = Outcome::AlreadyThere;
        return result;
    }
    fs::create_directories(now.bmp.parent_path(), error);
    if (error) {
        result.outcome = diskFull(error.value()) ? Outcome::DiskFull : Outcome::Failed;
        result.reason = std::string("cannot make its folder: ").append(error.message());
        return result;
    }
    InputState start;
    inputStateOf(raw, start);
    NewFile file;
    int failure = 0;
    Verdict verdict = Verdict::Write;
    if (createNewFile(utf8Of(now.bmp).c_str(), raw, size, file, failure, verdict) == nullptr) {
        if (verdict != Verdict::Write) {
            result.reason = refusalReason(verdict);
            return result;
        }
        result.outcome = diskFull(failure) ? Outcome::DiskFull : Outcome::Failed;
        result.reason = std::string("cannot be created: ").append(systemMessage(failure));
        return result;
    }
    Reader reader{raw, -1, 0, stop, read};
    // How much of the run's progress this file's reads gave, whatever the
    // outcome: the caller adds the rest of its size.
    struct Counted {
        std::int64_t* to;
        const Reader& reader;
        ~Counted() {
            if (to != nullptr) *to = reader.counted;
        }
    } countedOnReturn{counted, reader};
    Writer writer{file.stream, 0, stop};
    const raw2bmp_status status =
        raw2bmp_stream(work, raw2bmp_work_bytes(), size, flags, readPiece, &reader, writePiece, &writer);
    if (status != RAW2BMP_OK) {
        discardNewFile(file);
        if (stop != nullptr && stop->load()) {
            result.outcome = Outcome::Stopped;
            result.reason = "stopped";
        } else if (status == RAW2BMP_READ_FAILED) {
            result.reason = std::string("cannot be read: ").append(systemMessage(reader.error));
        } else if (status == RAW2BMP_WRITE_FAILED) {
            result.outcome = diskFull(writer.error) ? Outcome::DiskFull : Outcome::Failed;
            result.reason = std::string("cannot be written: ").append(systemMessage(writer.error));
        } else {
            result.reason = raw2bmp_status_text(status);
        }
        return result;
    }
    InputState end;
    if (!inputStateOf(raw, end) || !unchanged(start, end)) {
        discardNewFile(file);
        result.reason = "changed while it was read";
        return result;
    }
    switch (placeNewFile(file, start.modified, failure)) {
        case Placing::Placed:
            result.outcome = Outcome::Converted;
            break;
        case Placing::NameTaken:
            // Another run at once into the same TARGET may have put this
            // very picture there meanwhile: that is done, not failed.
            if (seekTo(raw, 0, SEEK_SET) == 0 && alreadyConverted(now, raw, flags, work, result.reason))
                result.outcome = Outcome::AlreadyThere;
            else
                result.reason = "a file of this name appeared meanwhile (kept)";
            break;
        case Placing::Failed:
            result.outcome = diskFull(failure) ? Outcome::DiskFull : Outcome::Failed;
            result.reason = std::string("cannot be written: ").append(systemMessage(failure));
            break;
    }
    return result;
}

}  // namespace card
