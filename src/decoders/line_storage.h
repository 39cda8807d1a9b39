// Fixed working storage shared by the decoders.  It holds the largest mode
// (kMaxLineBytes per line, kMaxRowBytes per BGR row) plus the slack the row
// kernels may touch past a line's end, so no conversion allocates, and
// nothing in it is carried from one conversion to the next.
#pragma once

#include <cstdint>
#include <cstdio>

#include "color/row_kernels.h"
#include "driver/camera_modes.h"

inline constexpr int kLineCount = 12;

// Finished BMP rows are gathered here and written a batch at a time: one
// write call for many rows, made straight from the buffer the row kernels
// wrote into, with no copy through the stream's own buffer.
inline constexpr int kRowBatchBytes = 1 << 17;
static_assert(kRowBatchBytes >= 2 * kMaxRowBytes, "a batch holds at least one block's two rows");

struct LineStorage {
    alignas(64) std::uint8_t line[kLineCount][kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t rows[kRowBatchBytes + kRowSlack];
};

LineStorage& decoderStorage();

// Rows on their way to the output.  Rows are converted straight into their
// place in the batch; a kernel's overrun past a row's end lands in the next
// row's place (converted later) or in the slack after the batch.
struct RowWriter {
    std::FILE* output;
    const char* outputName;
    std::uint8_t* batch;
    int used;
};

RowWriter startRows(std::FILE* output, const char* outputName);

// Place for the next row of rowBytes, writing out the batch first if it is
// full.  nullptr after printing the write error, if that write failed.
std::uint8_t* nextRow(RowWriter& writer, int rowBytes);

// Writes out the rows gathered so far; false after printing the write error.
bool flushRows(RowWriter& writer);

// Ends a conversion that failed on input: the rows converted so far still
// go to the output, as they would have without batching, and the read
// error is reported.  Returns 1.
int failOnRead(RowWriter& writer, const char* inputName);

// Writes out the last rows and the two zero bytes that end every BMP.
// Returns 0, or 1 after printing the write error.
int finishRows(RowWriter& writer);

// One read of count bytes; false when fewer arrive.
inline bool readExactly(std::FILE* input, std::uint8_t* to, int count) {
    return std::fread(to, 1, static_cast<std::size_t>(count), input) == static_cast<std::size_t>(count);
}

