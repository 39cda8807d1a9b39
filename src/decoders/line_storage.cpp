#include "decoders/line_storage.h"

#include "bmp/bmp_header.h"

LineStorage& decoderStorage() {
    static LineStorage storage;
    return storage;
}

RowWriter startRows(std::FILE* output, const char* outputName) {
    return {output, outputName, decoderStorage().rows, 0};
}

namespace {

bool writeBatch(RowWriter& writer) {
    const auto count = static_cast<std::size_t>(writer.used);
    writer.used = 0;
    return count == 0 || std::fwrite(writer.batch, 1, count, writer.output) == count;
}

}  // namespace

bool flushRows(RowWriter& writer) {
    if (writeBatch(writer)) return true;
    std::printf("%s write error\n", writer.outputName);
    return false;
}

std::uint8_t* nextRow(RowWriter& writer, int rowBytes) {
    if (writer.used + rowBytes > kRowBatchBytes && !flushRows(writer)) return nullptr;
    std::uint8_t* row = writer.batch + writer.used;
    writer.used += rowBytes;
    return row;
}

int failOnRead(RowWriter& writer, const char* inputName) {
    writeBatch(writer);  // a failure here changes nothing: the read error is the one to report
    std::printf("%s read error\n", inputName);
    return 1;
}

int finishRows(RowWriter& writer) {
    static constexpr std::uint8_t trailer[kBmpTrailerSize] = {0, 0};
    if (!flushRows(writer)) return 1;
    if (std::fwrite(trailer, 1, kBmpTrailerSize, writer.output) != kBmpTrailerSize) {
        std::printf("%s write error\n", writer.outputName);
        return 1;
    }
    return 0;
}
