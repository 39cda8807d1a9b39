// The program's output: BMP rows converted straight into a ring and
// written to the output stream in aligned batches.
//
// The output goes out in writes of exactly kRowBatchBytes, each ending at
// a multiple of kRowBatchBytes in the file (the BMP header counts: it
// travels with the first rows), and one last write of what remains.  File
// systems handle whole, aligned pieces best (ext4 keeps large page-cache
// folios for them and falls back to small ones for writes that straddle
// their boundaries).
//
// The decoders convert rows straight into the ring (it is their RowSink),
// each request (one or two whole rows) in one piece: where a request does
// not fit before the ring's end it goes to the ring's start, and the bytes
// before it end where it left off.  A batch then lies in at most two
// pieces, which one gather write (writev) sends as one: nothing is copied
// to make a batch.  The ring holds a batch and two requests more, which is
// what keeps a request clear of the bytes not yet written (see
// kRingBytes).  Windows has no gather write for cached files: there, the
// bytes beyond a written batch move to the ring's start instead (at most
// one request), so that a batch is always one piece; so too for a stream
// that has no file descriptor.  Nothing may wait in the stream's own buffer
// (the program's output stream is unbuffered): the rows go to its
// descriptor.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Rows on their way to the output: the bytes not yet written run from
// start to wrap and then from the ring's start to end, or, when wrap is
// nullptr, from start to end.
struct RowOutput {
    alignas(64) std::uint8_t ring[kRingBytes + kRowSlack];
    std::FILE* output;
    std::uint8_t* start;
    std::uint8_t* wrap;
    std::uint8_t* end;
    int waiting;  // bytes not yet written
    bool gather;  // batches may lie in two pieces (a gather write sends them)
    bool failed;  // a write failed: nothing more is written
};

// Starts the output with the BMP header, which goes out with the first
// rows, in the first write.
void startRows(RowOutput& rows, std::FILE* output, const std::uint8_t* header);

// The ring as the decoders' sink: room for the next rows, writing out a
// batch first if one is whole; nullptr once a write has failed.
RowSink rowSink(RowOutput& rows);

// Writes out every waiting byte (after the input failed: the rows
// converted so far still go to the output).  False when a write failed.
bool flushRows(RowOutput& rows);

// Writes out the last rows and the two zero bytes that end every BMP.
// False when a write failed.
bool finishRows(RowOutput& rows);

}  // namespace raw2bmp
