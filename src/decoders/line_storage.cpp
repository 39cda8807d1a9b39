#include "decoders/line_storage.h"

#include "bmp/bmp_header.h"

LineStorage& decoderStorage() {
    static LineStorage storage;
    return storage;
}

BlockReader startBlocks(std::FILE* input, int blockBytes) {
    return {input, blockBytes, kInputBatchBytes / blockBytes, 1, 0, 0};
}

const std::uint8_t* nextBlock(BlockReader& reader) {
    if (reader.next == reader.available) {
        // A short batch means the input has ended (or failed): the complete
        // blocks in it are handed out, and the next call reads nothing more.
        if (reader.available < reader.blocksPerBatch && reader.next > 0) return nullptr;
        reader.batch ^= 1;
        const std::size_t want = static_cast<std::size_t>(reader.blockBytes) * reader.blocksPerBatch;
        const std::size_t got = std::fread(decoderStorage().input[reader.batch], 1, want, reader.input);
        reader.available = static_cast<int>(got / static_cast<std::size_t>(reader.blockBytes));
        reader.next = 0;
        if (reader.available == 0) return nullptr;
    }
    return decoderStorage().input[reader.batch] + static_cast<std::size_t>(reader.next++) * reader.blockBytes;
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

bool flushRows(RowWriter& writer) {
    if (writeBatch(writer)) return true;
    std::printf("%s write error\n", writer.outputName);
    return false;
}

}  // namespace

std::uint8_t* nextRows(RowWriter& writer, int bytes) {
    if (writer.used + bytes > kRowBatchBytes && !flushRows(writer)) return nullptr;
    std::uint8_t* rows = writer.batch + writer.used;
    writer.used += bytes;
    return rows;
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
