#include "decoders/line_storage.h"

#include <cstring>

#ifndef _WIN32
#include <sys/uio.h>

#include <cerrno>
#endif

#include "bmp/bmp_header.h"

LineStorage& decoderStorage() {
    static LineStorage storage;
    return storage;
}

BlockReader startBlocks(std::FILE* input, int blockBytes) {
    return {input, blockBytes, kInputBatchBytes / blockBytes, 1, 0, 0};
}

const std::uint8_t* nextBlock(BlockReader& reader) {
    if (reader.next == reader.available) {
        // A short batch means the input has ended (or failed): the complete
        // blocks in it are handed out, and the next call reads nothing more.
        if (reader.available < reader.blocksPerBatch && reader.next > 0) return nullptr;
        reader.batch ^= 1;
        const std::size_t want =
            static_cast<std::size_t>(reader.blockBytes) * static_cast<std::size_t>(reader.blocksPerBatch);
        const std::size_t got = std::fread(decoderStorage().input[reader.batch], 1, want, reader.input);
        reader.available = static_cast<int>(got / static_cast<std::size_t>(reader.blockBytes));
        reader.next = 0;
        if (reader.available == 0) return nullptr;
    }
    return decoderStorage().input[reader.batch] +
           static_cast<std::size_t>(reader.next++) * static_cast<std::size_t>(reader.blockBytes);
}

void stageHeader(const std::uint8_t* header) {
    LineStorage& s = decoderStorage();
    std::memcpy(s.rows + kRowsStart, header, kBmpHeaderSize);
    s.staged = kBmpHeaderSize;
}

RowWriter startRows(std::FILE* output, const char* outputName) {
    LineStorage& s = decoderStorage();
    std::uint8_t* const start = s.rows + kRowsStart;
#ifdef _WIN32
    const bool gather = false;
#else
    const bool gather = fileno(output) >= 0;
#endif
    const RowWriter writer = {output, outputName, start, nullptr, start + s.staged, s.staged, gather};
    s.staged = 0;
    return writer;
}

namespace {

struct Piece {
    const std::uint8_t* bytes;
    std::size_t count;
};

// Sends the pieces in order as one write (two pieces need a gather write).
// A system that takes fewer bytes than asked (a pipe, a signal) is asked
// again for the rest.
bool sendPieces(const RowWriter& writer, Piece* pieces, int count) {
#ifndef _WIN32
    if (writer.gather) {
        iovec vectors[2];
        for (int i = 0; i < count; ++i) vectors[i] = {const_cast<std::uint8_t*>(pieces[i].bytes), pieces[i].count};
        const int descriptor = fileno(writer.output);
        iovec* next = vectors;
        for (int left = count;;) {
            while (left > 0 && next->iov_len == 0) ++next, --left;
            if (left == 0) break;
            const ssize_t n = writev(descriptor, next, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // Past what was taken: whole pieces, then the start of the next.
            auto done = static_cast<std::size_t>(n);
            for (; left > 0 && done >= next->iov_len; ++next, --left) done -= next->iov_len;
            if (left > 0) {
                next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
                next->iov_len -= done;
            }
        }
        return true;
    }
#endif
    for (int i = 0; i < count; ++i)
        if (std::fwrite(pieces[i].bytes, 1, pieces[i].count, writer.output) != pieces[i].count) return false;
    return true;
}

// Writes the first count waiting bytes (all of them, or one batch).
bool writeOut(RowWriter& writer, int count) {
    if (count == 0) return true;
    const auto want = static_cast<std::size_t>(count);
    Piece pieces[2];
    int pieceCount = 1;
    std::uint8_t* const ring = decoderStorage().rows;
    if (writer.wrap == nullptr) {
        pieces[0] = {writer.start, want};
        writer.start += want;
    } else {
        // The waiting bytes before the ring's end are fewer than a batch
        // (see kRingBytes), so they all go now.
        const auto before = static_cast<std::size_t>(writer.wrap - writer.start);
        pieces[0] = {writer.start, before};
        pieces[1] = {ring, want - before};
        pieceCount = 2;
        writer.start = ring + (want - before);
        writer.wrap = nullptr;
    }
    writer.waiting -= count;
    return sendPieces(writer, pieces, pieceCount);
}

// Writes the whole batch, if there is one.  Without gather writes, what
// lies beyond it (less than one request) moves to the ring's start.
bool writeBatch(RowWriter& writer) {
    if (writer.waiting < kRowBatchBytes) return true;
    const bool written = writeOut(writer, kRowBatchBytes);
    if (!writer.gather) {
        std::uint8_t* const ring = decoderStorage().rows;
        std::memcpy(ring, writer.start, static_cast<std::size_t>(writer.waiting));
        writer.start = ring;
        writer.end = ring + writer.waiting;
    }
    return written;
}

// Room for bytes more at the end of the waiting bytes, or at the ring's
// start where they do not fit before its end.
std::uint8_t* place(RowWriter& writer, int bytes) {
    std::uint8_t* const ring = decoderStorage().rows;
    if (writer.end + bytes > ring + kRingBytes) {
        writer.wrap = writer.end;
        writer.end = ring;
    }
    std::uint8_t* const at = writer.end;
    writer.end += bytes;
    writer.waiting += bytes;
    return at;
}

void reportWrite(const RowWriter& writer) { std::printf("%s write error\n", writer.outputName); }

}  // namespace

std::uint8_t* nextRows(RowWriter& writer, int bytes) {
    if (!writeBatch(writer)) {
        reportWrite(writer);
        return nullptr;
    }
    return place(writer, bytes);
}

int failOnRead(RowWriter& writer, const char* inputName) {
    writeOut(writer, writer.waiting);  // a failure here changes nothing: the read error is the one to report
    std::printf("%s read error\n", inputName);
    return 1;
}

int finishRows(RowWriter& writer) {
    // A whole batch first, if there is one; then the trailer and everything
    // before it in one last write.
    if (!writeBatch(writer)) {
        reportWrite(writer);
        return 1;
    }
    std::uint8_t* const trailer = place(writer, kBmpTrailerSize);
    trailer[0] = 0;
    trailer[1] = 0;
    static_assert(kBmpTrailerSize == 2);
    if (!writeOut(writer, writer.waiting)) {
        reportWrite(writer);
        return 1;
    }
    return 0;
}
