// picture_levels: the size and time of PNG's and TIFF's Deflate at each
// level, on the frames given, from which raw2bmp-card's levels were chosen
// (src/pictures/png.cpp, tiff.cpp).  Each RAW file's pixels (R G B, as the
// pictures store them) are compressed whole, on one thread, the fastest of
// three runs:
//   PNG  libpng, every zlib level with the Sub filter, levels 1 to 4 with
//        Up, and level 3 with each other filter (None, Paeth, all: libpng's
//        adaptive choice)
//   TIFF strips of 16 rows with the horizontal predictor, by zlib and by
//        libdeflate at each level
//
//   picture_levels FILE.RAW...
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/raw2bmp.h"

namespace {

using Clock = std::chrono::steady_clock;

// One input file, decoded once in main and only read afterwards, so decoding stays out of the
// timings. The mode pointer is what raw2bmp_detect returned and is not freed here; rgb holds the
// rows end to end, width * 3 bytes each, without padding.
struct Frame {
    std::string name;
    const raw2bmp_mode* mode;
    std::vector<unsigned char> rgb;
};

// libpng's write callback: it adds each chunk of output to the size_t registered as the io pointer
// and drops the bytes, so no file writing enters the time.
void count(png_structp png, png_bytep, png_size_t n) { *static_cast<std::size_t*>(png_get_io_ptr(png)) += n; }
// Does nothing, but must be given: with a null flush libpng falls back on its own, which takes the
// io pointer for a FILE*.
void flush(png_structp) {}

// The total covers the whole PNG stream, signature and chunk headers included. A single bit in
// filters fixes the filter for the picture; several let libpng choose row by row.
std::size_t pngBytes(const Frame& frame, int level, int filters) {
    std::size_t bytes = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, count, flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(frame.mode->width), static_cast<png_uint_32>(frame.mode->height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level and filter have to be set before the first row, when libpng sets up its compression
    // and filter buffers.
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_write_info(png, info);
    const std::size_t row = static_cast<std::size_t>(frame.mode->width) * 3;
    for (int y = 0; y < frame.mode->height; ++y)
        png_write_row(png, frame.rgb.data() + row * static_cast<std::size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// TIFF's strips as raw2bmp-card makes them: 16 rows, each sample less its
// left neighbour's, deflated (zlib's or libdeflate's zlib stream).
std::size_t tiffBytes(const Frame& frame, int level, bool useLibdeflate) {
    const std::size_t row = static_cast<std::size_t>(frame.mode->width) * 3;
    // Both buffers serve every strip. They are sized for a full one, so a shorter last strip fits
    // too.
    std::vector<unsigned char> strip(row * 16), out(compressBound(static_cast<uLong>(row * 16)) + 1024);
    libdeflate_compressor* compressor = useLibdeflate ? libdeflate_alloc_compressor(level) : nullptr;
    std::size_t bytes = 0;
    for (int top = 0; top < frame.mode->height; top += 16) {
        // The last strip takes what is left: a height of 2132 gives 133 strips of 16 rows and one
        // of 4.
        const int rows = frame.mode->height - top < 16 ? frame.mode->height - top : 16;
        const std::size_t n = row * static_cast<std::size_t>(rows);
        // The predictor works in place, so it needs a copy; frame.rgb must stay intact for the
        // later runs.
        std::memcpy(strip.data(), frame.rgb.data() + row * static_cast<std::size_t>(top), n);
        // Right to left, so that the left neighbour still has its original value: reds of 10, 12,
        // 15 become 10, 2, 3. Stopping at 3 keeps each row's first pixel as it is. Differences
        // wrap modulo 256, so 5 after 7 is stored as 254.
        for (int r = 0; r < rows; ++r)
            for (std::size_t i = row - 1; i >= 3; --i)
                strip[row * static_cast<std::size_t>(r) + i] = static_cast<unsigned char>(
                    strip[row * static_cast<std::size_t>(r) + i] - strip[row * static_cast<std::size_t>(r) + i - 3]);
        if (compressor != nullptr) {
            bytes += libdeflate_zlib_compress(compressor, strip.data(), n, out.data(), out.size());
        } else {
            // Holds the buffer's capacity going in and the compressed size coming out, so it is
            // set afresh for each strip.
            uLongf packed = static_cast<uLongf>(out.size());
            compress2(out.data(), &packed, strip.data(), static_cast<uLong>(n), level);
            bytes += packed;
        }
    }
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
    return bytes;
}

// Prints one table row, one cell per frame. The time spans the whole of run, with its allocations
// and compressor setup.
template <typename Run>
void report(const char* what, const std::vector<Frame>& frames, Run run) {
    std::printf("| %s |", what);
    for (const Frame& frame : frames) {
        double best = 1e30;
        std::size_t bytes = 0;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            bytes = run(frame);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (ms < best) best = ms;
        }
        // The ratio is compressed size over pixel bytes: 0.500 means half.
        std::printf(" %.3f, %.0f ms |", static_cast<double>(bytes) / static_cast<double>(frame.rgb.size()), best);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::printf("Usage: picture_levels FILE.RAW...\n");
        return 2;
    }
    std::vector<Frame> frames;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. The file's
        // byte count alone then selects the mode.
        const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Frame frame{argv[i], raw2bmp_detect(static_cast<std::int64_t>(raw.size())), {}};
        if (frame.mode == nullptr) {
            std::printf("%s: no mode has its size\n", argv[i]);
            return 1;
        }
        frame.rgb.resize(static_cast<std::size_t>(frame.mode->width) * static_cast<std::size_t>(frame.mode->height) *
                         3);
        // The stride equals the row's length, the tight layout that pngBytes and tiffBytes index
        // by.
        raw2bmp_to_pixels(raw.data(), raw.size(), RAW2BMP_RGB, frame.rgb.data(), frame.rgb.size(),
                          static_cast<std::ptrdiff_t>(frame.mode->width) * 3);
        frames.push_back(std::move(frame));
    }
    // Starts a Markdown table, whose empty first column heads the labels that report prints.
    std::printf("(each cell: the size against the pixels' bytes, and the time of one frame)\n\n|   |");
    for (const Frame& frame : frames) std::printf(" %s |", frame.name.c_str());
    std::printf("\n|---|");
    for (std::size_t i = 0; i < frames.size(); ++i) std::printf("---|");
    std::printf("\n");
    char what[64];
    for (int level = 1; level <= 9; ++level) {
        std::snprintf(what, sizeof what, "PNG level %d, Sub", level);
        // Capturing by reference is enough, as report finishes its runs before the level changes.
        report(what, frames, [&](const Frame& f) { return pngBytes(f, level, PNG_FILTER_SUB); });
    }
    for (int level = 1; level <= 4; ++level) {
        std::snprintf(what, sizeof what, "PNG level %d, Up", level);
        report(what, frames, [&](const Frame& f) { return pngBytes(f, level, PNG_FILTER_UP); });
    }
    const std::pair<const char*, int> filters[] = {
        {"None", PNG_FILTER_NONE}, {"Paeth", PNG_FILTER_PAETH}, {"all (adaptive)", PNG_ALL_FILTERS}};
    for (const auto& [name, filter] : filters) {
        std::snprintf(what, sizeof what, "PNG level 3, %s", name);
        report(what, frames, [&](const Frame& f) { return pngBytes(f, 3, filter); });
    }
    for (int level = 1; level <= 9; ++level) {
        std::snprintf(what, sizeof what, "TIFF zlib level %d", level);
        report(what, frames, [&](const Frame& f) { return tiffBytes(f, level, false); });
    }
    // libdeflate's levels go up to 12, past zlib's 9.
    for (int level : {1, 2, 3, 4, 6, 9, 12}) {
        std::snprintf(what, sizeof what, "TIFF libdeflate level %d", level);
        report(what, frames, [&](const Frame& f) { return tiffBytes(f, level, true); });
    }
    return 0;
}
