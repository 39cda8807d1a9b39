// Pictures people keep: a RAW file's picture as JPEG (from the camera's own
// planes), PNG or TIFF (the exact pixels), each with the date and the
// camera inside, and the record by which raw2bmp-card knows a picture as
// its own whole work.
//
// Between the programs and the library: it sees the engine only through
// api/raw2bmp.h, and holds no file, thread, clock or global state of its
// own, so that the page's worker can use it as raw2bmp-card does.  What it
// makes goes into the caller's memory (JPEG, encoded whole, since its
// record lies before the data it vouches for) or through the caller's sink
// (PNG and TIFF, row by row as the library's stream yields them).
//
// Which encoders a build has is CMake's choice (RAW2BMP_HAVE_JPEG,
// RAW2BMP_HAVE_PNG, RAW2BMP_HAVE_TIFF: where libjpeg, libpng and libtiff
// were found); the rest (formats, the digest, EXIF, the record) is always
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/raw2bmp.h"

namespace pictures {

enum class Format : unsigned char { Bmp, Jpeg, Png, Tiff };

// "bmp", "jpeg", "png", "tiff": as -f takes them.
const char* formatName(Format format);
// ".bmp", ".jpg", ".png", ".tif": the picture's extension, the one every
// desktop knows (three letters, as on a FAT card).
const char* formatExtension(Format format);
// The format -f names (any case), false for none.
bool formatNamed(const std::string& name, Format& format);
// Whether this build has the format's encoder (BMP always).
bool formatBuilt(Format format);

// "raw2bmp-card 1.2.0": the Software tag, from the header's version.
#define PICTURES_TEXT(x) #x
#define PICTURES_VERSION_TEXT(a, b, c) PICTURES_TEXT(a) "." PICTURES_TEXT(b) "." PICTURES_TEXT(c)
#define PICTURES_SOFTWARE \
    "raw2bmp-card " PICTURES_VERSION_TEXT(RAW2BMP_VERSION_MAJOR, RAW2BMP_VERSION_MINOR, RAW2BMP_VERSION_PATCH)

// A fast 64-bit digest of a byte stream, for telling a whole picture from
// a damaged one (not an attacker's: no secret, no strength claimed).  Four
// lanes of 8-byte words, each lane  v = rotl(v + w * P2, 31) * P1  (the
// round of xxHash64, whose constants it uses), merged and mixed at the
// end with the length; bytes may come in pieces of any size.  7.6 GB/s on
// one core of the machine it was measured on: a 9.1 MB RAW in 1.2 ms,
// against 40 to 70 ms for its whole conversion to JPEG.
struct Digest {
    std::uint64_t lane[4];
    std::uint64_t total = 0;
    unsigned char pending[32];
    std::size_t pendingCount = 0;
    Digest();
    void add(const void* bytes, std::size_t count);
    std::uint64_t value() const;
};
std::uint64_t digestOf(const void* bytes, std::size_t count);

// What the picture says of itself: its camera mode, when the RAW was last
// written (seconds since 1970 UTC: the card's clock, which the camera set
// in local time) and the program.
struct Facts {
    const raw2bmp_mode* mode = nullptr;
    std::int64_t modified = 0;
    const char* software = PICTURES_SOFTWARE;
};

// The EXIF block (a little-endian TIFF structure: IFD0 with Make "Kodak",
// Model, Software, DateTime and the Exif IFD's offset; the Exif IFD with
// ExifVersion 0232, DateTimeOriginal, DateTimeDigitized, ColorSpace sRGB,
// PixelXDimension and PixelYDimension), as PNG's eXIf chunk holds it; JPEG's
// APP1 has "Exif\0\0" before it.  The dates are modified in local time.
std::vector<unsigned char> exifBlock(const Facts& facts);
// "YYYY:MM:DD HH:MM:SS" of seconds in local time (EXIF's date), and the
// broken-down UTC time (PNG's tIME), each false when the system cannot.
bool localDateText(std::int64_t seconds, char (&text)[20]);
struct UtcTime {
    int year, month, day, hour, minute, second;
};
bool utcTimeOf(std::int64_t seconds, UtcTime& time);

// The most bytes a picture of mode in format takes, for the room a card's
// pictures need: a BMP's size exactly; a JPEG's bound is the BMP's too (of
// pure noise at quality 100 a JPEG is 0.66 of it for the C633 and 0.88 for
// the C330); a PNG or TIFF is the pixels deflated, which noise does not
// shrink (a C330 PNG of noise is 1.002 of its BMP): the BMP's size, 1/128
// more for Deflate's blocks and the chunks or strips, and 64 KiB for the
// metadata.
std::int64_t sizeBound(Format format, const raw2bmp_mode& mode);

// The settings a picture is made with.  JPEG has its quality and no -i (a
// JPEG stores the chroma as the camera does, and its decoder upsamples it
// itself); PNG and TIFF are the exact pixels, with or without -i.
struct Settings {
    Format format = Format::Bmp;
    int quality = 92;  // JPEG, 1..100
    bool interpolate = false;
};
constexpr int kDefaultQuality = 92;

// The record a picture carries of how it was made, text of a few lines:
//
//   raw2bmp-card picture
//   version 1.2.0
//   settings jpeg q92          (png -i, tiff deflate ...)
//   raw 9107904 0123456789abcdef
//   image 0123456789abcdef
//
// the RAW's size and digest, and the digest of the file's own image data
// (what that is, each format says below).  A picture is this RAW's, made
// with these settings, when its record's settings and raw lines are those
// of this run and its image line is the digest of the data it holds; the
// version line is not compared, so that a picture made before an upgrade
// still counts.
std::string settingsText(const Settings& settings);
struct Record {
    std::string settings;
    std::int64_t rawBytes = -1;
    std::uint64_t rawDigest = 0;
};
// The record's text with these values (image: the digest, or 16 zeros to
// be filled in).
std::string recordText(const Settings& settings, std::int64_t rawBytes, std::uint64_t rawDigest,
                       std::uint64_t imageDigest);

// Where the record is, and whether the file holds it whole.
enum class Found : unsigned char {
    Whole,     // the record, and its image digest is the file's
    NoRecord,  // none of this program's (another program's picture)
    Damaged,   // a record whose image digest the file no longer has, or a file cut or broken
};
// The record of a whole file of format in memory.
Found readRecord(Format format, const unsigned char* file, std::size_t size, Record& record);

// The sink PNG and TIFF are written through: write returns 0, or non-zero
// on a failure (the writer stops, and says so); seek (TIFF only, which
// goes back to its header) moves to an offset from the start.
struct Sink {
    void* context = nullptr;
    int (*write)(void* context, const void* bytes, std::size_t count) = nullptr;
    int (*seek)(void* context, std::uint64_t offset) = nullptr;
};

// JPEG from the camera's planes (as raw2bmp_to_planes gives them: Y, and Cb
// and Cr at half width, and half height for planar files), baseline, JFIF
// full-range YCbCr, sampled as the camera stored them (planar 4:2:0: Y
// 2x2; packed 4:2:2: Y 2x1), settings.quality, EXIF in APP1 and the record
// in APP10 before the frame.  The image digest is of every byte of the file
// with the record's 16 digits of it read as zeros.  out is the whole file;
// false with error set when libjpeg fails.
bool encodeJpeg(const raw2bmp_planes& planes, const Facts& facts, const Settings& settings, std::int64_t rawBytes,
                std::uint64_t rawDigest, std::vector<unsigned char>& out, std::string& error);

// PNG and TIFF, row by row: the rows as the BMP has them (width * 3 bytes,
// B G R, top row first), stored as R G B, 8 bits a channel.
//
// PNG: IHDR, eXIf, tIME (modified in UTC), the IDATs, the record in a
// private chunk "raWD" (ancillary, private, unsafe to copy: an
// editor that changes the image drops it), IEND; the
// image digest is of every byte before the record's chunk.
// TIFF: one image, RGB, Deflate with the horizontal predictor, strips of
// 16 rows, DateTime, Make, Model, Software and an Exif IFD, and the record
// in the XMP packet (tag 700, which every TIFF reader knows and keeps
// quiet about, where a private tag makes libtiff's readers warn) of the
// directory written after the strips, as the property raw2bmp:record; the
// image digest is of the strips' stored bytes, in order.  The sink must
// seek: libtiff goes back to the header, and the record's digits are
// written last, over the zeros libtiff wrote.
struct RowWriter;
RowWriter* startRows(const Facts& facts, const Settings& settings, Sink sink, std::string& error);
bool writeRow(RowWriter* writer, const unsigned char* bgr, std::string& error);
// After the last row: the record, then the file's end.  Frees the writer.
bool finishRows(RowWriter* writer, std::int64_t rawBytes, std::uint64_t rawDigest, std::string& error);
// Frees a writer that will not be finished.
void dropRows(RowWriter* writer);

// The XMP packet that holds a TIFF's record (its text, which has no '<' or
// '&', as the element's content).
std::string tiffRecordPacket(const std::string& record);

}  // namespace pictures
