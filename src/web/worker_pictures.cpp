// The page's JPEG and PNG, made by src/pictures as raw2bmp-card makes them:
// the same EXIF dates (the RAW's modification time in the browser's local
// time, and PNG's tIME in UTC), the same record, the same encoders (libjpeg
// and libpng compiled to WebAssembly).  The worker keeps one of these for
// all its files: the RAW's digest, taken as the file's pieces pass, and the
// picture made last, in a buffer reserved once for the largest PNG any mode
// can give, so that the module's fixed memory is never asked for more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pictures/pictures.h"
#include "raw2bmp.h"

struct raw2bmp_web_picture {
    pictures::Digest raw;
    std::vector<unsigned char> out;
    std::string error;
};

namespace {

#define WEB_TEXT(x) #x
#define WEB_VERSION_TEXT(a, b, c) WEB_TEXT(a) "." WEB_TEXT(b) "." WEB_TEXT(c)
constexpr const char* kSoftware =
    "raw2bmp page " WEB_VERSION_TEXT(RAW2BMP_VERSION_MAJOR, RAW2BMP_VERSION_MINOR, RAW2BMP_VERSION_PATCH);

int appendOut(void* context, const void* bytes, std::size_t count) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* from = static_cast<const unsigned char*>(bytes);
    out->insert(out->end(), from, from + count);
    return 0;
}

// Seconds as JavaScript gives them (a double, whole seconds): the page's
// lastModified / 1000, rounded down.
pictures::Facts factsOf(const raw2bmp_mode* mode, double modified) {
    pictures::Facts facts;
    facts.mode = mode;
    facts.modified = static_cast<std::int64_t>(modified);
    facts.software = kSoftware;
    return facts;
}

int failed(raw2bmp_web_picture* picture, const std::string& error) {
    picture->out.clear();
    picture->error = error.empty() ? "the encoder failed" : error;
    return 1;
}

}  // namespace

extern "C" {

// The formats this module encodes beyond BMP: 1 JPEG, 2 PNG.
std::uint32_t raw2bmp_web_formats() {
    return (pictures::formatBuilt(pictures::Format::Jpeg) ? 1u : 0u) |
           (pictures::formatBuilt(pictures::Format::Png) ? 2u : 0u);
}

// The worker's one picture state, its output reserved for the largest PNG
// of the mode table (a JPEG's bound is smaller); null when memory is short.
raw2bmp_web_picture* raw2bmp_web_picture_new() {
    std::int64_t most = 0;
    for (std::size_t i = 0; i < raw2bmp_mode_count(); ++i) {
        const std::int64_t bound = pictures::sizeBound(pictures::Format::Png, *raw2bmp_mode_at(i));
        if (bound > most) most = bound;
    }
    auto* picture = new raw2bmp_web_picture;
    picture->out.reserve(static_cast<std::size_t>(most));
    return picture;
}

// The RAW's digest for the record, over its pieces in order.
void raw2bmp_web_raw_start(raw2bmp_web_picture* picture) { picture->raw = pictures::Digest(); }
void raw2bmp_web_raw_add(raw2bmp_web_picture* picture, const void* bytes, std::size_t count) {
    picture->raw.add(bytes, count);
}

// A JPEG of the whole RAW file at raw (mode->raw_bytes, digested with
// raw2bmp_web_raw_add), its planes made at planes (mode->width * height
// bytes of Y, then Cb and Cr), at quality 1..100.  0, or 1 with the error.
int raw2bmp_web_jpeg(raw2bmp_web_picture* picture, const raw2bmp_mode* mode, const std::uint8_t* raw,
                     std::uint8_t* planes, std::int32_t quality, double modified) {
    const std::size_t yBytes = static_cast<std::size_t>(mode->width) * static_cast<std::size_t>(mode->height);
    const std::size_t chromaBytes =
        static_cast<std::size_t>(mode->chroma_width) * static_cast<std::size_t>(mode->chroma_height);
    const raw2bmp_planes layout = {
        planes, mode->width, yBytes, planes + yBytes, planes + yBytes + chromaBytes, mode->chroma_width, chromaBytes};
    const auto rawBytes = static_cast<std::size_t>(mode->raw_bytes);
    const raw2bmp_status status = raw2bmp_to_planes(raw, rawBytes, &layout);
    if (status != RAW2BMP_OK) return failed(picture, raw2bmp_status_text(status));
    pictures::Settings settings;
    settings.format = pictures::Format::Jpeg;
    settings.quality = quality;
    std::string error;
    if (!pictures::encodeJpeg(layout, factsOf(mode, modified), settings, mode->raw_bytes, picture->raw.value(),
                              picture->out, error))
        return failed(picture, error);
    picture->error.clear();
    return 0;
}

// A PNG of the BMP's rows at rows (mode->width * 3 bytes each, B G R, top
// row first), made with flags (0 or RAW2BMP_INTERPOLATE, for the record).
int raw2bmp_web_png(raw2bmp_web_picture* picture, const raw2bmp_mode* mode, const std::uint8_t* rows,
                    std::uint32_t flags, double modified) {
    pictures::Settings settings;
    settings.format = pictures::Format::Png;
    settings.interpolate = (flags & RAW2BMP_INTERPOLATE) != 0;
    picture->out.clear();
    std::string error;
    pictures::RowWriter* writer =
        pictures::startRows(factsOf(mode, modified), settings, {&picture->out, appendOut, nullptr}, error);
    if (writer == nullptr) return failed(picture, error);
    const std::size_t rowBytes = static_cast<std::size_t>(mode->width) * 3;
    for (std::int32_t y = 0; y < mode->height; ++y) {
        if (!pictures::writeRow(writer, rows + static_cast<std::size_t>(y) * rowBytes, error)) {
            pictures::dropRows(writer);
            return failed(picture, error);
        }
    }
    if (!pictures::finishRows(writer, mode->raw_bytes, picture->raw.value(), error)) return failed(picture, error);
    picture->error.clear();
    return 0;
}

// The picture made last, its size (a double, as the page's sizes are) and
// the error of the last that failed.
const std::uint8_t* raw2bmp_web_picture_bytes(const raw2bmp_web_picture* picture) { return picture->out.data(); }
double raw2bmp_web_picture_size(const raw2bmp_web_picture* picture) { return static_cast<double>(picture->out.size()); }
const char* raw2bmp_web_picture_error(const raw2bmp_web_picture* picture) { return picture->error.c_str(); }
}
