// What every format shares: the names, the digest, the EXIF block, the
// dates and the record.
#include "pictures/pictures.h"

#include "pictures/formats.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace pictures {

namespace {

// Each format's names: as -f takes it (with the extension's spelling too)
// and its extension, the one every desktop knows (three letters, as on a
// FAT card).
struct FormatNames {
    Format format;
    const char* name;
    const char* shortName;
    const char* extension;
};
// The Bmp row has to stay first, since namesOf falls back to the first row.
constexpr FormatNames kFormats[] = {{Format::Bmp, "bmp", "bmp", ".bmp"},
                                    {Format::Jpeg, "jpeg", "jpg", ".jpg"},
                                    {Format::Png, "png", "png", ".png"},
                                    {Format::Tiff, "tiff", "tif", ".tif"}};

// A value with no row of its own gets BMP's names, so the callers can use the result without a
// check.
const FormatNames& namesOf(Format format) {
    for (const FormatNames& names : kFormats)
        if (names.format == format) return names;
    return kFormats[0];
}

}  // namespace

const char* formatName(Format format) { return namesOf(format).name; }
const char* formatExtension(Format format) { return namesOf(format).extension; }

// Only the ASCII letters are lowered, so the locale plays no part: "JPG" becomes "jpg", matches a
// short name and gives Jpeg. An unknown name returns false and leaves format as it was.
bool formatNamed(const std::string& name, Format& format) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const FormatNames& names : kFormats) {
        if (lower == names.name || lower == names.shortName) {
            format = names.format;
            return true;
        }
    }
    return false;
}

// The answer is fixed at build time by the macros that also choose the branches of startRows and
// the encodeJpeg at the end. BMP, which needs no library, falls to the default.
bool formatBuilt(Format format) {
    switch (format) {
        case Format::Jpeg:
#if defined(RAW2BMP_HAVE_JPEG)
            return true;
#else
            return false;
#endif
        case Format::Png:
#if defined(RAW2BMP_HAVE_PNG)
            return true;
#else
            return false;
#endif
        case Format::Tiff:
#if defined(RAW2BMP_HAVE_TIFF)
            return true;
#else
            return false;
#endif
        default:
            return true;
    }
}

// PNG and TIFF are deflated, and deflate makes data it cannot shrink slightly longer, so they get
// 1/128 more and 64 KiB on top. With bmp_bytes of 12,800,000 that is 12,800,000 + 100,000 + 65,536
// = 12,965,536.
std::int64_t sizeBound(Format format, const raw2bmp_mode& mode) {
    if (format != Format::Png && format != Format::Tiff) return mode.bmp_bytes;
    return mode.bmp_bytes + mode.bmp_bytes / 128 + (std::int64_t{1} << 16);
}

namespace {

// These are the primes of XXH64, and the lanes and mixing follow it with seed 0. But value() takes
// the last bytes under 8 one at a time and has no separate start for short input, so a library's
// XXH64 gives other digests for some lengths and would not match records already written.
constexpr std::uint64_t kP1 = 11400714785074694791u, kP2 = 14029467366897019727u, kP3 = 1609587929392839161u,
                        kP4 = 9650029242287828579u, kP5 = 2870177450012600261u;

// by must be from 1 to 63: at 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
inline std::uint64_t rotl(std::uint64_t v, int by) { return (v << by) | (v >> (64 - by)); }
// Built byte by byte, the word needs no alignment, so p may point anywhere in a file's bytes.
inline std::uint64_t word(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // little-endian on every CPU
    return v;
}
// Besides folding input into a lane, value() calls this with a lane of 0 to scramble a single word
// before mixing it in.
inline std::uint64_t round(std::uint64_t lane, std::uint64_t w) { return rotl(lane + w * kP2, 31) * kP1; }

}  // namespace

// The sums and 0 - kP1 wrap modulo 2^64 on purpose, as unsigned arithmetic does.
Digest::Digest() : lane{kP1 + kP2, kP2, 0, 0 - kP1}, pending{} {}

// Input is consumed in blocks of 32 bytes and the rest waits in pending, so the digest does not
// depend on how the bytes are split between calls. After 20 bytes, a call with 50 uses 12 to fill
// the block, takes one more block of 32 and leaves 6 pending.
void Digest::add(const void* bytes, std::size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    total += count;
    if (pendingCount > 0) {
        const std::size_t take = count < 32 - pendingCount ? count : 32 - pendingCount;
        std::memcpy(pending + pendingCount, p, take);
        pendingCount += take, p += take, count -= take;
        // Still no whole block: the call's bytes are all in pending by now, and going on would
        // overwrite them from its start.
        if (pendingCount < 32) return;
        for (int i = 0; i < 4; ++i) lane[i] = round(lane[i], word(pending + 8 * i));
        pendingCount = 0;
    }
    // The lanes are worked on as locals because p, a pointer to unsigned char, may alias the
    // object, which would force them to be stored and loaded again in each round.
    std::uint64_t a = lane[0], b = lane[1], c = lane[2], d = lane[3];
    for (; count >= 32; p += 32, count -= 32) {
        a = round(a, word(p)), b = round(b, word(p + 8)), c = round(c, word(p + 16)), d = round(d, word(p + 24));
    }
    lane[0] = a, lane[1] = b, lane[2] = c, lane[3] = d;
    // pending is empty here and count is below 32, so the rest fits and pendingCount stays under a
    // full block between calls.
    std::memcpy(pending, p, count);
    pendingCount = count;
}

// Nothing in the object changes, so more bytes may be added afterwards. The pending tail is mixed
// in by whole words, then by single bytes: 13 pending bytes make one word and 5 bytes.
std::uint64_t Digest::value() const {
    std::uint64_t v = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
    for (const std::uint64_t l : lane) v = (v ^ round(0, l)) * kP1 + kP4;
    v += total;
    std::size_t at = 0;
    for (; at + 8 <= pendingCount; at += 8) v = rotl(v ^ round(0, word(pending + at)), 27) * kP1 + kP4;
    for (; at < pendingCount; ++at) v = rotl(v ^ (pending[at] * kP5), 11) * kP1;
    // The closing shifts and multiplications spread each bit over the whole result, so inputs that
    // differ little get digests that differ widely.
    v ^= v >> 33, v *= kP2, v ^= v >> 29, v *= kP3, v ^= v >> 32;
    return v;
}

std::uint64_t digestOf(const void* bytes, std::size_t count) {
    Digest digest;
    digest.add(bytes, count);
    return digest.value();
}

// The time is given in the process's local time zone. On false, text is left untouched, which
// exifBlock makes up for with its own blank date.
bool localDateText(std::int64_t seconds, char (&text)[20]) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
#if defined(_WIN32)
    if (localtime_s(&local, &when) != 0) return false;
#else
    if (localtime_r(&when, &local) == nullptr) return false;
#endif
    // The text has a fixed width: a sign or a fifth digit in the year would push the seconds out
    // of the 19 characters copied below.
    if (local.tm_year + 1900 < 0 || local.tm_year + 1900 > 9999) return false;
    char wide[64];  // as wide as any int's digits, for the compiler's count
    std::snprintf(wide, sizeof wide, "%04d:%02d:%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The date is 4+1+2+1+2 characters, a space, then 2+1+2+1+2, which makes 19; the twentieth
    // place is for the terminating zero.
    std::memcpy(text, wide, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    return true;
}

// Only the year is checked, against what an unsigned 16-bit field can hold. When that check fails,
// time has already been filled in, so callers must go by the result.
bool utcTimeOf(std::int64_t seconds, UtcTime& time) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
#if defined(_WIN32)
    if (gmtime_s(&utc, &when) != 0) return false;
#else
    if (gmtime_r(&when, &utc) == nullptr) return false;
#endif
    // std::tm counts years from 1900 and months from 0; UtcTime holds the calendar year and months
    // from 1.
    time = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
    return time.year >= 0 && time.year <= 65535;
}

namespace {

// One little-endian TIFF directory being laid out: entries of 12 bytes,
// values longer than 4 bytes placed after the directory.
struct Ifd {
    // count is in units of the type, not in bytes: a LONG has count 1 and a value of 4 bytes.
    // value holds the bytes as they go into the file, already little-endian.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<unsigned char> value;
    };
    // Written in the order they were added, without sorting, so the caller must add tags in
    // ascending order.
    std::vector<Entry> entries;
    // TIFF counts the terminating zero as part of the text: "Kodak" takes 6 bytes and so goes
    // after the directory, while an empty text takes one byte and stays in its entry.
    void ascii(std::uint16_t tag, const std::string& text) {
        std::vector<unsigned char> value(text.begin(), text.end());
        value.push_back(0);
        entries.push_back({tag, 2, static_cast<std::uint32_t>(value.size()), value});
    }
    // Only type 3 gets two bytes, so a SHORT keeps just the low 16 bits of v.
    void number(std::uint16_t tag, std::uint16_t type, std::uint32_t v) {  // SHORT (3) or LONG (4)
        std::vector<unsigned char> value;
        const int bytes = type == 3 ? 2 : 4;
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<unsigned char>(v >> (8 * i)));
        entries.push_back({tag, type, 1, value});
    }
    // Type 7 is raw bytes whose length is given by count alone; no terminating zero is added or
    // expected.
    void undefined(std::uint16_t tag, const char* bytes, std::uint32_t count) {
        entries.push_back({tag, 7, count, std::vector<unsigned char>(bytes, bytes + count)});
    }
    // This must agree with what put writes: a 2-byte entry count, 12 bytes an entry, the 4-byte
    // offset of the next directory, then the long values. exifBlock relies on it to know where the
    // second directory will start before either is written.
    std::size_t bytes() const {
        std::size_t size = 2 + 12 * entries.size() + 4;
        // Long values are rounded up to an even length, since TIFF wants value offsets to be even:
        // 5 bytes take 6, and 6 take 6.
        for (const Entry& e : entries) size += e.value.size() > 4 ? (e.value.size() + 1) / 2 * 2 : 0;
        return size;
    }
    // Appended to out, which starts at the TIFF header: the directory at
    // out's end, its long values after it, then next as the next IFD.
    void put(std::vector<unsigned char>& out) const {
        const auto put16 = [&](std::size_t at, std::uint32_t v) {
            out[at] = static_cast<unsigned char>(v), out[at + 1] = static_cast<unsigned char>(v >> 8);
        };
        const auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
        };
        const std::size_t start = out.size();
        // Offsets in TIFF count from the header, which is out's first byte, so a position in out
        // can be stored as it is. The first long value goes right after the directory's next-IFD
        // field.
        std::size_t extra = start + 2 + 12 * entries.size() + 4;
        // The zeros are needed: they fill the unused part of short values and the padding after
        // odd ones. The helpers above index out afresh on each write, so the reallocation here
        // does them no harm.
        out.resize(start + bytes(), 0);
        put16(start, static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const std::size_t at = start + 2 + 12 * i;
            put16(at, e.tag), put16(at + 2, e.type), put32(at + 4, e.count);
            if (e.value.size() <= 4) {
                // Short values start at the first byte of the 4-byte field, so a SHORT of 1 is
                // stored as 1, 0, 0, 0.
                std::memcpy(&out[at + 8], e.value.data(), e.value.size());
            } else {
                put32(at + 8, static_cast<std::uint32_t>(extra));
                std::memcpy(&out[extra], e.value.data(), e.value.size());
                extra += (e.value.size() + 1) / 2 * 2;
            }
        }
        // The next IFD: none (the four zeros resize left).
    }
};

}  // namespace

// Why a writer of its own: the handful of tags is fixed, the structure is
// the same bytes for JPEG's APP1 and PNG's eXIf, and it leaves no library
// to cross-build for Windows and WebAssembly (libexif's builder would
// still need these same tags spelled out, and its date from us).
std::vector<unsigned char> exifBlock(const Facts& facts) {
    char date[20] = "0000:00:00 00:00:00";
    // The blank date has the same 19 characters as a real one, so it fills the array exactly and
    // the directory's size does not change.
    if (!localDateText(facts.modified, date)) std::strcpy(date, "    :  :     :  :  ");  // EXIF's "unknown"
    // Without a mode the block is still complete, with a size of 0 x 0 and an empty Model.
    const std::uint32_t width = facts.mode != nullptr ? static_cast<std::uint32_t>(facts.mode->width) : 0;
    const std::uint32_t height = facts.mode != nullptr ? static_cast<std::uint32_t>(facts.mode->height) : 0;
    Ifd exif;
    exif.undefined(0x9000, "0232", 4);                                    // ExifVersion
    exif.ascii(0x9003, date);                                             // DateTimeOriginal
    exif.ascii(0x9004, date);                                             // DateTimeDigitized
    exif.number(0xA001, 3, 1);                                            // ColorSpace: sRGB
    exif.number(0xA002, 4, width);                                        // PixelXDimension
    exif.number(0xA003, 4, height);                                       // PixelYDimension
    Ifd zero;                                                             // IFD0, tags in ascending order as TIFF wants
    zero.ascii(0x010F, "Kodak");                                          // Make
    zero.ascii(0x0110, facts.mode != nullptr ? facts.mode->camera : "");  // Model
    zero.ascii(0x0131, facts.software);                                   // Software
    zero.ascii(0x0132, date);                                             // DateTime
    // The entry is added with a 0 so that zero.bytes() counts it. It has to be the last one,
    // because the offset is written through entries.back().
    zero.number(0x8769, 4, 0);                                            // ExifIFDPointer, set below
    // The TIFF header: "II" for little-endian, the number 42, and 8 as the offset of IFD0, which
    // follows at once.
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // IFD0 takes 2 + 5 * 12 + 4 = 66 bytes before its long values. With "Kodak" (6), a model of 4
    // characters (5, padded to 6), a software text of 9 (10) and the date (20) that makes 108, so
    // the Exif directory starts at 116.
    const std::uint32_t exifAt = static_cast<std::uint32_t>(8 + zero.bytes());
    for (int i = 0; i < 4; ++i) zero.entries.back().value[i] = static_cast<unsigned char>(exifAt >> (8 * i));
    // The order matters: put appends at out's end, and exifAt is right only when IFD0 comes first
    // and the Exif directory directly after it.
    zero.put(out);
    exif.put(out);
    return out;
}

// The text becomes one line of the record, so it must not contain a line break. interpolate is
// left out for JPEG and quality is named for JPEG alone.
std::string settingsText(const Settings& settings) {
    switch (settings.format) {
        case Format::Jpeg:
            return "jpeg q" + std::to_string(settings.quality);
        case Format::Png:
            return settings.interpolate ? "png -i" : "png";
        case Format::Tiff:
            return settings.interpolate ? "tiff deflate -i" : "tiff deflate";
        default:
            return settings.interpolate ? "bmp -i" : "bmp";
    }
}

namespace {

// The leading zeros keep the width at 16 digits for any value, which parseRecord requires of the
// image line and encodeJpeg needs to overwrite the digits in place.
std::string hex16(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// The image digest changes only digits, not the length, so a record can be written with a digest
// of 0 first and filled in once the file's bytes are known, as encodeJpeg does.
std::string recordText(const Settings& settings, std::int64_t rawBytes, std::uint64_t rawDigest,
                       std::uint64_t imageDigest) {
    std::string text = "raw2bmp-card picture\nversion ";
    text.append(PICTURES_VERSION_TEXT(RAW2BMP_VERSION_MAJOR, RAW2BMP_VERSION_MINOR, RAW2BMP_VERSION_PATCH));
    text.append("\nsettings ").append(settingsText(settings));
    text.append("\nraw ").append(std::to_string(rawBytes)).append(" ").append(hex16(rawDigest));
    text.append("\nimage ").append(hex16(imageDigest)).append("\n");
    return text;
}

// Lines it does not know, the version among them, are passed over, and of a repeated line the last
// one counts. On false, parsed may already be partly filled.
bool parseRecord(const char* text, std::size_t size, ParsedRecord& parsed) {
    const std::string all(text, size);
    if (all.rfind("raw2bmp-card picture\n", 0) != 0) return false;
    bool settings = false, raw = false;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        // Each line must end in a line break, the last one too, so a record cut off in its last
        // line is refused.
        if (end == std::string::npos) return false;
        const std::string line = all.substr(at, end - at);
        if (line.rfind("settings ", 0) == 0) {
            parsed.record.settings = line.substr(9);
            settings = true;
        } else if (line.rfind("raw ", 0) == 0) {
            long long bytes = -1;
            unsigned long long digest = 0;
            if (std::sscanf(line.c_str() + 4, "%lld %16llx", &bytes, &digest) != 2) return false;
            parsed.record.rawBytes = bytes;
            parsed.record.rawDigest = digest;
            raw = true;
        } else if (line.rfind("image ", 0) == 0 && line.size() == 6 + 16) {
            unsigned long long digest = 0;
            if (std::sscanf(line.c_str() + 6, "%16llx", &digest) != 1) return false;
            parsed.image = digest;
            // The offset is counted from the start of text, past the 6 characters of "image ": a
            // line starting at 100 gives 106. The JPEG reader and encodeJpeg add it to the
            // record's place in the file.
            parsed.imageAt = at + 6;
        }
        at = end + 1;
    }
    return settings && raw && parsed.imageAt != std::string::npos;
}

namespace {

std::uint32_t big32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// JPEG: the segments from SOI to SOS, the record an APP10 among them; the
// image digest is the whole file's, with the record's own 16 digits read
// as zeros.
Found readJpegRecord(const unsigned char* file, std::size_t size, Record& record) {
    if (size < 4 || file[0] != 0xFF || file[1] != 0xD8) return Found::NoRecord;
    for (std::size_t at = 2; at + 4 <= size;) {
        if (file[at] != 0xFF) return Found::Damaged;
        const unsigned char marker = file[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // After SOS comes compressed data, which is not laid out in segments with lengths, so the
        // walk has to end here.
        if (marker == 0xDA || marker == 0xD9) return Found::NoRecord;  // SOS or EOI: the header held none
        // The length is big-endian and counts its own two bytes but not the marker. A length of 16
        // means 14 bytes of payload and a step of 18 to the next marker.
        const std::size_t length = (std::size_t{file[at + 2]} << 8) | file[at + 3];
        if (length < 2 || at + 2 + length > size) return Found::Damaged;
        const char* payload = reinterpret_cast<const char*>(file + at + 4);
        ParsedRecord parsed;
        // 0xEA is APP10, the marker encodeJpeg writes. Other programs may use it too, so one that
        // does not parse is skipped and not taken for damage.
        if (marker == 0xEA && parseRecord(payload, length - 2, parsed)) {
            std::vector<unsigned char> copy(file, file + size);
            // The digits were the character '0', not zero bytes, when encodeJpeg took the digest.
            // The copy is needed because file is read-only.
            std::memset(copy.data() + (at + 4 + parsed.imageAt), '0', 16);
            // record is filled in before the digest is compared, so it is set for a damaged
            // picture too.
            record = parsed.record;
            return digestOf(copy.data(), copy.size()) == parsed.image ? Found::Whole : Found::Damaged;
        }
        at += 2 + length;
    }
    return Found::Damaged;
}

// PNG: the chunks; the record in raWD, digest of every byte before that
// chunk, and after it IEND alone, to the file's end.
Found readPngRecord(const unsigned char* file, std::size_t size, Record& record) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(file, signature, 8) != 0) return Found::NoRecord;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::size_t length = big32(file + at);
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, hence the 12. The loop's
        // condition keeps the subtraction from going below zero, and no sum with the file's own
        // length can overflow.
        if (length > size - at - 12) return Found::Damaged;
        if (std::memcmp(file + at + 4, "raWD", 4) == 0) {
            ParsedRecord parsed;
            if (!parseRecord(reinterpret_cast<const char*>(file + at + 8), length, parsed)) return Found::Damaged;
            record = parsed.record;
            const std::size_t end = at + 12 + length;
            static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
            // The digest stops before the raWD chunk, so what follows is checked directly: exactly
            // one IEND chunk, with its constant CRC, and not a byte more.
            const bool ends = size == end + 12 && std::memcmp(file + end, iend, 12) == 0;
            return ends && digestOf(file, at) == parsed.image ? Found::Whole : Found::Damaged;
        }
        if (std::memcmp(file + at + 4, "IEND", 4) == 0) return Found::NoRecord;
        at += 12 + length;
    }
    return Found::NoRecord;
}

// The caller's format picks the reader; the file's content is not used to guess it. BMP has no
// record to look for, so the default answers NoRecord.
Found readRecord(Format format, const unsigned char* file, std::size_t size, Record& record) {
    switch (format) {
        case Format::Jpeg:
            return readJpegRecord(file, size, record);
        case Format::Png:
            return readPngRecord(file, size, record);
        case Format::Tiff:
            return readTiffRecord(file, size, record);
        default:
            return Found::NoRecord;
    }
}

namespace {

// readTiffRecord finds these by plain text search, not by parsing XML, so writer and reader must
// share the exact spelling, prefix included.
const char* const kRecordOpen = "<raw2bmp:record>";
const char* const kRecordClose = "</raw2bmp:record>";

}  // namespace

// The record goes in unescaped, so it must not contain characters that are markup in XML. The
// rdf:Description declares the prefix that the record's element uses.
std::string tiffRecordPacket(const std::string& record) {
    std::string packet = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
    packet.append(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">");
    packet.append("<rdf:Description rdf:about=\"\" xmlns:raw2bmp=\"urn:raw2bmp-card:picture:1\">");
    packet.append(kRecordOpen).append(record).append(kRecordClose);
    packet.append("</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"r\"?>");
    return packet;
}

// TIFF: the first directory of a little-endian classic TIFF (as this
// program writes one): the record's tag, and the strips it names.
Found readTiffRecord(const unsigned char* file, std::size_t size, Record& record) {
    // Neither helper checks bounds, so each offset must be shown to lie inside the file before it
    // is passed in.
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(file[at] | (file[at + 1] << 8)); };
    const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (size < 8 || std::memcmp(file, "II*\0", 4) != 0) return Found::NoRecord;
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd > size - 2) return Found::Damaged;
    const std::size_t count = u16(ifd);
    // Dividing the room left by 12 makes sure that the whole directory is in the file before the
    // loop reads its entries.
    if (count > (size - ifd - 2) / 12) return Found::Damaged;
    // A tag's values: where they are (inline or at an offset), how many and
    // their size, or false when they lie outside the file.
    struct Values {
        std::size_t at = 0, count = 0, bytes = 0;
    };
    const auto values = [&](std::size_t entry, Values& v) {
        const std::uint32_t type = u16(entry + 2);
        v.bytes = type == 3 ? 2 : type == 4 ? 4 : 1;
        v.count = u32(entry + 4);
        // Checked by division first, so that count times bytes cannot overflow in the lines below.
        if (v.count > size / v.bytes) return false;
        // Values of up to 4 bytes sit in the entry itself: two SHORTs are read at entry + 8, while
        // three take 6 bytes and are found through the offset stored there.
        v.at = v.count * v.bytes <= 4 ? entry + 8 : u32(entry + 8);
        return v.at <= size && v.count * v.bytes <= size - v.at;
    };
    Values packet, offsets, counts;
    bool havePacket = false, haveOffsets = false, haveCounts = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        const std::uint32_t tag = u16(entry);
        // In TIFF, 700 is the XMP packet, 273 the strip offsets and 279 the strip byte counts.
        if (tag == 700) havePacket = values(entry, packet);
        if (tag == 273) haveOffsets = values(entry, offsets);
        if (tag == 279) haveCounts = values(entry, counts);
    }
    if (!havePacket) return Found::NoRecord;
    const std::string xmp(reinterpret_cast<const char*>(file + packet.at), packet.count);
    const std::size_t start = xmp.find(kRecordOpen), end = xmp.find(kRecordClose);
    if (start == std::string::npos || end == std::string::npos || end < start) return Found::NoRecord;
    ParsedRecord parsed;
    const std::size_t from = start + std::strlen(kRecordOpen);
    if (!parseRecord(xmp.data() + from, end - from, parsed)) return Found::Damaged;
    record = parsed.record;
    if (!haveOffsets || !haveCounts || offsets.count != counts.count) return Found::Damaged;
    const auto value = [&](const Values& v, std::size_t i) -> std::size_t {
        return v.bytes == 2 ? u16(v.at + 2 * i) : u32(v.at + 4 * i);
    };
    Digest digest;
    // The digest covers the strips' stored bytes in the order of the directory and nothing else,
    // so a change to other tags does not show in it.
    for (std::size_t i = 0; i < offsets.count; ++i) {
        const std::size_t at = value(offsets, i), bytes = value(counts, i);
        if (at > size || bytes > size - at) return Found::Damaged;
        digest.add(file + at, bytes);
    }
    return digest.value() == parsed.image ? Found::Whole : Found::Damaged;
}

// One of the two is set in a writer that startRows returns, and the functions below choose by
// which one it is.
struct RowWriter {
    PngRows* png = nullptr;
    TiffRows* tiff = nullptr;
};

RowWriter* startRows([[maybe_unused]] const Facts& facts, const Settings& settings, [[maybe_unused]] Sink sink,
                     std::string& error) {
    RowWriter writer;
#if defined(RAW2BMP_HAVE_PNG)
    if (settings.format == Format::Png) writer.png = startPng(facts, settings, sink, error);
#endif
#if defined(RAW2BMP_HAVE_TIFF)
    if (settings.format == Format::Tiff) writer.tiff = startTiff(facts, settings, sink, error);
#endif
    // Both are null when the format's own start failed, when this build lacks it, or when it is
    // not written by rows (BMP, JPEG). A start that failed has its own message kept; the general
    // one is used only if error is empty, so callers should pass it in empty.
    if (writer.png == nullptr && writer.tiff == nullptr) {
        if (error.empty()) error = std::string("this build has no ").append(formatName(settings.format));
        return nullptr;
    }
    // The heap copy is made only after a start has succeeded, so a failure leaves no RowWriter to
    // free.
    return new RowWriter(writer);
}

bool writeRow([[maybe_unused]] RowWriter* writer, [[maybe_unused]] const unsigned char* bgr,
              [[maybe_unused]] std::string& error) {
#if defined(RAW2BMP_HAVE_PNG)
    if (writer->png != nullptr) return pngRow(writer->png, bgr, error);
#endif
#if defined(RAW2BMP_HAVE_TIFF)
    if (writer->tiff != nullptr) return tiffRow(writer->tiff, bgr, error);
#endif
    return false;
}

// The writer is deleted whether finishing succeeds or not, so it must not be used or passed to
// dropRows afterwards.
bool finishRows(RowWriter* writer, [[maybe_unused]] std::int64_t rawBytes, [[maybe_unused]] std::uint64_t rawDigest,
                [[maybe_unused]] std::string& error) {
    bool done = false;
#if defined(RAW2BMP_HAVE_PNG)
    if (writer->png != nullptr) done = finishPng(writer->png, rawBytes, rawDigest, error);
#endif
#if defined(RAW2BMP_HAVE_TIFF)
    if (writer->tiff != nullptr) done = finishTiff(writer->tiff, rawBytes, rawDigest, error);
#endif
    delete writer;
    return done;
}

// For a picture given up before finishRows. Null is accepted, so the result of a failed startRows
// can be passed in as well.
void dropRows(RowWriter* writer) {
    if (writer == nullptr) return;
#if defined(RAW2BMP_HAVE_PNG)
    if (writer->png != nullptr) dropPng(writer->png);
#endif
#if defined(RAW2BMP_HAVE_TIFF)
    if (writer->tiff != nullptr) dropTiff(writer->tiff);
#endif
    delete writer;
}

#if !defined(RAW2BMP_HAVE_JPEG)
// Defined only in builds without libjpeg, so that callers link either way and get an error at run
// time. It must not be built together with jpeg.cpp, which defines the same function.
bool encodeJpeg(const raw2bmp_planes&, const Facts&, const Settings&, std::int64_t, std::uint64_t,
                std::vector<unsigned char>&, std::string& error) {
    error = "this build has no jpeg";
    return false;
}
#endif

}  // namespace pictures
