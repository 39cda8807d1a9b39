// io_floor: the least any converter must do.  Reads the whole input and
// writes a given number of bytes, both through stdio in 64 KiB calls, and
// converts nothing.  The whole-process benchmark compares raw2bmp with it.
//
//   io_floor INPUT OUTPUT OUTPUT_BYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::printf("Usage: io_floor INPUT OUTPUT OUTPUT_BYTES\n");
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr) {
        std::printf("Can't open the files\n");
        return 1;
    }
    static unsigned char buffer[1 << 16];
    unsigned long long checksum = 0;
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) checksum += buffer[n - 1];
    std::memset(buffer, static_cast<int>(checksum & 0xFF), sizeof buffer);
    for (long long left = std::atoll(argv[3]); left > 0;) {
        const std::size_t n = left < static_cast<long long>(sizeof buffer) ? static_cast<std::size_t>(left) : sizeof buffer;
        if (std::fwrite(buffer, 1, n, out) != n) return 1;
        left -= static_cast<long long>(n);
    }
    const bool ok = std::fclose(out) == 0;
    std::fclose(in);
    return ok ? 0 : 1;
}
