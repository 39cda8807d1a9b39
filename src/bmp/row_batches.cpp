#include "bmp/row_batches.h"

#include <cstring>

namespace raw2bmp {

void startBatches(RowBatches& batches, int width, int height, PieceWriter write, void* context, bool twoParts) {
    std::uint8_t* const start = batches.ring + kRowsStart;
    std::memcpy(start, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(start, width, height);
    batches.write = write;
    batches.context = context;
    batches.start = start;
    batches.wrap = nullptr;
    batches.end = start + kBmpHeaderSize;
    batches.waiting = kBmpHeaderSize;
    batches.twoParts = twoParts;
    batches.failed = false;
}

namespace {

// Writes the first count waiting bytes (all of them, or one batch).
bool writeOut(RowBatches& batches, int count) {
    if (count == 0) return true;
    const auto want = static_cast<std::size_t>(count);
    const std::uint8_t* first = batches.start;
    std::size_t firstCount = want;
    const std::uint8_t* second = batches.ring;
    std::size_t secondCount = 0;
    if (batches.wrap == nullptr) {
        batches.start += want;
    } else {
        // The waiting bytes before the ring's end are fewer than a batch
        // (see kRingBytes), so they all go now.
        firstCount = static_cast<std::size_t>(batches.wrap - batches.start);
        secondCount = want - firstCount;
        batches.start = batches.ring + secondCount;
        batches.wrap = nullptr;
    }
    batches.waiting -= count;
    if (batches.write(batches.context, first, firstCount, second, secondCount) != 0) batches.failed = true;
    return !batches.failed;
}

// Writes the whole batch, if there is one.  For a writer of one part, what
// lies beyond it (less than one request) moves to the ring's start.
bool writeBatch(RowBatches& batches) {
    if (batches.waiting < kRowBatchBytes) return true;
    const bool written = writeOut(batches, kRowBatchBytes);
    if (!batches.twoParts) {
        std::memmove(batches.ring, batches.start, static_cast<std::size_t>(batches.waiting));
        batches.start = batches.ring;
        batches.end = batches.ring + batches.waiting;
    }
    return written;
}

// Room for bytes more at the end of the waiting bytes, or at the ring's
// start where they do not fit before its end.  (A writer of one part never
// gets here with a wrap: its waiting bytes always start at the ring's
// start once a batch has gone, and fewer than a batch and a request fit
// before its end.)
std::uint8_t* place(RowBatches& batches, int bytes) {
    if (batches.end + bytes > batches.ring + kRingBytes) {
        batches.wrap = batches.end;
        batches.end = batches.ring;
    }
    std::uint8_t* const at = batches.end;
    batches.end += bytes;
    batches.waiting += bytes;
    return at;
}

std::uint8_t* room(void* context, int bytes) {
    RowBatches& batches = *static_cast<RowBatches*>(context);
    if (batches.failed || !writeBatch(batches)) return nullptr;
    return place(batches, bytes);
}

}  // namespace

RowSink batchSink(RowBatches& batches) { return {room, &batches}; }

bool flushBatches(RowBatches& batches) { return !batches.failed && writeOut(batches, batches.waiting); }

bool finishBatches(RowBatches& batches) {
    // A whole batch first, if there is one; then the trailer and everything
    // before it in one last write.
    if (batches.failed || !writeBatch(batches)) return false;
    std::uint8_t* const trailer = place(batches, kBmpTrailerSize);
    trailer[0] = 0;
    trailer[1] = 0;
    static_assert(kBmpTrailerSize == 2);
    return writeOut(batches, batches.waiting);
}

}  // namespace raw2bmp
