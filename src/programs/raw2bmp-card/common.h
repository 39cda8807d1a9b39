// What the parts of raw2bmp-card share beyond card.h: messages of the
// system's errors and of sizes, the card's names as the system takes them,
// and the reader the library's stream takes a RAW file's bytes from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "pictures/pictures.h"

namespace card {

// The system's message for error (an errno value).
std::string systemMessage(int error);
// Whether error says the disk (or the user's quota on it) is full.
bool diskFull(int error);
// "18,215,864"
std::string grouped(std::int64_t value);

// Windows: "E:" is the current folder of drive E: (its root, unless this
// console has been in another of its folders), which the system names in
// full; the file system library alone takes it for a name to look up.
// Elsewhere the name stays as it was typed.
std::filesystem::path fullName(const std::filesystem::path& name);

bool onTerminal(std::FILE* stream);

// What writesOntoCard's probe asks of the system (probe_posix.cpp,
// probe_windows.cpp): this process's id, and a new empty file under name,
// hidden where the system hides files by a mark (never one that is there:
// NameTaken then).
unsigned long processId();
enum class NewEmptyFile : unsigned char { Made, NameTaken, Failed };
NewEmptyFile makeEmptyFile(const std::filesystem::path& name);

// The library's read callback over a RAW file, for raw2bmp_stream.  Once
// stop is set, it fails with EINTR; error holds why a read failed.
// readWhole reads all of size bytes into bytes through it: the status the
// stream would give (RAW2BMP_TRUNCATED for a file that ended early).
struct Reader {
    std::FILE* file = nullptr;
    std::int64_t left = -1;  // bytes still given out; -1: all of the file
    int error = 0;
    const std::atomic<bool>* stop = nullptr;    // set: the run is being stopped
    std::atomic<std::int64_t>* read = nullptr;  // the run's bytes read, or null
    std::int64_t counted = 0;                   // added to read so far
    pictures::Digest* digest = nullptr;         // takes every byte read, or null
};
std::int64_t readPiece(void* context, void* buffer, std::size_t count);
raw2bmp_status readWhole(Reader& reader, unsigned char* bytes, std::size_t size);

}  // namespace card
