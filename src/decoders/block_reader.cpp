#include "decoders/block_reader.h"

#include <cstddef>

namespace raw2bmp {

BlockReader startBlocks(DecoderWork& work, ByteSource source, int blockBytes, std::int64_t fileBytes) {
    return {&work, source, blockBytes, kInputBatchBytes / blockBytes, fileBytes, 1, 0, 0, false, false};
}

namespace {

// Fills buffer with up to want bytes from the source, asking again after
// short reads: how many it holds.  Stops for good at the source's end or
// failure; a read that fails after some bytes keeps those bytes, and the
// source is not asked again (another try could deliver later bytes in
// their place).
std::size_t fill(BlockReader& reader, std::uint8_t* buffer, std::size_t want) {
    std::size_t got = 0;
    while (got < want && !reader.ended) {
        const std::int64_t n = reader.source.read(reader.source.context, buffer + got, want - got);
        if (n <= 0 || static_cast<std::uint64_t>(n) > want - got) {
            reader.ended = true;
            reader.failed = n != 0;
        } else {
            got += static_cast<std::size_t>(n);
        }
    }
    return got;
}

}  // namespace

const std::uint8_t* nextBlock(BlockReader& reader) {
    if (reader.next == reader.available) {
        // A short batch means the input has ended (or failed): the complete
        // blocks in it are handed out, and the next call reads nothing more.
        if (reader.ended) return nullptr;
        reader.batch ^= 1;
        const std::int64_t batch = std::int64_t{reader.blockBytes} * reader.blocksPerBatch;
        const auto want = static_cast<std::size_t>(reader.unread < batch ? reader.unread : batch);
        const std::size_t got = fill(reader, reader.work->input[reader.batch], want);
        reader.unread -= static_cast<std::int64_t>(got);
        if (got < want || reader.unread == 0) reader.ended = true;
        reader.available = static_cast<int>(got / static_cast<std::size_t>(reader.blockBytes));
        reader.next = 0;
        if (reader.available == 0) return nullptr;
    }
    return reader.work->input[reader.batch] +
           static_cast<std::size_t>(reader.next++) * static_cast<std::size_t>(reader.blockBytes);
}

}  // namespace raw2bmp
