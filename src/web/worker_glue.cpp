// What the page's worker needs beside the library's own calls, written with
// nothing but the library's public header: a mode's fields one by one (the
// worker reads no structure at byte offsets of its own), and the library's
// push decoder started on the rows of a BMP, with the BMP's header and
// trailer written around them.
#include <cstddef>
#include <cstdint>

#include "raw2bmp.h"

namespace {

void putLittle16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putLittle32(std::uint8_t* at, std::uint32_t value) {
    putLittle16(at, value);
    putLittle16(at + 2, value >> 16);
}

}  // namespace

extern "C" {

// The fields of a mode of raw2bmp_mode_at.  The sizes come as doubles, the
// numbers of JavaScript (exact far beyond any file's size), where an
// int64_t would need the module built with BigInt integers.
const char* raw2bmp_web_mode_camera(const raw2bmp_mode* mode) { return mode->camera; }
std::int32_t raw2bmp_web_mode_layout(const raw2bmp_mode* mode) { return mode->layout; }
std::int32_t raw2bmp_web_mode_width(const raw2bmp_mode* mode) { return mode->width; }
std::int32_t raw2bmp_web_mode_height(const raw2bmp_mode* mode) { return mode->height; }
double raw2bmp_web_mode_raw_bytes(const raw2bmp_mode* mode) { return static_cast<double>(mode->raw_bytes); }
double raw2bmp_web_mode_bmp_bytes(const raw2bmp_mode* mode) { return static_cast<double>(mode->bmp_bytes); }

// Starts a decoder (in storage, storage_bytes long: raw2bmp_decoder_bytes()
// at least) that writes the rows of mode's BMP at bmp (mode->bmp_bytes
// long) as the RAW file is pushed to it, and writes the BMP's frame around
// them: the 54-byte header (BITMAPFILEHEADER and BITMAPINFOHEADER: 24 bits
// a pixel, no compression, 7085 pixels a metre, -height for rows stored top
// first) and the two zero bytes after the rows.  flags: 0 or
// RAW2BMP_INTERPOLATE (B G R rows, as a BMP holds them).  The worker calls
// this, not raw2bmp_decoder_start itself, whose int64_t would reach
// JavaScript as two 32-bit halves (or as a BigInt, which the engines of the
// module without SIMD may not pass).  On any status but RAW2BMP_OK nothing
// is written.
raw2bmp_status raw2bmp_web_start_bmp(const raw2bmp_mode* mode, std::uint32_t flags, std::uint8_t* bmp, void* storage,
                                     std::size_t storage_bytes, raw2bmp_decoder** decoder) {
    if (mode == nullptr || bmp == nullptr || (flags & ~RAW2BMP_INTERPOLATE) != 0) return RAW2BMP_BAD_ARGUMENT;
    const auto fileBytes = static_cast<std::uint32_t>(mode->bmp_bytes);
    const std::size_t rowBytes = static_cast<std::size_t>(mode->width) * 3;
    const raw2bmp_status status =
        raw2bmp_decoder_start(storage, storage_bytes, mode->raw_bytes, flags, bmp + 54, fileBytes - 56u,
                              static_cast<std::ptrdiff_t>(rowBytes), decoder);
    if (status != RAW2BMP_OK) return status;
    std::uint8_t* h = bmp;
    for (std::size_t i = 0; i < 54; ++i) h[i] = 0;
    h[0] = 'B';
    h[1] = 'M';
    putLittle32(h + 2, fileBytes);
    putLittle32(h + 10, 54);  // where the rows start
    putLittle32(h + 14, 40);  // the BITMAPINFOHEADER's size
    putLittle32(h + 18, static_cast<std::uint32_t>(mode->width));
    putLittle32(h + 22, static_cast<std::uint32_t>(-mode->height));
    putLittle16(h + 26, 1);   // planes
    putLittle16(h + 28, 24);  // bits a pixel
    putLittle32(h + 38, 7085);
    putLittle32(h + 42, 7085);
    bmp[fileBytes - 2] = 0;
    bmp[fileBytes - 1] = 0;
    return RAW2BMP_OK;
}
}
