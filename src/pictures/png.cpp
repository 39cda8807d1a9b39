// PNG through libpng, a row at a time: 8-bit RGB, not interlaced, with
// eXIf, tIME and, after the image data, the record.
//
// libpng reports errors by longjmp to the latest setjmp: each call into it
// is made from a small function of its own that sets one, so that no jump
// ever crosses a frame of the caller (the library's stream, which calls
// back for every row) or a C++ object's lifetime.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "pictures/formats.h"
#include "pictures/pictures.h"

namespace pictures {

// zlib level 3 and the Up filter, from bench/picture_levels on the sample
// frames (the table is in CONTRIBUTING.md): on a photo-like 2848 x 2132
// frame level 3 with Up stores 0.427 of the pixels' bytes in about half a
// second, level 2 0.448 in a little less, zlib's default (level 6, with
// Sub) 0.441 in several times as long and level 9 0.431 in twenty times;
// Up is smaller than Sub, Paeth and libpng's adaptive choice, and no
// slower.
constexpr int kPngLevel = 3;

struct PngRows {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Sink sink;
    Settings settings;
    Digest digest;
    bool digesting = true;
    bool failed = false;  // the sink said no
    char message[200] = "";
};

namespace {

void pngError(png_structp png, png_const_charp text) {
    PngRows* writer = static_cast<PngRows*>(png_get_error_ptr(png));
    std::snprintf(writer->message, sizeof writer->message, "libpng: %s", text);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Every byte libpng writes: into the digest until the record, and out.  A
// failed write is kept, not raised: the next row sees it.
void pngWrite(png_structp png, png_bytep bytes, png_size_t count) {
    PngRows* writer = static_cast<PngRows*>(png_get_io_ptr(png));
    if (writer->failed) return;
    if (writer->digesting) writer->digest.add(bytes, count);
    if (writer->sink.write(writer->sink.context, bytes, count) != 0) writer->failed = true;
}

void pngFlush(png_structp) {}

bool header(PngRows* writer, const Facts& facts, const std::vector<unsigned char>& exif, const UtcTime* when) {
    png_structp png = writer->png;
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_IHDR(png, writer->info, static_cast<png_uint_32>(facts.mode->width),
                 static_cast<png_uint_32>(facts.mode->height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kPngLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_eXIf_1(png, writer->info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
    if (when != nullptr) {
        png_time time;
        time.year = static_cast<png_uint_16>(when->year);
        time.month = static_cast<png_byte>(when->month);
        time.day = static_cast<png_byte>(when->day);
        time.hour = static_cast<png_byte>(when->hour);
        time.minute = static_cast<png_byte>(when->minute);
        time.second = static_cast<png_byte>(when->second);
        png_set_tIME(png, writer->info, &time);
    }
    png_write_info(png, writer->info);
    png_set_bgr(png);  // the rows come as the BMP has them
    return true;
}

bool row(PngRows* writer, const unsigned char* bgr) {
    if (setjmp(png_jmpbuf(writer->png)) != 0) return false;
    png_write_row(writer->png, bgr);
    return true;
}

bool end(PngRows* writer, const std::string& record) {
    if (setjmp(png_jmpbuf(writer->png)) != 0) return false;
    png_write_chunk(writer->png, reinterpret_cast<png_const_bytep>("raWD"),
                    reinterpret_cast<png_const_bytep>(record.data()), record.size());
    png_write_end(writer->png, nullptr);
    return true;
}

}  // namespace

PngRows* startPng(const Facts& facts, const Settings& settings, Sink sink, std::string& error) {
    PngRows* writer = new PngRows;
    writer->sink = sink;
    writer->settings = settings;
    writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer, pngError, pngWarning);
    writer->info = writer->png != nullptr ? png_create_info_struct(writer->png) : nullptr;
    if (writer->info == nullptr) {
        error = "libpng cannot start";
        dropPng(writer);
        return nullptr;
    }
    png_set_write_fn(writer->png, writer, pngWrite, pngFlush);
    UtcTime when{};
    const bool dated = utcTimeOf(facts.modified, when);
    if (!header(writer, facts, exifBlock(facts), dated ? &when : nullptr) || writer->failed) {
        error = writer->failed ? "" : writer->message;
        dropPng(writer);
        return nullptr;
    }
    return writer;
}

bool pngRow(PngRows* writer, const unsigned char* bgr, std::string& error) {
    if (!row(writer, bgr)) error = writer->message;
    return error.empty() && !writer->failed;
}

bool finishPng(PngRows* writer, std::int64_t rawBytes, std::uint64_t rawDigest, std::string& error) {
    // Every IDAT is out once the last row is: libpng ends the stream there.
    writer->digesting = false;
    const std::string record = recordText(writer->settings, rawBytes, rawDigest, writer->digest.value());
    const bool done = end(writer, record) && !writer->failed;
    if (!done && !writer->failed) error = writer->message;
    dropPng(writer);
    return done;
}

void dropPng(PngRows* writer) {
    if (writer->png != nullptr)
        png_destroy_write_struct(&writer->png, writer->info != nullptr ? &writer->info : nullptr);
    delete writer;
}

}  // namespace pictures
