// Known checksums of whole output files, as a codec's conformance suite
// keeps them: each mode, with and without interpolation, of a RAW file of
// pseudo-random bytes (std::mt19937, the same on every platform).  They were
// recorded when the outputs had been proven exact (reference decoder,
// exhaustive colour check, and the reference decoder's output hashes to the
// same values); any change to the bytes written shows here, in every kernel
// variant.  RAW2BMP_PRINT_CHECKSUMS=1 prints the table anew.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bmp/bmp_header.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

Bytes bmpFile(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    Bytes file(static_cast<std::size_t>(bmpFileSize(mode.width, mode.height)), 0);
    std::memcpy(file.data(), bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(file.data(), mode.width, mode.height);
    (mode.kind == ModeKind::Planar ? convertPlanarFrame : convertPackedFrame)(raw.data(), mode, interpolate ? 1 : 0,
                                                                              file.data() + kBmpHeaderSize);
    return file;  // the trailer's two zero bytes are already there
}

TEST(Golden, EveryModeMatchesItsChecksum) {
    struct Case {
        const char* mode;
        std::uint64_t plain, interpolated;
    };
    const Case cases[] = {
#include "golden_checksums.inc"
    };
    const RowKernels* variants[8];
    const int count = availableRowKernels(variants, 8);
    for (const Case& c : cases) {
        const CameraMode* mode = modeByName(c.mode);
        ASSERT_NE(mode, nullptr) << c.mode;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 2026);
        for (int v = 0; v < count; ++v) {
            selectRowKernels(*variants[v]);
            if (std::getenv("RAW2BMP_PRINT_CHECKSUMS") != nullptr && v == 0)
                std::printf("    {\"%s\", %lluull, %lluull},\n", c.mode,
                            static_cast<unsigned long long>(fnv1a(bmpFile(*mode, raw, false))),
                            static_cast<unsigned long long>(fnv1a(bmpFile(*mode, raw, true))));
            EXPECT_EQ(fnv1a(bmpFile(*mode, raw, false)), c.plain) << c.mode << " " << variants[v]->name;
            EXPECT_EQ(fnv1a(bmpFile(*mode, raw, true)), c.interpolated) << c.mode << " -i " << variants[v]->name;
        }
    }
    selectRowKernels(bestRowKernels());
}

}  // namespace
