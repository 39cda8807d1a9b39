#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "support/test_support.h"

namespace {

struct DecodeResult {
    int result = -1;
    Bytes output;
    std::string printed;
};

Bytes readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    Bytes all;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

// Runs the mode's decoder from a real file holding raw into a real file.
DecodeResult decode(const CameraMode& mode, const Bytes& raw, bool interpolate, std::FILE* output = nullptr) {
    std::FILE* in = std::tmpfile();
    if (!raw.empty()) std::fwrite(raw.data(), 1, raw.size(), in);
    std::rewind(in);
    std::FILE* out = output != nullptr ? output : std::tmpfile();
    DecodeResult r;
    testing::internal::CaptureStdout();
    r.result = (mode.kind == ModeKind::Planar ? convertPlanar : convertPacked)(out, in, mode, interpolate ? 1 : 0,
                                                                              "out.bmp", "in.raw");
    std::fflush(stdout);
    r.printed = testing::internal::GetCapturedStdout();
    if (output == nullptr) {
        r.output = readAll(out);
        std::fclose(out);
    }
    std::fclose(in);
    return r;
}

std::vector<CameraMode> allModes() {
    std::vector<CameraMode> modes;
    for (const CameraMode& m : modeTable)
        if (m.kind != ModeKind::None) modes.push_back(m);
    return modes;
}

class Decoders : public ::testing::Test {
  protected:
    void TearDown() override { selectRowKernels(bestRowKernels()); }
};

// Every mode, with and without interpolation, in every kernel variant,
// against the reference decoder on pseudo-random input.
TEST_F(Decoders, MatchReferenceInEveryModeAndKernel) {
    const RowKernels* variants[8];
    const int count = availableRowKernels(variants, 8);
    for (const CameraMode& mode : allModes()) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), static_cast<std::uint32_t>(mode.fileSize));
        for (bool interpolate : {false, true}) {
            const Bytes want = referenceBmpBody(mode, raw, interpolate);
            for (int v = 0; v < count; ++v) {
                selectRowKernels(*variants[v]);
                const DecodeResult got = decode(mode, raw, interpolate);
                EXPECT_EQ(got.result, 0);
                EXPECT_EQ(got.printed, "");
                ASSERT_EQ(got.output.size(), want.size());
                EXPECT_TRUE(got.output == want) << variants[v]->name << " " << mode.width << "x" << mode.height
                                                << (mode.kind == ModeKind::Packed ? " packed" : " planar")
                                                << (interpolate ? " -i" : "");
                Bytes frame(want.size() - 2);
                (mode.kind == ModeKind::Planar ? convertPlanarFrame : convertPackedFrame)(raw.data(), mode,
                                                                                          interpolate ? 1 : 0, frame.data());
                EXPECT_TRUE(std::equal(frame.begin(), frame.end(), want.begin())) << variants[v]->name << " frame";
            }
        }
    }
}

TEST_F(Decoders, UniformPlanarImage) {
    const CameraMode& mode = modeTable[4];  // 1024 x 768
    Bytes raw(static_cast<std::size_t>(mode.fileSize), 100);
    for (int k = 0; k < mode.height / 2; ++k)
        std::fill_n(raw.begin() + static_cast<long>(k) * 3 * mode.width + mode.width, mode.width, 128);
    for (bool interpolate : {false, true}) {
        const DecodeResult got = decode(mode, raw, interpolate);
        ASSERT_EQ(got.output.size(), 2359352u - 54);
        Bytes want(got.output.size() - 2, 100);
        want.push_back(0);
        want.push_back(0);
        EXPECT_TRUE(got.output == want);
    }
}

TEST_F(Decoders, PackedPaddingIsIgnored) {
    const CameraMode& mode = modeTable[5];
    Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 99);
    const DecodeResult first = decode(mode, raw, true);
    for (int r = 0; r < mode.height; ++r)
        for (int i = 2 * mode.width; i < mode.rowStride; ++i) raw[static_cast<std::size_t>(r) * mode.rowStride + i] ^= 0x5A;
    EXPECT_TRUE(decode(mode, raw, true).output == first.output);
}

// A stream that delivers fewer bytes than the mode needs.  Planar reads one
// block ahead, so a cut inside block k + 1 leaves the rows of blocks 0 to
// k - 1; packed leaves every complete stored row before the cut.
TEST_F(Decoders, ShortReadKeepsCompleteRowsOnly) {
    struct Case {
        int modeIndex;
        long cutAt;      // bytes of input delivered
        int rowsKept;
    };
    const CameraMode& planar = modeTable[4];
    const CameraMode& packed = modeTable[5];
    const long block = 3L * planar.width;
    const Case cases[] = {
        {4, 0, 0},
        {4, 100, 0},
        {4, block, 0},               // block 0 whole, block 1 missing
        {4, block + 1, 0},           // cut inside block 1: header alone
        {4, 2 * block, 2},           // blocks 0 and 1 whole: block 0's rows only
        {4, 3 * block - 1, 2},       // cut inside block 2
        {4, planar.fileSize - 1, planar.height - 4},
        {5, 0, 0},
        {5, packed.rowStride - 1, 0},
        {5, 3L * packed.rowStride + 7, 3},
        {5, packed.fileSize - 1, packed.height - 1},
    };
    for (const Case& c : cases) {
        const CameraMode& mode = modeTable[c.modeIndex];
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 5);
        const Bytes want = referenceBmpBody(mode, raw, true);
        const DecodeResult got = decode(mode, Bytes(raw.begin(), raw.begin() + c.cutAt), true);
        EXPECT_EQ(got.result, 1) << c.cutAt;
        EXPECT_EQ(got.printed, "in.raw read error\n") << c.cutAt;
        const std::size_t keptBytes = static_cast<std::size_t>(c.rowsKept) * mode.width * 3;
        ASSERT_EQ(got.output.size(), keptBytes) << c.cutAt;
        EXPECT_TRUE(std::equal(got.output.begin(), got.output.end(), want.begin())) << c.cutAt;
    }
}

TEST_F(Decoders, WriteFailureIsReported) {
    for (int modeIndex : {4, 5}) {
        const CameraMode& mode = modeTable[modeIndex];
        std::FILE* full = std::fopen("/dev/full", "wb");
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        const DecodeResult got = decode(mode, Bytes(static_cast<std::size_t>(mode.fileSize), 7), false, full);
        std::fclose(full);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.printed, "out.bmp write error\n");
    }
}

}  // namespace
