// The command's output: the library's stream of the BMP written to the
// output file as it comes, each of its aligned pieces in one write.
//
// Where the stream has a file descriptor (POSIX), a piece that lies in two
// parts of the library's ring goes out in one gather write (writev), so
// that nothing is copied to make it whole; Windows has no gather write for
// cached files, and a stream without a descriptor has none either: there
// the library hands over each piece in one part.  Nothing may wait in the
// stream's own buffer (the program's output stream is unbuffered): the
// pieces go to its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "api/raw2bmp.h"

namespace raw2bmp {

// The library's work for one stream, which the command keeps for its whole
// run: raw2bmp_work_bytes() needs no more (a test holds it to that).
inline constexpr std::size_t kCommandWorkBytes = std::size_t{1} << 19;

// Converts the RAW file of rawBytes that read takes from readContext into
// output, through the library's stream in work.
raw2bmp_status streamToOutput(void* work, std::size_t workBytes, std::int64_t rawBytes, std::uint32_t flags,
                              raw2bmp_read_fn read, void* readContext, std::FILE* output);

}  // namespace raw2bmp
