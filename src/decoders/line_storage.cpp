#include "decoders/line_storage.h"

#include "bmp/bmp_header.h"

LineStorage& decoderStorage() {
    static LineStorage storage;
    return storage;
}

int writeBmpTrailer(std::FILE* output, const char* outputName) {
    static constexpr std::uint8_t trailer[kBmpTrailerSize] = {0, 0};
    if (!writeExactly(output, trailer, kBmpTrailerSize)) {
        std::printf("%s write error\n", outputName);
        return 1;
    }
    return 0;
}
