// 64-bit seek and tell on stdio streams.  `long` is 32 bits on some
// platforms, so plain fseek/ftell cannot measure a file of 2 GiB or more.
#pragma once

#include <cstdint>
#include <cstdio>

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
