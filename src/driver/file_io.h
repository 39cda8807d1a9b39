// Files by name, the identity of open files, and 64-bit seek and tell on
// stdio streams.
//
// File names travel through the program as UTF-8.  On Windows they are
// turned into UTF-16 for the system, so that any name the console can pass
// opens; a name that is not valid UTF-8 (the entry point makes one of a
// command-line name that UTF-8 cannot carry) opens nothing.  Elsewhere the
// bytes are used as they are.  `long` is 32 bits on Windows, so plain
// fseek/ftell could not measure a file of 2 GiB or more.
#pragma once

#include <cstdint>
#include <cstdio>

// Why openInput gave no stream.
enum class InputRefusal {
    None,
    CannotOpen,     // missing, no permission, a folder, a name the system cannot take
    CannotMeasure,  // a FIFO or socket: it has no size to recognise a mode by
};

// Opens a RAW input for binary reading, unbuffered (the decoders read in
// large batches of their own).  Opening never waits: a FIFO is refused
// before anything is read from it, whether or not it has a writer.  Regular
// files and devices open; a folder does not, on any system.
std::FILE* openInput(const char* name, InputRefusal& refusal);

// Why createOutput gave no stream.
enum class OutputRefusal {
    None,
    CannotCreate,  // missing folder, a folder, no permission, cannot be told from the input
    IsInput,       // the input itself, its bytes under another view, or the storage it lives on
    InUse,         // another conversion (or program) is writing it right now
};

// Opens or creates the output for binary writing and empties it, but only
// once it is known to hold none of the input: emptying the input would lose
// the picture before it is read.  What is compared is the open files, never
// how their names are spelt:
//   - their identity (device and inode; volume and file id on Windows);
//   - their bytes, when the existing output has the input's size
//     (inputSize): a FUSE mirror, an overlay, a network mount or a
//     case-folding driver can show one file under two identities, but not
//     with other bytes.  A BMP never has a RAW mode's size, so re-converting
//     over an earlier BMP never pays for this;
//   - on Linux, the storage under them: the block device the input lives on
//     (or is), its partitions and its whole disk, and the file behind a loop
//     device among them.
// The output is held for the whole conversion (an advisory lock on POSIX
// systems, no write sharing on Windows), so that two conversions into one
// name cannot both write it; the second is refused with InUse.  A file
// system without locks converts as if there were none.  The output stream
// is unbuffered, so the header and each batch of rows reach the system as
// one write each.  A file this call created is removed again when it
// refuses it.
std::FILE* createOutput(const char* name, std::FILE* input, std::int64_t inputSize, OutputRefusal& refusal);

#if defined(_WIN32)
inline int seekTo(std::FILE* f, std::int64_t offset, int whence) { return _fseeki64(f, offset, whence); }
inline std::int64_t tellPosition(std::FILE* f) { return _ftelli64(f); }
#else
#include <sys/types.h>
inline int seekTo(std::FILE* f, std::int64_t offset, int whence) {
    return fseeko(f, static_cast<off_t>(offset), whence);
}
inline std::int64_t tellPosition(std::FILE* f) { return static_cast<std::int64_t>(ftello(f)); }
#endif
