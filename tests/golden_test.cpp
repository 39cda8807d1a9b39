// Known checksums of whole output files, as a codec's conformance suite
// keeps them: each mode, with and without interpolation, of a RAW file of
// pseudo-random bytes (std::mt19937, the same on every platform).  They were
// recorded when the outputs had been proven exact (reference decoder,
// exhaustive colour check, and the reference decoder's output hashes to the
// same values); any change to the bytes written shows here, in every kernel
// variant, through the streaming decoders and the program's output ring
// and through the in-memory conversion, and in every pixel format of the
// in-memory conversion, whose pixels put back in BGR order (the fourth
// byte checked to be 255 and dropped) must give the same file.  RAW2BMP_PRINT_CHECKSUMS=1 prints
// the table anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "bmp/bmp_header.h"
#include "bmp/row_batches.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"
#include "tools/fixture/stdio_stream.h"

namespace {

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The whole file through the streaming decoder and the library's output
// ring, from a real file into a real file, both unbuffered, as the program
// converts it.
Bytes streamedBmp(const RowKernels& kernels, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    TempDir dir;
    writeFile(dir / "in.raw", raw);
    std::FILE* in = std::fopen((dir / "in.raw").c_str(), "rb");
    std::FILE* out = std::fopen((dir / "out.bmp").c_str(), "wb");
    if (in == nullptr || out == nullptr) {
        ADD_FAILURE() << "cannot open the files";
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out);
        return {};
    }
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, nullptr, _IONBF, 0);
    const auto work = std::make_unique<DecoderWork>();
    const auto rows = std::make_unique<RowBatches>();
    startBatches(*rows, mode.width, mode.height, writeParts, out, true);
    const DecodeStatus status = layoutDecoderOf(mode.kind)->stream(*work, kernels, mode, interpolate ? 1 : 0,
                                                                   ByteSource{readStream, in}, batchSink(*rows));
    const bool written = status == DecodeStatus::Complete && finishBatches(*rows);
    std::fclose(in);
    const bool closed = std::fclose(out) == 0;
    return written && closed ? readFile(dir / "out.bmp") : Bytes{};
}

// The rows of the in-memory frame conversion in the kernels' format, put
// back in BGR order and framed the same way; a fourth byte that is not 255
// makes the file empty.
Bytes frameBmp(const RowKernels& kernels, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    const int bytes = bytesPerPixel(kernels.format);
    const std::size_t pixels = static_cast<std::size_t>(mode.width) * mode.height;
    Bytes rows(pixels * bytes);
    const auto lines = std::make_unique<ChromaLines>();
    layoutDecoderOf(mode.kind)->frame(*lines, kernels, raw.data(), mode, interpolate ? 1 : 0, rows.data(),
                                      bytes * static_cast<std::ptrdiff_t>(mode.width));
    Bytes file(static_cast<std::size_t>(bmpFileSize(mode.width, mode.height)), 0);
    std::memcpy(file.data(), bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(file.data(), mode.width, mode.height);
    const bool blue = kernels.format == PixelFormat::Bgr || kernels.format == PixelFormat::Bgra;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* from = &rows[p * bytes];
        std::uint8_t* to = &file[kBmpHeaderSize + 3 * p];
        to[0] = from[blue ? 0 : 2];
        to[1] = from[1];
        to[2] = from[blue ? 2 : 0];
        if (bytes == 4 && from[3] != 255) return {};
    }
    return file;  // the trailer's two zero bytes are already there
}

TEST(Golden, EveryModeMatchesItsChecksumInEveryVariant) {
    struct Case {
        const char* mode;
        std::uint64_t plain, interpolated;
    };
    const Case cases[] = {
#include "golden_checksums.inc"
    };
    // Every mode of the table has its checksums: a mode added without them
    // fails here rather than going unchecked.
    for (int i = 0; modeTable[i].kind != ModeKind::None; ++i) {
        const std::string name = modeName(modeTable[i]);
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return name == c.mode; }))
            << name << " has no checksums";
    }
    const std::vector<const RowKernels*> variants = availableVariants();
    const int count = static_cast<int>(variants.size());
    // The same variants' tables of the other formats, in the same order.
    std::vector<const RowKernels*> otherFormats[kPixelFormatCount];
    for (int f = 1; f < kPixelFormatCount; ++f) {
        otherFormats[f].resize(variants.size());
        ASSERT_EQ(availableRowKernels(static_cast<PixelFormat>(f), otherFormats[f].data(), count), count);
    }
    for (const Case& c : cases) {
        const CameraMode* mode = modeByName(c.mode);
        ASSERT_NE(mode, nullptr) << c.mode;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 2026);
        if (std::getenv("RAW2BMP_PRINT_CHECKSUMS") != nullptr)
            std::printf("    {\"%s\", %lluull, %lluull},\n", c.mode,
                        static_cast<unsigned long long>(fnv1a(streamedBmp(bestRowKernels(), *mode, raw, false))),
                        static_cast<unsigned long long>(fnv1a(streamedBmp(bestRowKernels(), *mode, raw, true))));
        for (int v = 0; v < count; ++v) {
            const RowKernels& kernels = *variants[v];
            for (const bool interpolate : {false, true}) {
                const std::uint64_t want = interpolate ? c.interpolated : c.plain;
                const std::string label = std::string(c.mode) + (interpolate ? " -i " : " ") + kernels.name;
                EXPECT_EQ(fnv1a(streamedBmp(kernels, *mode, raw, interpolate)), want) << label;
                EXPECT_EQ(fnv1a(frameBmp(kernels, *mode, raw, interpolate)), want) << label << " frame";
                for (int f = 1; f < kPixelFormatCount; ++f) {
                    const RowKernels& other = *otherFormats[f][static_cast<std::size_t>(v)];
                    ASSERT_EQ(other.format, static_cast<PixelFormat>(f)) << label;
                    ASSERT_STREQ(other.name, kernels.name);
                    EXPECT_EQ(fnv1a(frameBmp(other, *mode, raw, interpolate)), want) << label << " frame, format " << f;
                }
            }
        }
    }
}

}  // namespace
