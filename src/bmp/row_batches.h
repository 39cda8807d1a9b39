// A streaming conversion's output: BMP rows converted straight into a ring
// and handed to the writer in aligned batches.
//
// The BMP goes out in pieces of exactly kRowBatchBytes, each ending at a
// multiple of kRowBatchBytes in the file (the BMP header counts: it
// travels with the first rows), and one last piece of what remains.  File
// systems handle whole, aligned pieces best (ext4 keeps large page-cache
// folios for them and falls back to small ones for writes that straddle
// their boundaries).
//
// The decoders convert rows straight into the ring (it is their RowSink),
// each request (one or two whole rows) in one piece: where a request does
// not fit before the ring's end it goes to the ring's start, and the bytes
// before it end where it left off.  A batch then lies in at most two
// parts, which a writer that takes two (a gather write, writev) sends as
// one: nothing is copied to make a batch.  The ring holds a batch and two
// requests more, which is what keeps a request clear of the bytes not yet
// written (see kRingBytes).  For a writer that takes one part only, the
// bytes beyond a written batch move to the ring's start instead (at most
// one request), so that a batch always lies in one part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp/bmp_header.h"
#include "decoders/decoders.h"

namespace raw2bmp {

inline constexpr int kRowBatchBytes = 1 << 17;
static_assert(kRowBatchBytes >= kRequestBytes, "an output batch holds at least one block's two rows");

// The rows after the 54-byte header begin on a 64-byte boundary.
inline constexpr int kRowsStart = 64 - kBmpHeaderSize % 64;
static_assert(kBmpTrailerSize <= kRequestBytes);
// A request that does not fit before the ring's end starts at its start.
// At that moment fewer than kRowBatchBytes bytes wait to be written (a
// whole batch is written before any request is placed), and they end
// within the last kRequestBytes of the ring, so they begin more than
// kRequestBytes into it: the request fits below them.  Later requests
// follow it, and stay below the waiting bytes for the same reason until
// the next batch is written.
inline constexpr int kRingBytes = kRowBatchBytes + 2 * kRequestBytes;
static_assert(kRowsStart + kBmpHeaderSize + kRequestBytes <= kRingBytes);

// Takes first_count bytes at first and then second_count at second (0
// when the piece lies in one part) as the next bytes of the BMP: 0, or
// non-zero when it failed.
using PieceWriter = int (*)(void* context, const std::uint8_t* first, std::size_t firstCount,
                            const std::uint8_t* second, std::size_t secondCount);

// Rows on their way to the writer: the bytes not yet written run from
// start to wrap and then from the ring's start to end, or, when wrap is
// nullptr, from start to end.
struct RowBatches {
    alignas(64) std::uint8_t ring[kRingBytes + kRowSlack];
    PieceWriter write;
    void* context;
    std::uint8_t* start;
    std::uint8_t* wrap;
    std::uint8_t* end;
    int waiting;    // bytes not yet written
    bool twoParts;  // the writer takes a piece in two parts
    bool failed;    // a write failed: nothing more is written
};

// Starts the output with the BMP header of a width x height picture, which
// goes out with the first rows, in the first piece.
void startBatches(RowBatches& batches, int width, int height, PieceWriter write, void* context, bool twoParts);

// The ring as the decoders' sink: room for the next rows, writing out a
// batch first if one is whole; nullptr once a write has failed.
RowSink batchSink(RowBatches& batches);

// Writes out every waiting byte (after the input failed: the rows
// converted so far still go to the writer).  False when a write failed.
bool flushBatches(RowBatches& batches);

// Writes out the last rows and the two zero bytes that end every BMP.
// False when a write failed.
bool finishBatches(RowBatches& batches);

}  // namespace raw2bmp
