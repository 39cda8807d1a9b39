// One conversion: a RAW file of the card into a new picture below the
// target, put in place only once whole.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

namespace {

// The library and the encoders hand back just a status or a flag, so error keeps the errno that
// convertEntry needs for its message. It stays 0 unless the file itself failed or the run was
// stopped, and rowsInto relies on that to tell a failed write from a failed encoder.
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
    // A short count is a failure even if some bytes went out; the caller then discards the whole
    // new file, so nothing is retried here.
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

// A JPEG: the RAW read whole and digested, its planes, the JPEG encoded in
// memory (its record, before the data, vouches for all of it), written
// out.  At most the RAW and its planes at once, then the planes and the
// JPEG.
raw2bmp_status jpegInto(const Entry& entry, Reader& reader, Writer& writer, const pictures::Settings& settings,
                        std::int64_t modified, std::string& failure) {
    const raw2bmp_mode& mode = *entry.mode;
    std::vector<unsigned char> raw(static_cast<std::size_t>(entry.size));
    const raw2bmp_status read = readWhole(reader, raw.data(), raw.size());
    if (read != RAW2BMP_OK) return read;
    const std::uint64_t rawDigest = pictures::digestOf(raw.data(), raw.size());
    const std::size_t lumaBytes = static_cast<std::size_t>(mode.width) * static_cast<std::size_t>(mode.height);
    const std::size_t chromaBytes =
        static_cast<std::size_t>(mode.chroma_width) * static_cast<std::size_t>(mode.chroma_height);
    // One buffer holds the three planes end to end. With 8 x 4 luma and 4 x 2 chroma it is 32 + 2
    // * 8 = 48 bytes, the chroma planes starting at 32 and 40.
    std::vector<unsigned char> samples(lumaBytes + 2 * chromaBytes);
    const raw2bmp_planes planes{
        samples.data(),    mode.width, lumaBytes, samples.data() + lumaBytes, samples.data() + lumaBytes + chromaBytes,
        mode.chroma_width, chromaBytes};
    const raw2bmp_status split = raw2bmp_to_planes(raw.data(), raw.size(), &planes);
    if (split != RAW2BMP_OK) return split;
    // Swapping with an empty vector gives the RAW's memory back before the encoder runs; clear()
    // would keep it. The digest was taken above because the bytes are gone from here on.
    std::vector<unsigned char>().swap(raw);
    const pictures::Facts facts{entry.mode, modified};
    std::vector<unsigned char> jpeg;
    if (!pictures::encodeJpeg(planes, facts, settings, entry.size, rawDigest, jpeg, failure))
        return RAW2BMP_BAD_ARGUMENT;
    // Written in pieces so that writePiece sees the stop flag between them: 300,000 bytes go out
    // as 131,072, 131,072 and 37,856.
    constexpr std::size_t kPiece = std::size_t{1} << 17;
    for (std::size_t at = 0; at < jpeg.size(); at += kPiece) {
        const std::size_t count = jpeg.size() - at < kPiece ? jpeg.size() - at : kPiece;
        if (writePiece(&writer, jpeg.data() + at, count) != 0) return RAW2BMP_WRITE_FAILED;
    }
    return RAW2BMP_OK;
}

// PNG and TIFF: the library's stream cut into rows for the row writer,
// past the BMP header and before its two closing bytes.
struct Rows {
    // State kept between calls of rowPiece, since the library's pieces need not end where a row
    // ends: filled is how much of row is already there, and rowsLeft falls by one for each row
    // handed on.
    pictures::RowWriter* writer = nullptr;
    std::vector<unsigned char> row;
    std::size_t filled = 0;
    std::size_t header = 54;  // BMP header bytes still to skip
    int rowsLeft = 0;
    std::string failure;  // the encoder's, when it failed
};

int rowPiece(void* context, const void* bytes, std::size_t count) {
    Rows& rows = *static_cast<Rows*>(context);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // The header may arrive split: after a piece of 40 bytes 14 are still to skip, so a next piece
    // of 100 gives 86 to the rows.
    const std::size_t skip = count < rows.header ? count : rows.header;
    rows.header -= skip, p += skip, count -= skip;
    // Once rowsLeft is 0 the loop ends and whatever follows the last row is dropped.
    while (count > 0 && rows.rowsLeft > 0) {
        const std::size_t take = count < rows.row.size() - rows.filled ? count : rows.row.size() - rows.filled;
        std::memcpy(rows.row.data() + rows.filled, p, take);
        rows.filled += take, p += take, count -= take;
        if (rows.filled == rows.row.size()) {
            // Returning 1 ends the library's stream as a failed write, although the file may be
            // fine; rowsInto sorts the two apart by writer.error.
            if (!pictures::writeRow(rows.writer, rows.row.data(), rows.failure)) return 1;
            rows.filled = 0;
            --rows.rowsLeft;
        }
    }
    return 0;
}

int sinkWrite(void* context, const void* bytes, std::size_t count) { return writePiece(context, bytes, count); }

int sinkSeek(void* context, std::uint64_t offset) {
    Writer& writer = *static_cast<Writer*>(context);
    if (seekTo(writer.file, static_cast<std::int64_t>(offset), SEEK_SET) != 0) {
        writer.error = errno != 0 ? errno : EIO;
        return 1;
    }
    return 0;
}

raw2bmp_status rowsInto(const Entry& entry, Reader& reader, Writer& writer, const pictures::Settings& settings,
                        std::int64_t modified, void* work, std::string& failure) {
    const pictures::Facts facts{entry.mode, modified};
    const pictures::Sink sink{&writer, sinkWrite, sinkSeek};
    Rows rows;
    rows.writer = pictures::startRows(facts, settings, sink, rows.failure);
    if (rows.writer == nullptr) {
        failure = rows.failure;
        // The encoder may already write through the sink while starting, so a set writer.error
        // means the file failed rather than the encoder.
        return writer.error != 0 ? RAW2BMP_WRITE_FAILED : RAW2BMP_BAD_ARGUMENT;
    }
    rows.row.resize(static_cast<std::size_t>(entry.mode->width) * 3);
    rows.rowsLeft = entry.mode->height;
    pictures::Digest digest;
    // Digests the RAW as the stream reads it, which spares a second pass. The digest is local and
    // the reader belongs to the caller, so the pointer is taken back right after the stream.
    reader.digest = &digest;
    const std::uint32_t flags = settings.interpolate ? RAW2BMP_INTERPOLATE : 0u;
    const raw2bmp_status status =
        raw2bmp_stream(work, raw2bmp_work_bytes(), entry.size, flags, readPiece, &reader, rowPiece, &rows);
    reader.digest = nullptr;
    if (status != RAW2BMP_OK) {
        pictures::dropRows(rows.writer);
        failure = rows.failure;
        // With writer.error at 0 the failed callback was the encoder's, so it must not be reported
        // as a failed write.
        return status == RAW2BMP_WRITE_FAILED && writer.error == 0 ? RAW2BMP_BAD_ARGUMENT : status;
    }
    if (!pictures::finishRows(rows.writer, entry.size, digest.value(), failure))
        return writer.error != 0 ? RAW2BMP_WRITE_FAILED : RAW2BMP_BAD_ARGUMENT;
    return RAW2BMP_OK;
}

}  // namespace

// Opens the RAW, settles whether a picture is already there, converts into a new file and puts
// that in place under the picture's name as the last step. The outcome starts as Failed, so a
// return that sets just a reason counts as a failure. work is lent both to the library's stream
// and to alreadyConverted, so two conversions at once need one each.
Result convertEntry(const Entry& entry, const pictures::Settings& settings, void* work, const std::atomic<bool>* stop,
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
    // Size and mode are taken again from the open file, since the entry may be older than the
    // file's present state; the steps below go by this copy.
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
    // The status is the name's own, links not followed, so even a link that leads nowhere counts
    // as something there and is not written over.
    const fs::file_status there = fs::symlink_status(now.picture, error);
    if (fs::exists(there) && !(fs::is_regular_file(there) && fs::file_size(now.picture, error) == 0 && !error)) {
        if (alreadyConverted(now, raw, settings, work, result.reason)) result.outcome = Outcome::AlreadyThere;
        return result;
    }
    fs::create_directories(now.picture.parent_path(), error);
    if (error) {
        result.outcome = diskFull(error.value()) ? Outcome::DiskFull : Outcome::Failed;
        result.reason = std::string("cannot make its folder: ").append(error.message());
        return result;
    }
    // Taken before the first read, to be compared with the state after the last one; its modified
    // time also becomes the picture's.
    InputState start;
    inputStateOf(raw, start);
    NewFile file;
    int failure = 0;
    Verdict verdict = Verdict::Write;
    if (createNewFile(utf8Of(now.picture).c_str(), raw, size, file, failure, verdict) == nullptr) {
        // A verdict other than Write means the file was refused to protect an input or a name in
        // use, and failure is looked at just for the remaining cases.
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
        // Runs on each return from here on. The reader was declared earlier and so is destroyed
        // later, which keeps the reference valid; returns above this point leave *counted as the
        // caller set it.
        ~Counted() {
            if (to != nullptr) *to = reader.counted;
        }
    } countedOnReturn{counted, reader};
    Writer writer{file.stream, 0, stop};
    std::string failed;  // an encoder's reason
    raw2bmp_status status = RAW2BMP_OK;
    const std::int64_t modified = secondsSince1970(start.modified);
    if (settings.format == pictures::Format::Bmp) {
        const std::uint32_t flags = settings.interpolate ? RAW2BMP_INTERPOLATE : 0u;
        status = raw2bmp_stream(work, raw2bmp_work_bytes(), size, flags, readPiece, &reader, writePiece, &writer);
    } else if (settings.format == pictures::Format::Jpeg) {
        status = jpegInto(now, reader, writer, settings, modified, failed);
    } else {
        status = rowsInto(now, reader, writer, settings, modified, work, failed);
    }
    if (status != RAW2BMP_OK) {
        // Discarded before the reason is worked out, so no failure leaves a partial picture
        // behind.
        discardNewFile(file);
        // Asked first, because a stop reaches this point looking like a read or write that failed
        // with EINTR. An encoder's own reason then goes before the write error, as its status may
        // be a general one.
        if (stop != nullptr && stop->load()) {
            result.outcome = Outcome::Stopped;
            result.reason = "stopped";
        } else if (status == RAW2BMP_READ_FAILED) {
            result.reason = std::string("cannot be read: ").append(systemMessage(reader.error));
        } else if (!failed.empty()) {
            result.reason = std::string("cannot be encoded: ").append(failed);
        } else if (status == RAW2BMP_WRITE_FAILED) {
            result.outcome = diskFull(writer.error) ? Outcome::DiskFull : Outcome::Failed;
            result.reason = std::string("cannot be written: ").append(systemMessage(writer.error));
        } else {
            result.reason = raw2bmp_status_text(status);
        }
        return result;
    }
    InputState end;
    // A RAW changed during the read could give a picture mixed from two states, so the finished
    // file is thrown away unless both states agree.
    if (!inputStateOf(raw, end) || !unchanged(start, end)) {
        discardNewFile(file);
        result.reason = "changed while it was read";
        return result;
    }
    // The RAW's time goes along because alreadyConverted later accepts a picture only if its date
    // is within two seconds of the RAW's.
    switch (placeNewFile(file, start.modified, failure)) {
        case Placing::Placed:
            result.outcome = Outcome::Converted;
            break;
        case Placing::NameTaken:
            // Another run at once into the same TARGET may have put this
            // very picture there meanwhile: that is done, not failed.
            if (seekTo(raw, 0, SEEK_SET) == 0 && alreadyConverted(now, raw, settings, work, result.reason))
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
