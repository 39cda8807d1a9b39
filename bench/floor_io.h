// What the I/O floor programs (io_floor, card_floor) share: raw2bmp's
// batch of 128 KiB, an input read whole in batches, and an output written
// in whole batches, all but the last.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace floor_io {

constexpr std::size_t kBatch = std::size_t{1} << 17;

// Reads the file open as in to its end, a batch at a time, into buffer
// (kBatch bytes): the sum of each read's last byte, which the output's
// bytes are made of, so that no read can be left out.
inline unsigned long long readWhole(int in, unsigned char* buffer) {
    unsigned long long checksum = 0;
    for (ssize_t n; (n = read(in, buffer, kBatch)) > 0;) checksum += buffer[n - 1];
    return checksum;
}

inline bool writeAll(int file, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(file, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// count bytes into the file open as out, in writes of a batch, the last
// one shorter; every byte the checksum's low byte (buffer: kBatch bytes).
inline bool writeBatches(int out, unsigned char* buffer, std::int64_t count, unsigned long long checksum) {
    std::memset(buffer, static_cast<int>(checksum & 0xFF), kBatch);
    for (std::int64_t left = count; left > 0;) {
        const std::size_t n = left < static_cast<std::int64_t>(kBatch) ? static_cast<std::size_t>(left) : kBatch;
        if (!writeAll(out, buffer, n)) return false;
        left -= static_cast<std::int64_t>(n);
    }
    return true;
}

}  // namespace floor_io
