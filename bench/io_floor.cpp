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

#include "floor_io.h"

namespace {

unsigned char buffer[floor_io::kBatch];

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
    const unsigned long long checksum = floor_io::readWhole(in, buffer);
    if (!floor_io::writeBatches(out, buffer, std::atoll(argv[3]), checksum)) return 1;
    const bool ok = close(out) == 0;
    close(in);
    return ok ? 0 : 1;
}
