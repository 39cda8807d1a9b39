// The input of a streaming decoder, one block (a planar block, or a packed
// stored row) at a time as the decoder sees it, read in batches of whole
// blocks into the two input buffers of its DecoderWork in turn.
#pragma once

#include <cstdint>

#include "decoders/decoders.h"

namespace raw2bmp {

struct BlockReader {
    DecoderWork* work;
    ByteSource source;
    int blockBytes;
    int blocksPerBatch;
    std::int64_t unread;  // bytes of the RAW file not yet asked for: nothing beyond it is read
    int batch;            // input buffer being consumed
    int available;        // complete blocks in it
    int next;             // index of the next block to hand out
    bool ended;           // the source has said its end, or failed
    bool failed;          // it failed
};

// Reads fileBytes (whole blocks) at most: a source that goes on past the
// RAW file (a pipe, a socket, a longer buffer) is not read beyond it.
BlockReader startBlocks(DecoderWork& work, ByteSource source, int blockBytes, std::int64_t fileBytes);

// The next complete block, or nullptr when the input ends (or fails)
// before it.  Blocks read before that are all handed out first; a block
// stays valid until two more have been taken.
const std::uint8_t* nextBlock(BlockReader& reader);

// Why nextBlock gave nullptr: Truncated or ReadFailed.
inline DecodeStatus inputStatus(const BlockReader& reader) {
    return reader.failed ? DecodeStatus::ReadFailed : DecodeStatus::Truncated;
}

}  // namespace raw2bmp
