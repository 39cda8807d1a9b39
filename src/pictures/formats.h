// What the formats' files share inside src/pictures: the record's reading
// and each format's own reader and row writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pictures/pictures.h"

namespace pictures {

// A record's lines, its image digest, and where that digest's 16 digits
// are in its text.
struct ParsedRecord {
    Record record;
    std::uint64_t image = 0;
    std::size_t imageAt = std::string::npos;
};
// False when text is not this program's record, whole.
bool parseRecord(const char* text, std::size_t size, ParsedRecord& parsed);

Found readJpegRecord(const unsigned char* file, std::size_t size, Record& record);
Found readPngRecord(const unsigned char* file, std::size_t size, Record& record);
Found readTiffRecord(const unsigned char* file, std::size_t size, Record& record);

// The row writers behind startRows (a writer is one or the other).
struct PngRows;
PngRows* startPng(const Facts& facts, const Settings& settings, Sink sink, std::string& error);
bool pngRow(PngRows* writer, const unsigned char* bgr, std::string& error);
bool finishPng(PngRows* writer, std::int64_t rawBytes, std::uint64_t rawDigest, std::string& error);
void dropPng(PngRows* writer);
struct TiffRows;
TiffRows* startTiff(const Facts& facts, const Settings& settings, Sink sink, std::string& error);
bool tiffRow(TiffRows* writer, const unsigned char* bgr, std::string& error);
bool finishTiff(TiffRows* writer, std::int64_t rawBytes, std::uint64_t rawDigest, std::string& error);
void dropTiff(TiffRows* writer);

}  // namespace pictures
