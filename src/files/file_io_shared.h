// What the file layer's platform files (file_io_windows.cpp,
// file_io_posix.cpp) share: the streams as the converter uses them (an
// output's, from its new file to its end, too), the scratch for comparing
// files, and the names of new files.  Internal to the layer; its
// interface is file_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "files/file_io.h"

namespace file_io_shared {

// The stream unbuffered, as the converter uses it.
std::FILE* accepted(std::FILE* stream);

// Scratch for comparing an existing output with the input, piece by piece.
inline constexpr std::size_t kComparePiece = std::size_t{1} << 16;
extern unsigned char inputPiece[kComparePiece];
extern unsigned char outputPiece[kComparePiece];

// ".NAME.raw2bmp-XXXXXX" in the folder of target (its first folder bytes),
// the suffix made from seed.  False when the name would not fit.
bool temporaryNameFor(const char* target, int folder, std::uint64_t seed, char* name);
// Whether name (a file name alone) is one temporaryNameFor makes for the
// file name base, or for any of the count names.
bool isTemporaryNameOf(const char* name, const char* base);
bool isTemporaryNameOfAny(const char* name, const char* const* names, std::size_t count);
// A seed for temporaryNameFor from a clock, the process and the attempt.
std::uint64_t mixed(std::uint64_t clock, std::uint64_t process, int attempt);
// True when flushing the stream failed, or an earlier write did.
bool flushFailed(std::FILE* stream);
// The output from now on written into its new file, which takes the
// target's name at the end: stream (made unbuffered) is output's, and
// refusal is Write.  Returns stream.
std::FILE* writeIntoNewFile(OutputFile& output, std::FILE* stream, Verdict& refusal);
// The output's stream taken out of it for its end, flushed: writeFailed
// when that or an earlier write failed.  Null, writeFailed false, when the
// output has none.
std::FILE* streamToFinish(OutputFile& output, bool& writeFailed);

}  // namespace file_io_shared
