#include "decoders/line_storage.h"

#include <cstring>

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
        const std::size_t want =
            static_cast<std::size_t>(reader.blockBytes) * static_cast<std::size_t>(reader.blocksPerBatch);
        const std::size_t got = std::fread(decoderStorage().input[reader.batch], 1, want, reader.input);
        reader.available = static_cast<int>(got / static_cast<std::size_t>(reader.blockBytes));
        reader.next = 0;
        if (reader.available == 0) return nullptr;
    }
    return decoderStorage().input[reader.batch] +
           static_cast<std::size_t>(reader.next++) * static_cast<std::size_t>(reader.blockBytes);
}

void stageHeader(const std::uint8_t* header) {
    LineStorage& s = decoderStorage();
    std::memcpy(s.rows + kRowsStart, header, kBmpHeaderSize);
    s.staged = kBmpHeaderSize;
}

RowWriter startRows(std::FILE* output, const char* outputName) {
    LineStorage& s = decoderStorage();
    const RowWriter writer = {output, outputName, s.rows + kRowsStart, s.staged};
    s.staged = 0;
    return writer;
}

namespace {

bool writeOut(RowWriter& writer, int count) {
    return count == 0 || std::fwrite(writer.batch, 1, static_cast<std::size_t>(count), writer.output) ==
                             static_cast<std::size_t>(count);
}

// Writes the whole batch, if there is one, and moves what lies beyond it to
// the buffer's start.
bool writeBatch(RowWriter& writer) {
    if (writer.used < kRowBatchBytes) return true;
    const bool written = writeOut(writer, kRowBatchBytes);
    writer.used -= kRowBatchBytes;
    // At most two rows move, in whole pieces (the buffer has room for the
    // last one's excess): a few hundred vector moves, with no call into the
    // C library's copy, whose string instructions cost as little but count
    // as one instruction a byte where instructions are counted.
    std::uint8_t* const to = writer.batch;
    const std::uint8_t* const from = to + kRowBatchBytes;
    const int count = writer.used;
    for (int i = 0; i < count; i += kMovePiece) std::memcpy(to + i, from + i, kMovePiece);
    return written;
}

void reportWrite(const RowWriter& writer) { std::printf("%s write error\n", writer.outputName); }

}  // namespace

std::uint8_t* nextRows(RowWriter& writer, int bytes) {
    if (!writeBatch(writer)) {
        reportWrite(writer);
        return nullptr;
    }
    std::uint8_t* rows = writer.batch + writer.used;
    writer.used += bytes;
    return rows;
}

int failOnRead(RowWriter& writer, const char* inputName) {
    writeOut(writer, writer.used);  // a failure here changes nothing: the read error is the one to report
    std::printf("%s read error\n", inputName);
    return 1;
}

int finishRows(RowWriter& writer) {
    // The trailer and everything before it in one last write.
    writer.batch[writer.used] = 0;
    writer.batch[writer.used + 1] = 0;
    static_assert(kBmpTrailerSize == 2);
    if (!writeOut(writer, writer.used + kBmpTrailerSize)) {
        reportWrite(writer);
        return 1;
    }
    return 0;
}
