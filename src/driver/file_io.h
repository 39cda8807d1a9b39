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
    CannotCreate,  // missing folder, a folder, no permission, identity unknown
    IsInput,       // the very file (or device) the input stream reads
};

// Opens or creates the output for binary writing and empties it, but only
// after telling from the two open files themselves, never from how their
// names are spelt, that it is not the input: emptying the input would lose
// the picture before it is read.  The output stream is unbuffered, so the
// header and each batch of rows reach the system as one write each.
std::FILE* createOutput(const char* name, std::FILE* input, OutputRefusal& refusal);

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
