// io_floor: the least any converter must do.  Reads the whole input and
// writes a given number of bytes, converting nothing, with the system's own
// read and write calls of 128 KiB (raw2bmp's batch size): every write but
// the last is whole and starts on a multiple of 128 KiB in the file, the
// pattern file systems handle best (ext4 keeps large page-cache folios for
// it).  The whole-process benchmark compares raw2bmp with it.  An existing
// output is emptied, as raw2bmp empties it.
//
//   io_floor INPUT OUTPUT OUTPUT_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kBatch = std::size_t{1} << 17;
unsigned char buffer[kBatch];

bool writeAll(int file, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(file, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::printf("Usage: io_floor INPUT OUTPUT OUTPUT_BYTES\n");
        return 1;
    }
    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) {
        std::printf("Can't open the files\n");
        return 1;
    }
    unsigned long long checksum = 0;
    for (ssize_t n; (n = read(in, buffer, kBatch)) > 0;) checksum += buffer[n - 1];
    std::memset(buffer, static_cast<int>(checksum & 0xFF), kBatch);
    for (long long left = std::atoll(argv[3]); left > 0;) {
        const std::size_t n = left < static_cast<long long>(kBatch) ? static_cast<std::size_t>(left) : kBatch;
        if (!writeAll(out, buffer, n)) return 1;
        left -= static_cast<long long>(n);
    }
    const bool ok = close(out) == 0;
    close(in);
    return ok ? 0 : 1;
}
