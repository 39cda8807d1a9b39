// Fixed working storage shared by the decoders.  It holds the largest mode
// plus the slack the row kernels may touch past a line's end, so no
// conversion allocates, and nothing in it is carried from one conversion to
// the next.
//
// Input and output move in batches straight between the streams and this
// storage: the input is read many blocks (planar) or stored rows (packed) at
// a time into one of two input buffers, and BMP rows are converted in
// place into the output ring.  Each transfer is one large call with no
// copy through a stream buffer.
//
// The output goes out in writes of exactly kRowBatchBytes, each ending at
// a multiple of kRowBatchBytes in the file (the BMP header counts: it
// travels with the first rows), and one last write of what remains.  File
// systems handle whole, aligned pieces best (ext4 keeps large page-cache
// folios for them and falls back to small ones for writes that straddle
// their boundaries).
//
// Rows are converted straight into a ring, each request (one or two whole
// rows) in one piece: where a request does not fit before the ring's end it
// goes to the ring's start, and the bytes before it end where it left off.
// A batch then lies in at most two pieces, which one gather write (writev)
// sends as one: nothing is copied to make a batch.  The ring holds a batch
// and two requests more, which is what keeps a request clear of the bytes
// not yet written (see kRingBytes).  Windows has no gather write for cached
// files: there, the bytes beyond a written batch move to the ring's start
// instead (at most one request), so that a batch is always one piece; so
// too for a stream that has no file descriptor.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bmp/bmp_header.h"
#include "color/row_kernels.h"
#include "driver/camera_modes.h"

inline constexpr int kLineCount = 4;
inline constexpr int kInputBatchBytes = 1 << 17;
inline constexpr int kRowBatchBytes = 1 << 17;
static_assert(kInputBatchBytes >= 3 * kMaxLineBytes, "an input batch holds at least one planar block");
static_assert(kRowBatchBytes >= 2 * kMaxRowBytes, "an output batch holds at least one block's two rows");

// The rows after the 54-byte header begin on a 64-byte boundary, as do the
// rows placed at the ring's start, and every later row on a 32-byte one
// (width * 3 is a multiple of 32): the header is staged this far in.
inline constexpr int kRowsStart = 64 - kBmpHeaderSize % 64;
// The most one request takes: a planar block's two rows of the widest mode
// (the trailer is smaller still).
constexpr int widestRowBytes() {
    int widest = 0;
    for (const CameraMode& mode : modeTable) widest = mode.width * 3 > widest ? mode.width * 3 : widest;
    return widest;
}
inline constexpr int kRequestBytes = 2 * widestRowBytes();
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

struct LineStorage {
    alignas(64) std::uint8_t line[kLineCount][kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t input[2][kInputBatchBytes + kRowSlack];
    alignas(64) std::uint8_t rows[kRingBytes + kRowSlack];
    int staged;  // header bytes waiting at kRowsStart
};

LineStorage& decoderStorage();

// Input read in order, one block of blockBytes at a time as far as the
// decoder sees.  A block stays valid until two more have been taken, which
// is all the look-ahead the planar decoder needs: the batches alternate
// between the two input buffers.
struct BlockReader {
    std::FILE* input;
    int blockBytes;
    int blocksPerBatch;
    int batch;      // input buffer being consumed
    int available;  // complete blocks in it
    int next;       // index of the next block to hand out
};

BlockReader startBlocks(std::FILE* input, int blockBytes);

// The next complete block, or nullptr when the input ends before it (a
// short read).  Blocks before the short one are all handed out first.
const std::uint8_t* nextBlock(BlockReader& reader);

// The BMP header of the conversion that starts next: it waits in the ring
// and goes out with the first rows, in the first write.
void stageHeader(const std::uint8_t* header);

// Rows on their way to the output: the bytes not yet written run from
// start to wrap and then from the ring's start to end, or, when wrap is
// nullptr, from start to end.
struct RowWriter {
    std::FILE* output;
    const char* outputName;
    std::uint8_t* start;
    std::uint8_t* wrap;
    std::uint8_t* end;
    int waiting;  // bytes not yet written
    bool gather;  // batches may lie in two pieces (a gather write sends them)
};

// Starts the output with the staged header, if there is one.
RowWriter startRows(std::FILE* output, const char* outputName);

// Place for the next bytes of rows (one or more whole rows, at most
// kRequestBytes), writing out a batch first if one is whole.
// nullptr after printing the write error, if that write failed.
std::uint8_t* nextRows(RowWriter& writer, int bytes);

// Ends a conversion that failed on input: the rows converted so far still
// go to the output, and the read error is reported.  Returns 1.
int failOnRead(RowWriter& writer, const char* inputName);

// Writes out the last rows and the two zero bytes that end every BMP.
// Returns 0, or 1 after printing the write error.
int finishRows(RowWriter& writer);
