// Known checksums of whole output files, as a codec's conformance suite
// keeps them: each mode, with and without interpolation, of a RAW file of
// pseudo-random bytes (std::mt19937, the same on every platform).  They were
// recorded when the outputs had been proven exact (reference decoder,
// exhaustive colour check, and the reference decoder's output hashes to the
// same values); any change to the bytes written shows here, in every kernel
// variant, through the streaming decoders and the in-memory conversion.  RAW2BMP_PRINT_CHECKSUMS=1 prints the table
// anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "bmp/bmp_header.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "decoders/line_storage.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The whole file through the streaming decoder, from a real file into a
// real file, as the program converts it.
Bytes streamedBmp(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(raw.data(), 1, raw.size(), in);
    std::rewind(in);
    std::uint8_t header[kBmpHeaderSize];
    std::memcpy(header, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(header, mode.width, mode.height);
    stageHeader(header);
    const int result = layoutDecoderOf(mode.kind)->stream(out, in, mode, interpolate ? 1 : 0, "out.bmp", "in.raw");
    Bytes file(static_cast<std::size_t>(bmpFileSize(mode.width, mode.height)) + 1);
    std::rewind(out);
    file.resize(result == 0 ? std::fread(file.data(), 1, file.size(), out) : 0);
    std::fclose(in);
    std::fclose(out);
    return file;
}

// The rows of the in-memory frame conversion, framed the same way.
Bytes frameBmp(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    Bytes file(static_cast<std::size_t>(bmpFileSize(mode.width, mode.height)), 0);
    std::memcpy(file.data(), bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(file.data(), mode.width, mode.height);
    layoutDecoderOf(mode.kind)->frame(raw.data(), mode, interpolate ? 1 : 0, file.data() + kBmpHeaderSize);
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
    for (const Case& c : cases) {
        const CameraMode* mode = modeByName(c.mode);
        ASSERT_NE(mode, nullptr) << c.mode;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 2026);
        if (std::getenv("RAW2BMP_PRINT_CHECKSUMS") != nullptr)
            std::printf("    {\"%s\", %lluull, %lluull},\n", c.mode,
                        static_cast<unsigned long long>(fnv1a(streamedBmp(*mode, raw, false))),
                        static_cast<unsigned long long>(fnv1a(streamedBmp(*mode, raw, true))));
        for (int v = 0; v < count; ++v) {
            const RowKernelScope scope(*variants[v]);
            for (const bool interpolate : {false, true}) {
                const std::uint64_t want = interpolate ? c.interpolated : c.plain;
                const std::string label = std::string(c.mode) + (interpolate ? " -i " : " ") + variants[v]->name;
                EXPECT_EQ(fnv1a(streamedBmp(*mode, raw, interpolate)), want) << label;
                EXPECT_EQ(fnv1a(frameBmp(*mode, raw, interpolate)), want) << label << " frame";
            }
        }
    }
}

}  // namespace
