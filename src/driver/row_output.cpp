#include "driver/row_output.h"

#include <cstring>

#ifndef _WIN32
#include <sys/uio.h>

#include <cerrno>
#endif

namespace raw2bmp {

void startRows(RowOutput& rows, std::FILE* output, const std::uint8_t* header) {
    std::uint8_t* const start = rows.ring + kRowsStart;
    std::memcpy(start, header, kBmpHeaderSize);
#ifdef _WIN32
    const bool gather = false;
#else
    const bool gather = fileno(output) >= 0;
#endif
    rows.output = output;
    rows.start = start;
    rows.wrap = nullptr;
    rows.end = start + kBmpHeaderSize;
    rows.waiting = kBmpHeaderSize;
    rows.gather = gather;
    rows.failed = false;
}

namespace {

struct Piece {
    const std::uint8_t* bytes;
    std::size_t count;
};

// Sends the pieces in order as one write (two pieces need a gather write).
// A system that takes fewer bytes than asked (a pipe, a signal) is asked
// again for the rest.
bool sendPieces(const RowOutput& rows, Piece* pieces, int count) {
#ifndef _WIN32
    if (rows.gather) {
        iovec vectors[2];
        for (int i = 0; i < count; ++i) vectors[i] = {const_cast<std::uint8_t*>(pieces[i].bytes), pieces[i].count};
        const int descriptor = fileno(rows.output);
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
    // (A stream whose write function fails may still report every byte
    // taken, with its error flag set.)
    for (int i = 0; i < count; ++i)
        if (std::fwrite(pieces[i].bytes, 1, pieces[i].count, rows.output) != pieces[i].count) return false;
    return std::ferror(rows.output) == 0;
}

// Writes the first count waiting bytes (all of them, or one batch).
bool writeOut(RowOutput& rows, int count) {
    if (count == 0) return true;
    const auto want = static_cast<std::size_t>(count);
    Piece pieces[2];
    int pieceCount = 1;
    if (rows.wrap == nullptr) {
        pieces[0] = {rows.start, want};
        rows.start += want;
    } else {
        // The waiting bytes before the ring's end are fewer than a batch
        // (see kRingBytes), so they all go now.
        const auto before = static_cast<std::size_t>(rows.wrap - rows.start);
        pieces[0] = {rows.start, before};
        pieces[1] = {rows.ring, want - before};
        pieceCount = 2;
        rows.start = rows.ring + (want - before);
        rows.wrap = nullptr;
    }
    rows.waiting -= count;
    if (!sendPieces(rows, pieces, pieceCount)) rows.failed = true;
    return !rows.failed;
}

// Writes the whole batch, if there is one.  Without gather writes, what
// lies beyond it (less than one request) moves to the ring's start.
bool writeBatch(RowOutput& rows) {
    if (rows.waiting < kRowBatchBytes) return true;
    const bool written = writeOut(rows, kRowBatchBytes);
    if (!rows.gather) {
        std::memmove(rows.ring, rows.start, static_cast<std::size_t>(rows.waiting));
        rows.start = rows.ring;
        rows.end = rows.ring + rows.waiting;
    }
    return written;
}

// Room for bytes more at the end of the waiting bytes, or at the ring's
// start where they do not fit before its end.
std::uint8_t* place(RowOutput& rows, int bytes) {
    if (rows.end + bytes > rows.ring + kRingBytes) {
        rows.wrap = rows.end;
        rows.end = rows.ring;
    }
    std::uint8_t* const at = rows.end;
    rows.end += bytes;
    rows.waiting += bytes;
    return at;
}

std::uint8_t* room(void* context, int bytes) {
    RowOutput& rows = *static_cast<RowOutput*>(context);
    if (rows.failed || !writeBatch(rows)) return nullptr;
    return place(rows, bytes);
}

}  // namespace

RowSink rowSink(RowOutput& rows) { return {room, &rows}; }

bool flushRows(RowOutput& rows) { return !rows.failed && writeOut(rows, rows.waiting); }

bool finishRows(RowOutput& rows) {
    // A whole batch first, if there is one; then the trailer and everything
    // before it in one last write.
    if (rows.failed || !writeBatch(rows)) return false;
    std::uint8_t* const trailer = place(rows, kBmpTrailerSize);
    trailer[0] = 0;
    trailer[1] = 0;
    static_assert(kBmpTrailerSize == 2);
    return writeOut(rows, rows.waiting);
}

}  // namespace raw2bmp
