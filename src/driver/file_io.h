// Files by name, and 64-bit seek and tell on stdio streams.
//
// File names travel through the program as UTF-8.  On Windows they are
// turned into UTF-16 for the system, so that any name the console can pass
// opens; elsewhere the bytes are used as they are.  `long` is 32 bits on
// Windows, so plain fseek/ftell could not measure a file of 2 GiB or more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// fopen for a UTF-8 name.
std::FILE* openFile(const char* name, const char* mode);

// A path for a UTF-8 name.
inline std::filesystem::path pathOf(const char* name) {
    const std::string bytes(name);
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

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
