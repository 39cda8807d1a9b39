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
inline constexpr int kRowCount = 2;

struct LineStorage {
    alignas(64) std::uint8_t line[kLineCount][kMaxLineBytes + kRowSlack];
    alignas(64) std::uint8_t row[kRowCount][kMaxRowBytes + kRowSlack];
};

LineStorage& decoderStorage();

// One read of count bytes; false when fewer arrive.
inline bool readExactly(std::FILE* input, std::uint8_t* to, int count) {
    return std::fread(to, 1, static_cast<std::size_t>(count), input) == static_cast<std::size_t>(count);
}

// One write of count bytes; false when fewer are taken.
inline bool writeExactly(std::FILE* output, const std::uint8_t* from, int count) {
    return std::fwrite(from, 1, static_cast<std::size_t>(count), output) == static_cast<std::size_t>(count);
}

// Writes the two zero bytes that end every BMP; prints the write error and
// returns 1 if they are not taken, else 0.
int writeBmpTrailer(std::FILE* output, const char* outputName);
