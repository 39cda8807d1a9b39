// Fixed working storage shared by the decoders.  It holds the largest mode
// plus the slack the row kernels may touch past a line's end, so no
// conversion allocates, and nothing in it is carried from one conversion to
// the next.
//
// Input and output move in batches straight between the streams and this
// storage: the input is read many blocks (planar) or stored rows (packed) at
// a time into one of two input buffers, and finished BMP rows are converted
// in place into an output buffer.  Each transfer is one large call with no
// copy through a stream buffer.
//
// The output goes out in writes of exactly kRowBatchBytes, each starting at
// a multiple of kRowBatchBytes in the file (the BMP header counts: it
// travels with the first rows), and one last write of what remains.  File
// systems handle whole, aligned pieces best (ext4 keeps large page-cache
// folios for them and falls back to small ones for writes that straddle
// their boundaries).  Rows are converted past the batch's end into the
// buffer's spare room; once a batch is whole it is written, and the rows
// beyond it move to the buffer's start.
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

// The output buffer starts this far into its storage, so that the rows after
// the 54-byte header begin on a 64-byte boundary and every later row on a
// 32-byte one (width * 3 is a multiple of 32), as without the header.
inline constexpr int kRowsStart = 64 - kBmpHeaderSize % 64;
// Beyond a whole batch: the rest of one planar block's two rows (the most
// one request takes), and the trailer.
inline constexpr int kRowSpare = 2 * kMaxRowBytes + kBmpTrailerSize;
// What lies beyond a whole batch moves to the buffer's start in pieces of
// this size, the last one reaching up to this far past the rows.
inline constexpr int kMovePiece = 256;

struct LineStorage {
    alignas(64) std::uint8_t line[kLineCount][kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t input[2][kInputBatchBytes + kRowSlack];
    alignas(64) std::uint8_t rows[kRowsStart + kRowBatchBytes + kRowSpare + kMovePiece + kRowSlack];
    int staged;  // header bytes waiting at the output buffer's start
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

// The BMP header of the conversion that starts next: it waits in the output
// buffer and goes out with the first rows, in the first write.
void stageHeader(const std::uint8_t* header);

// Rows on their way to the output.
struct RowWriter {
    std::FILE* output;
    const char* outputName;
    std::uint8_t* batch;  // file bytes from the last written batch's end
    int used;
};

// Starts the output with the staged header, if there is one.
RowWriter startRows(std::FILE* output, const char* outputName);

// Place for the next bytes of rows (one or more whole rows, at most two
// rows of the widest mode), writing out a batch first if one is whole.
// nullptr after printing the write error, if that write failed.
std::uint8_t* nextRows(RowWriter& writer, int bytes);

// Ends a conversion that failed on input: the rows converted so far still
// go to the output, and the read error is reported.  Returns 1.
int failOnRead(RowWriter& writer, const char* inputName);

// Writes out the last rows and the two zero bytes that end every BMP.
// Returns 0, or 1 after printing the write error.
int finishRows(RowWriter& writer);
