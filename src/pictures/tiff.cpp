// TIFF through libtiff, a strip at a time: 8-bit RGB, Deflate with the
// horizontal predictor, written little-endian through the caller's sink.
//
// The strips are compressed here (libdeflate's zlib stream, what libtiff's
// own codec writes for Compression 8, through the same libdeflate where
// Debian's libtiff has it) and handed to libtiff whole
// (TIFFWriteRawStrip): so the bytes the file stores are known as they are
// written, and the record, in a tag of the directory libtiff writes after
// them, can carry their digest.  libtiff lays out the file: header, the
// Exif IFD, the strips, the directory.
#include <libdeflate.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>

#include "pictures/formats.h"
#include "pictures/pictures.h"

namespace pictures {

// Rows a strip: about 130 KiB of pixels for the widest mode, a zlib call
// of a useful size and little memory.
constexpr int kTiffStripRows = 16;
// libdeflate's level 3, from bench/picture_levels (CONTRIBUTING.md): on a
// photo-like 2848 x 2132 frame it stores 0.426 of the pixels' bytes, where
// zlib's level 3 stores 0.461 in about the same time and zlib's level 6
// 0.427 in five times as long; libdeflate's 6 gains 0.007 for more time.
constexpr int kTiffLevel = 3;

struct TiffRows {
    ~TiffRows() {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
    }
    TIFF* tiff = nullptr;
    Sink sink;
    Settings settings;
    Digest digest;
    std::uint64_t position = 0, size = 0;  // where the sink is, and the file's length so far
    bool failed = false;
    int width = 0, height = 0, rowsIn = 0;
    std::uint32_t strip = 0;
    std::vector<unsigned char> rows, packed;
    libdeflate_compressor* compressor = nullptr;
    std::string packet;          // the record's packet as set, its digests zeros
    std::uint64_t packetAt = 0;  // where libtiff wrote it; 0: not yet
    char message[200] = "";
};

namespace {

void tiffMessage(TiffRows* writer, const char* module, const char* format, va_list arguments) {
    if (writer->message[0] != '\0') return;  // the first says why
    int used = std::snprintf(writer->message, sizeof writer->message, "libtiff: %s: ", module != nullptr ? module : "");
    if (used < 0) used = 0;
    std::vsnprintf(writer->message + used, sizeof writer->message - static_cast<std::size_t>(used), format, arguments);
}

int onError(TIFF*, void* data, const char* module, const char* format, va_list arguments) {
    tiffMessage(static_cast<TiffRows*>(data), module, format, arguments);
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t tiffRead(thandle_t, void*, tmsize_t) { return -1; }  // written only

tmsize_t tiffWrite(thandle_t handle, void* bytes, tmsize_t count) {
    TiffRows* writer = static_cast<TiffRows*>(handle);
    if (writer->failed || count < 0) return -1;
    // libtiff writes each tag's values in one piece: the packet's is where
    // the digests go once they are known.
    if (static_cast<std::size_t>(count) == writer->packet.size() &&
        std::memcmp(bytes, writer->packet.data(), writer->packet.size()) == 0)
        writer->packetAt = writer->position;
    if (writer->sink.write(writer->sink.context, bytes, static_cast<std::size_t>(count)) != 0) {
        writer->failed = true;
        return -1;
    }
    writer->position += static_cast<std::uint64_t>(count);
    if (writer->position > writer->size) writer->size = writer->position;
    return count;
}

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    TiffRows* writer = static_cast<TiffRows*>(handle);
    const std::uint64_t to = whence == SEEK_SET   ? offset
                             : whence == SEEK_CUR ? writer->position + offset
                                                  : writer->size + offset;
    if (to == writer->position) return to;
    // libtiff seeks past the end to append; the sink's file has that size.
    if (writer->failed || writer->sink.seek == nullptr || writer->sink.seek(writer->sink.context, to) != 0) {
        writer->failed = true;
        return static_cast<toff_t>(-1);
    }
    writer->position = to;
    return to;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffRows*>(handle)->size; }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// The strip of the rows gathered: R G B with each sample less its left
// neighbour's (the predictor), deflated, stored, digested.
bool putStrip(TiffRows* writer) {
    const std::size_t rowBytes = static_cast<std::size_t>(writer->width) * 3;
    const std::size_t bytes = rowBytes * static_cast<std::size_t>(writer->rowsIn);
    for (int r = 0; r < writer->rowsIn; ++r) {
        unsigned char* row = writer->rows.data() + rowBytes * static_cast<std::size_t>(r);
        for (std::size_t i = rowBytes - 1; i >= 3; --i) row[i] = static_cast<unsigned char>(row[i] - row[i - 3]);
    }
    const std::size_t packed = libdeflate_zlib_compress(writer->compressor, writer->rows.data(), bytes,
                                                        writer->packed.data(), writer->packed.size());
    if (packed == 0) {
        std::snprintf(writer->message, sizeof writer->message, "libdeflate cannot compress a strip");
        return false;
    }
    if (TIFFWriteRawStrip(writer->tiff, writer->strip, writer->packed.data(), static_cast<tmsize_t>(packed)) < 0)
        return false;
    writer->digest.add(writer->packed.data(), packed);
    ++writer->strip;
    writer->rowsIn = 0;
    return true;
}

}  // namespace

TiffRows* startTiff(const Facts& facts, const Settings& settings, Sink sink, std::string& error) {
    TiffRows* writer = new TiffRows;
    writer->sink = sink;
    writer->settings = settings;
    writer->width = facts.mode->width;
    writer->height = facts.mode->height;
    const std::size_t stripBytes = static_cast<std::size_t>(writer->width) * 3 * kTiffStripRows;
    writer->rows.resize(stripBytes);
    writer->compressor = libdeflate_alloc_compressor(kTiffLevel);
    if (writer->compressor == nullptr) {
        error = "libdeflate cannot start";
        dropTiff(writer);
        return nullptr;
    }
    writer->packed.resize(libdeflate_zlib_compress_bound(writer->compressor, stripBytes));
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, writer);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, writer);
    // "wl": written, little-endian whatever the CPU (readTiffRecord reads it so).
    writer->tiff = TIFFClientOpenExt("picture", "wl", writer, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                     tiffMap, tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    char date[20] = "";
    const bool dated = localDateText(facts.modified, date);
    bool ok = writer->tiff != nullptr;
    // The Exif IFD first, while no directory is open: libtiff writes it
    // after the header and gives its offset, which the image's directory
    // then names.
    std::uint64_t exifAt = 0;
    if (ok) {
        ok = TIFFCreateEXIFDirectory(writer->tiff) == 0 &&
             TIFFSetField(writer->tiff, EXIFTAG_EXIFVERSION, "0232") != 0 &&
             (!dated || (TIFFSetField(writer->tiff, EXIFTAG_DATETIMEORIGINAL, date) != 0 &&
                         TIFFSetField(writer->tiff, EXIFTAG_DATETIMEDIGITIZED, date) != 0)) &&
             TIFFSetField(writer->tiff, EXIFTAG_COLORSPACE, 1) != 0 &&
             TIFFSetField(writer->tiff, EXIFTAG_PIXELXDIMENSION, static_cast<std::uint32_t>(writer->width)) != 0 &&
             TIFFSetField(writer->tiff, EXIFTAG_PIXELYDIMENSION, static_cast<std::uint32_t>(writer->height)) != 0 &&
             TIFFWriteCustomDirectory(writer->tiff, &exifAt) != 0;
        if (ok) {
            // TIFFCreateDirectory starts the image's directory without
            // freeing the Exif IFD's values: they go first.
            TIFFFreeDirectory(writer->tiff);
            ok = TIFFCreateDirectory(writer->tiff) == 0;
        }
    }
    if (ok) {
        TIFF* t = writer->tiff;
        ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(writer->width)) != 0 &&
             TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(writer->height)) != 0 &&
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) != 0 && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) != 0 &&
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) != 0 &&
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 0 &&
             TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != 0 &&
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) != 0 &&
             TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) != 0 &&
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(kTiffStripRows)) != 0 &&
             TIFFSetField(t, TIFFTAG_MAKE, "Kodak") != 0 && TIFFSetField(t, TIFFTAG_MODEL, facts.mode->camera) != 0 &&
             TIFFSetField(t, TIFFTAG_SOFTWARE, facts.software) != 0 &&
             (!dated || TIFFSetField(t, TIFFTAG_DATETIME, date) != 0) && TIFFSetField(t, TIFFTAG_EXIFIFD, exifAt) != 0;
        // The record now, with zeros for the digests: libtiff takes no
        // change to the XMP packet once strips are written, so finishTiff
        // writes the digits over the zeros where libtiff put it.
        writer->packet = tiffRecordPacket(recordText(settings, facts.mode->raw_bytes, 0, 0));
        ok = ok && TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(writer->packet.size()),
                                writer->packet.data()) != 0;
    }
    if (!ok || writer->failed) {
        error = writer->failed ? "" : writer->message[0] != '\0' ? writer->message : "libtiff cannot start";
        dropTiff(writer);
        return nullptr;
    }
    return writer;
}

bool tiffRow(TiffRows* writer, const unsigned char* bgr, std::string& error) {
    unsigned char* row =
        writer->rows.data() + static_cast<std::size_t>(writer->width) * 3 * static_cast<std::size_t>(writer->rowsIn);
    for (int x = 0; x < writer->width; ++x) {
        row[3 * x] = bgr[3 * x + 2];
        row[3 * x + 1] = bgr[3 * x + 1];
        row[3 * x + 2] = bgr[3 * x];
    }
    ++writer->rowsIn;
    const int done = static_cast<int>(writer->strip) * kTiffStripRows + writer->rowsIn;
    if ((writer->rowsIn == kTiffStripRows || done == writer->height) && !putStrip(writer)) {
        error = writer->failed ? "" : writer->message;
        return false;
    }
    return !writer->failed;
}

bool finishTiff(TiffRows* writer, std::int64_t rawBytes, std::uint64_t rawDigest, std::string& error) {
    const std::string packet =
        tiffRecordPacket(recordText(writer->settings, rawBytes, rawDigest, writer->digest.value()));
    bool done = TIFFWriteDirectory(writer->tiff) != 0 && !writer->failed;
    TIFFClose(writer->tiff);
    writer->tiff = nullptr;
    done = done && !writer->failed;
    if (done && (packet.size() != writer->packet.size() || writer->packetAt == 0)) {
        std::snprintf(writer->message, sizeof writer->message, "libtiff left out the record");
        done = false;
    }
    if (done) {
        writer->failed = writer->sink.seek(writer->sink.context, writer->packetAt) != 0 ||
                         writer->sink.write(writer->sink.context, packet.data(), packet.size()) != 0;
        done = !writer->failed;
    }
    if (!done && !writer->failed) error = writer->message[0] != '\0' ? writer->message : "libtiff cannot end the file";
    delete writer;
    return done;
}

void dropTiff(TiffRows* writer) {
    if (writer->tiff != nullptr) {
        // Closing writes the directory: the sink takes nothing more.
        writer->failed = true;
        TIFFClose(writer->tiff);
    }
    delete writer;
}

}  // namespace pictures
