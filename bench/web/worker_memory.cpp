// The page's worker's memory for the largest mode (2848 x 2132), measured
// in a module linked as the page's is (the same glue, the same fixed
// memory): the buffers the worker takes at start, then a JPEG at quality
// 100 and a PNG of a RAW file of noise (the largest pictures), each made
// as the worker makes it.  Prints the heap's peak footprint (dlmalloc's
// high-water mark of the memory it took) beside the module's memory.
#include <emscripten/emscripten.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raw2bmp.h"

extern "C" {
struct raw2bmp_web_picture;
raw2bmp_status raw2bmp_web_start_bmp(const raw2bmp_mode* mode, std::uint32_t flags, std::uint8_t* bmp, void* storage,
                                     std::size_t storage_bytes, raw2bmp_decoder** decoder);
raw2bmp_web_picture* raw2bmp_web_picture_new();
void raw2bmp_web_raw_start(raw2bmp_web_picture* picture);
void raw2bmp_web_raw_add(raw2bmp_web_picture* picture, const void* bytes, std::size_t count);
int raw2bmp_web_jpeg(raw2bmp_web_picture* picture, const raw2bmp_mode* mode, const std::uint8_t* raw,
                     std::uint8_t* planes, std::int32_t quality, double modified);
int raw2bmp_web_png(raw2bmp_web_picture* picture, const raw2bmp_mode* mode, const std::uint8_t* rows,
                    std::uint32_t flags, double modified);
double raw2bmp_web_picture_size(const raw2bmp_web_picture* picture);
}

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

void report(const char* when, double pictureBytes) {
    const struct mallinfo info = mallinfo();
    std::printf("%-28s heap peak %6.1f MB, in use %6.1f MB, picture %5.1f MB\n", when, info.usmblks / 1e6,
                info.uordblks / 1e6, pictureBytes / 1e6);
}

}  // namespace

int main() {
    const raw2bmp_mode* mode = raw2bmp_detect(9107904);
    std::size_t bmpBytes = 0;
    for (std::size_t i = 0; i < raw2bmp_mode_count(); ++i)
        if (static_cast<std::size_t>(raw2bmp_mode_at(i)->bmp_bytes) > bmpBytes)
            bmpBytes = static_cast<std::size_t>(raw2bmp_mode_at(i)->bmp_bytes);
    auto* piece = static_cast<std::uint8_t*>(std::malloc(kPieceBytes));
    auto* bmp = static_cast<std::uint8_t*>(std::malloc(bmpBytes));
    void* storage = std::malloc(raw2bmp_decoder_bytes());
    raw2bmp_web_picture* picture = raw2bmp_web_picture_new();
    report("the worker's buffers", 0);

    // Noise, the RAW of the largest JPEG and PNG; a xorshift, the same each run.
    const auto rawBytes = static_cast<std::size_t>(mode->raw_bytes);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < rawBytes; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bmp[i] = static_cast<std::uint8_t>(x);
    }
    raw2bmp_web_raw_start(picture);
    raw2bmp_web_raw_add(picture, bmp, rawBytes);
    if (raw2bmp_web_jpeg(picture, mode, bmp, bmp + rawBytes, 100, 1244973600) != 0) return 1;
    report("after a JPEG at quality 100", raw2bmp_web_picture_size(picture));

    // The PNG: the RAW (made again, in pieces) through the push decoder.
    raw2bmp_decoder* decoder = nullptr;
    if (raw2bmp_web_start_bmp(mode, RAW2BMP_INTERPOLATE, bmp, storage, raw2bmp_decoder_bytes(), &decoder) != RAW2BMP_OK)
        return 1;
    raw2bmp_web_raw_start(picture);
    x = 1;
    for (std::size_t at = 0; at < rawBytes; at += kPieceBytes) {
        const std::size_t count = rawBytes - at < kPieceBytes ? rawBytes - at : kPieceBytes;
        for (std::size_t i = 0; i < count; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            piece[i] = static_cast<std::uint8_t>(x);
        }
        raw2bmp_web_raw_add(picture, piece, count);
        std::int32_t rows = 0;
        if (raw2bmp_decoder_push(decoder, piece, count, &rows) != RAW2BMP_OK) return 1;
    }
    if (raw2bmp_web_png(picture, mode, bmp + 54, RAW2BMP_INTERPOLATE, 1244973600) != 0) return 1;
    report("after a PNG", raw2bmp_web_picture_size(picture));
    // Beside the heap: the stack (emscripten's 5 MiB) and the module's data.
    std::printf("the module's memory %.1f MB\n", EM_ASM_DOUBLE({ return HEAPU8.length; }) / 1e6);
    return 0;
}
