// A streaming conversion's state in the caller's work: the decoders'
// storage and the output's ring.
#pragma once

#include <cstddef>

#include "bmp/row_batches.h"
#include "decoders/decoders.h"

namespace raw2bmp {

struct StreamWork {
    DecoderWork decoder;
    RowBatches batches;
};

// The caller's work is of any alignment: it holds one StreamWork from its
// first aligned byte on.
inline constexpr std::size_t kStreamWorkBytes = sizeof(StreamWork) + alignof(StreamWork) - 1;

}  // namespace raw2bmp
