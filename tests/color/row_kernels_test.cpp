// Every kernel variant against the portable one, on random lines of many
// widths, including odd ones and the modes' own; and the choice of variant.
#include <gtest/gtest.h>

#include <unistd.h>
#if defined(__unix__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>

#include "color/row_kernels.h"
#include "color/row_kernels_detail.h"
#include "decoders/decoders.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxWidth = 5000;

std::vector<int> testWidths() {
    std::vector<int> widths;
    for (int w = 1; w <= 100; ++w) widths.push_back(w);
    for (int w : {255, 256, 257, 1023, 1024, 1600, 2304, 2848, 4999, 5000}) widths.push_back(w);
    return widths;
}

constexpr PixelFormat kFormats[] = {PixelFormat::Bgr, PixelFormat::Rgb, PixelFormat::Bgra, PixelFormat::Rgba};

const char* formatName(PixelFormat format) {
    constexpr const char* names[] = {"bgr", "rgb", "bgra", "rgba"};
    return names[static_cast<int>(format)];
}

// This CPU's variants' tables of format, slowest first, portable first.
std::vector<const RowKernels*> variantsOf(PixelFormat format) {
    std::vector<const RowKernels*> variants(static_cast<std::size_t>(availableRowKernels(format, nullptr, 0)));
    availableRowKernels(format, variants.data(), static_cast<int>(variants.size()));
    return variants;
}

// The conversion kernels of every variant and format write exactly the
// row: the byte after it is left alone, since the next row may already be
// there.
TEST(RowKernelVariants, ConversionsMatchPortableAndStayInTheRow) {
    for (const PixelFormat format : kFormats) {
        const std::vector<const RowKernels*> variants = variantsOf(format);
        const RowKernels& portable = *variants[0];
        ASSERT_STREQ(portable.name, "portable");
        for (const RowKernels* kernels : variants) ASSERT_EQ(kernels->format, format) << kernels->name;
        for (std::size_t v = 1; v < variants.size(); ++v) {
            const RowKernels& k = *variants[v];
            const std::string label = std::string(k.name) + " " + formatName(format);
            for (int w : testWidths()) {
                Bytes in[5];
                for (int i = 0; i < 5; ++i) in[i] = randomBytes(kMaxWidth + kRowSlack, 100u * w + i);
                const std::size_t rowBytes = static_cast<std::size_t>(bytesPerPixel(format)) * w;
                Bytes want(2 * rowBytes + kRowSlack, 0xEE), got = want;

                portable.yccToBgrRowInterpolated(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                                                 want.data(), w);
                k.yccToBgrRowInterpolated(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                                          got.data(), w);
                ASSERT_TRUE(want == got) << label << " interpolated, width " << w;

                portable.yccToBgrRow(in[0].data(), in[1].data(), in[2].data(), want.data(), w);
                k.yccToBgrRow(in[0].data(), in[1].data(), in[2].data(), got.data(), w);
                ASSERT_TRUE(want == got) << label << " row, width " << w;

                if (w % 2 == 0) {
                    for (auto packed : {&RowKernels::packedToBgrRow, &RowKernels::packedToBgrRowInterpolated}) {
                        const Bytes row = randomBytes(2 * kMaxWidth + kRowSlack, 7u * w);
                        (portable.*packed)(row.data(), want.data(), w);
                        (k.*packed)(row.data(), got.data(), w);
                        ASSERT_TRUE(want == got) << label << " packed, width " << w;
                    }
                    // Bottom row right after the top row, as in the output batch.
                    portable.planarBlockToBgrRows(in[0].data(), in[1].data(), in[2].data(), want.data(),
                                                  want.data() + rowBytes, w);
                    k.planarBlockToBgrRows(in[0].data(), in[1].data(), in[2].data(), got.data(), got.data() + rowBytes,
                                           w);
                    ASSERT_TRUE(want == got) << label << " block, width " << w;
                }
            }
        }
    }
}

// The formats' pixels are BGR's, reordered, with a fourth byte of 255: the
// portable tables (which the variants match) against the BGR one, on every
// entry, and the 4-byte formats writing 4 bytes a pixel, not 3.
TEST(RowKernelVariants, FormatsAreBgrReordered) {
    constexpr int w = 70;
    Bytes in[5];
    for (int i = 0; i < 5; ++i) in[i] = randomBytes(2 * w + kRowSlack, 900u + i);
    const RowKernels& bgrKernels = portableRowKernels[0];
    const auto run = [&](const RowKernels& k, int entry, Bytes& out) {
        const std::size_t rowBytes = static_cast<std::size_t>(bytesPerPixel(k.format)) * w;
        out.assign(2 * rowBytes + 1, 0xEE);
        switch (entry) {
            case 0:
                k.yccToBgrRow(in[0].data(), in[1].data(), in[2].data(), out.data(), w);
                break;
            case 1:
                k.yccToBgrRowInterpolated(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                                          out.data(), w);
                break;
            case 2:
                k.planarBlockToBgrRows(in[0].data(), in[1].data(), in[2].data(), out.data(), out.data() + rowBytes, w);
                break;
            case 3:
                k.packedToBgrRow(in[4].data(), out.data(), w);
                break;
            default:
                k.packedToBgrRowInterpolated(in[4].data(), out.data(), w);
                break;
        }
        return entry == 2 ? 2 * w : w;  // pixels written
    };
    for (const PixelFormat format : kFormats) {
        const RowKernels& k = portableRowKernels[static_cast<int>(format)];
        ASSERT_EQ(k.format, format);
        const int bytes = bytesPerPixel(format);
        EXPECT_EQ(bytes, format == PixelFormat::Bgra || format == PixelFormat::Rgba ? 4 : 3);
        for (int entry = 0; entry < 5; ++entry) {
            Bytes bgr, got;
            const int pixels = run(bgrKernels, entry, bgr);
            run(k, entry, got);
            Bytes want(got.size(), 0xEE);
            for (int p = 0; p < pixels; ++p) {
                const std::uint8_t* from = &bgr[3 * static_cast<std::size_t>(p)];
                std::uint8_t* to = &want[static_cast<std::size_t>(bytes) * p];
                const bool blue = format == PixelFormat::Bgr || format == PixelFormat::Bgra;
                to[0] = blue ? from[0] : from[2];
                to[1] = from[1];
                to[2] = blue ? from[2] : from[0];
                if (bytes == 4) to[3] = 255;
            }
            EXPECT_TRUE(got == want) << formatName(format) << " entry " << entry;
        }
    }
}

// On the widths of the modes (multiples of kWidestChunkPixels) a frame
// conversion reads nothing outside the RAW frame and writes nothing outside
// its rows, in every variant and format: the frame and the rows are put
// against inaccessible pages, after their last byte and then before their
// first, so that any byte touched beyond them stops the test with a
// fault.  (The 64-pixel AVX-512 chunks end rows of 2848 pixels with a
// 32-pixel chunk; packed interpolation reads 4 bytes around each chunk.)
#if defined(__unix__) && !defined(__EMSCRIPTEN__)
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t bytes)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          inside_((bytes + page_ - 1) / page_ * page_),
          bytes_(bytes) {
        void* at = mmap(nullptr, inside_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        mapping_ = static_cast<std::uint8_t*>(at);
        if (mprotect(mapping_ + page_, inside_, PROT_READ | PROT_WRITE) != 0) {
            munmap(mapping_, inside_ + 2 * page_);
            mapping_ = nullptr;
        }
    }
    ~GuardedBytes() {
        if (mapping_ != nullptr) munmap(mapping_, inside_ + 2 * page_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    bool mapped() const { return mapping_ != nullptr; }
    // The bytes right after the first guard page, or right before the last.
    std::uint8_t* atStart() const { return mapping_ + page_; }
    std::uint8_t* atEnd() const { return mapping_ + page_ + inside_ - bytes_; }

  private:
    std::size_t page_, inside_, bytes_;
    std::uint8_t* mapping_ = nullptr;
};

TEST(RowKernelVariants, FramesTouchNothingOutsideTheFrameAndRows) {
    const auto lines = std::make_unique<ChromaLines>();
    for (int m = 0; modeTable[m].kind != ModeKind::None; ++m) {
        const CameraMode& mode = modeTable[m];
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 5u + m);
        GuardedBytes input(raw.size());
        ASSERT_TRUE(input.mapped());
        for (const PixelFormat format : kFormats) {
            const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(bytesPerPixel(format)) * mode.width;
            const std::size_t frameBytes = static_cast<std::size_t>(rowBytes) * mode.height;
            GuardedBytes output(frameBytes);
            ASSERT_TRUE(output.mapped());
            for (const RowKernels* kernels : variantsOf(format)) {
                for (const bool interpolate : {false, true}) {
                    Bytes first;
                    for (const bool atEnd : {true, false}) {
                        std::uint8_t* in = atEnd ? input.atEnd() : input.atStart();
                        std::uint8_t* out = atEnd ? output.atEnd() : output.atStart();
                        std::memcpy(in, raw.data(), raw.size());
                        layoutDecoderOf(mode.kind)->frame(*lines, *kernels, in, mode, interpolate ? 1 : 0, out,
                                                          rowBytes);
                        if (atEnd) {
                            first.assign(out, out + frameBytes);
                        } else {
                            EXPECT_EQ(0, std::memcmp(first.data(), out, frameBytes))
                                << modeName(mode) << " " << kernels->name << " " << formatName(format);
                        }
                    }
                }
            }
        }
    }
}
#endif

TEST(RowKernelVariants, ChromaLinesMatchPortable) {
    const std::vector<const RowKernels*> variants = variantsOf(PixelFormat::Bgr);
    for (std::size_t v = 1; v < variants.size(); ++v) {
        const RowKernels& k = *variants[v];
        for (int w = 2; w <= 5000; w += w < 100 ? 2 : 254) {
            const Bytes chroma = randomBytes(kMaxWidth + kRowSlack, 7u * w);
            Bytes wantCb(kMaxWidth + kRowSlack), wantCr = wantCb, gotCb = wantCb, gotCr = wantCb;
            portableRowKernels[0].chromaPairsToLinesInterpolated(chroma.data(), wantCb.data(), wantCr.data(), w);
            k.chromaPairsToLinesInterpolated(chroma.data(), gotCb.data(), gotCr.data(), w);
            ASSERT_EQ(0, std::memcmp(wantCb.data(), gotCb.data(), w)) << k.name << " cb " << w;
            ASSERT_EQ(0, std::memcmp(wantCr.data(), gotCr.data(), w)) << k.name << " cr " << w;
        }
    }
}

// The portable building blocks against the rules they implement, on one
// short line.
TEST(PortableRowKernels, ChromaRules) {
    const std::uint8_t packed[] = {50, 90, 60, 200, 70, 110, 80, 220};
    std::uint8_t y[4 + kRowSlack], cb[4 + kRowSlack], cr[4 + kRowSlack];
    portable::packedToYccLines(packed, y, cb, cr, 4);
    EXPECT_EQ(Bytes(y, y + 4), (Bytes{50, 60, 70, 80}));
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 90, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 220, 220}));
    portable::interpolateOddColumns(cb, 4);
    portable::interpolateOddColumns(cr + 1, 3);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{90, 100, 110, 110}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{200, 200, 210, 220}));

    const std::uint8_t chroma[] = {10, 1, 30, 2};
    portable::chromaPairsToLines(chroma, cb, cr, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 10, 30, 30}));
    EXPECT_EQ(Bytes(cr, cr + 4), (Bytes{1, 1, 2, 2}));
    portable::interpolateOddColumns(cb, 4);
    EXPECT_EQ(Bytes(cb, cb + 4), (Bytes{10, 20, 30, 30}));

    std::uint8_t mean[2];
    const std::uint8_t a[] = {10, 255}, b[] = {13, 254};
    portable::interpolateLines(a, b, mean, 2);
    EXPECT_EQ(Bytes(mean, mean + 2), (Bytes{12, 255}));
}

std::vector<std::string> offeredNames(CpuFeatures cpu,
                                      std::span<const KernelVariant> registry = builtKernelVariants()) {
    std::vector<const RowKernels*> offered(registry.size() + 1, nullptr);
    const int count = offeredRowKernels(registry, cpu, offered.data(), static_cast<int>(offered.size()));
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(offered[static_cast<std::size_t>(i)]->name);
    EXPECT_EQ(offered[static_cast<std::size_t>(count)], nullptr) << "wrote past the variants it offered";
    return names;
}

// Whether this is an x86 build (64-bit or 32-bit) or an ARM one with NEON
// kernels is the compiler's word, not the build's own switch for the
// kernels; the two must agree.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
constexpr bool kX86 = true, kArm = false, kWasm = false;
#elif defined(__aarch64__) || defined(_M_ARM64) || (defined(__arm__) && defined(__linux__))
constexpr bool kX86 = false, kArm = true, kWasm = false;
#elif defined(__wasm__)
constexpr bool kX86 = false, kArm = false, kWasm = true;
#else
constexpr bool kX86 = false, kArm = false, kWasm = false;
#endif

// GCC says so with a macro of its own, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(RowKernelChoice, TheBuildHasTheKernelsOfItsCpu) {
#if defined(RAW2BMP_X86_KERNELS)
    EXPECT_TRUE(kX86);
#else
    EXPECT_FALSE(kX86);
#endif
#if defined(RAW2BMP_NEON_KERNELS)
    EXPECT_TRUE(kArm);
#else
    EXPECT_FALSE(kArm);
#endif
#if defined(RAW2BMP_WASM_KERNELS)
    EXPECT_TRUE(kWasm);
#else
    EXPECT_FALSE(kWasm);
#endif
}

// Portable always, then each vector variant the CPU can run, slowest first
// (the best variant is the last), for every combination of features, the
// impossible ones (AVX2 without SSSE3, AVX-512 without AVX2, x86, ARM and
// WebAssembly features together) included; in every format, whose tables
// are the same variants'.
TEST(RowKernelChoice, OfferedVariantsFollowTheCpu) {
    using Names = std::vector<std::string>;
    const Names x86Avx512 = {"portable", "ssse3", "avx2", "avx512"};
    const Names x86All = {"portable", "ssse3", "avx2", "avx512", "avx512vbmi"};
    const struct {
        CpuFeatures cpu;  // ssse3, avx2, avx512, avx512vbmi, neon, simd128
        Names x86, arm, wasm;
    } cases[] = {
        {{false, false, false, false, false, false}, {"portable"}, {"portable"}, {"portable"}},
        {{true, false, false, false, false, false}, {"portable", "ssse3"}, {"portable"}, {"portable"}},
        {{true, true, false, false, false, false}, {"portable", "ssse3", "avx2"}, {"portable"}, {"portable"}},
        {{true, true, true, false, false, false}, x86Avx512, {"portable"}, {"portable"}},
        {{true, true, true, true, false, false}, x86All, {"portable"}, {"portable"}},
        // AVX2 code needs SSSE3 as well, AVX-512 code AVX2, and VBMI code
        // the rest of AVX-512.
        {{false, true, false, false, false, false}, {"portable"}, {"portable"}, {"portable"}},
        {{true, false, true, false, false, false}, {"portable", "ssse3"}, {"portable"}, {"portable"}},
        {{true, true, false, true, false, false}, {"portable", "ssse3", "avx2"}, {"portable"}, {"portable"}},
        {{false, false, false, false, true, false}, {"portable"}, {"portable", "neon"}, {"portable"}},
        {{false, false, false, false, false, true}, {"portable"}, {"portable"}, {"portable", "wasm-simd128"}},
        {{true, true, true, true, true, true}, x86All, {"portable", "neon"}, {"portable", "wasm-simd128"}},
    };
    for (const auto& c : cases) {
        const Names want = kX86 ? c.x86 : kArm ? c.arm : kWasm ? c.wasm : Names{"portable"};
        const std::string label = std::to_string(c.cpu.ssse3) + std::to_string(c.cpu.avx2) +
                                  std::to_string(c.cpu.avx512) + std::to_string(c.cpu.avx512vbmi) +
                                  std::to_string(c.cpu.neon) + std::to_string(c.cpu.simd128);
        EXPECT_EQ(offeredNames(c.cpu), want) << label;
        EXPECT_EQ(fastestRowKernels(builtKernelVariants(), c.cpu).name, want.back()) << label;
        for (const PixelFormat format : kFormats) {
            const RowKernels& fastest = fastestRowKernels(builtKernelVariants(), c.cpu, format);
            EXPECT_EQ(fastest.name, want.back()) << label << " " << formatName(format);
            EXPECT_EQ(fastest.format, format) << label;
            std::vector<const RowKernels*> offered(want.size());
            ASSERT_EQ(offeredRowKernels(builtKernelVariants(), c.cpu, format, offered.data(),
                                        static_cast<int>(offered.size())),
                      static_cast<int>(want.size()));
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(offered[i]->name, want[i]) << label;
                EXPECT_EQ(offered[i]->format, format) << label << " " << want[i];
            }
        }
        // Asked with no room, it writes nothing and says how many there are.
        const RowKernels* untouched = nullptr;
        EXPECT_EQ(offeredRowKernels(builtKernelVariants(), c.cpu, &untouched, 0), static_cast<int>(want.size()))
            << label;
        EXPECT_EQ(untouched, nullptr) << label;
    }
}

// A registry of five variants, the last needing a feature of its own (as an
// AVX-512 or SVE variant would): it is offered and chosen when the CPU has
// that feature, and the one before it otherwise.  Nothing caps the count.
TEST(RowKernelChoice, AFifthVariantIsChosenWhenItsFeatureIsThere) {
    static RowKernels named[5][kPixelFormatCount];
    static const char* const names[5] = {"first", "second", "third", "fourth", "fifth"};
    for (int i = 0; i < 5; ++i)
        for (int f = 0; f < kPixelFormatCount; ++f) {
            named[i][f] = portableRowKernels[f];
            named[i][f].name = names[i];
        }
    const KernelVariant registry[] = {
        {named[0], [](const CpuFeatures&) { return true; }},
        {named[1], [](const CpuFeatures& cpu) { return cpu.ssse3; }},
        {named[2], [](const CpuFeatures& cpu) { return cpu.ssse3; }},
        {named[3], [](const CpuFeatures& cpu) { return cpu.ssse3; }},
        {named[4], [](const CpuFeatures& cpu) { return cpu.ssse3 && cpu.neon; }},  // the new feature
    };
    using Names = std::vector<std::string>;
    const CpuFeatures withIt = {true, false, false, false, true, false},
                      without = {true, false, false, false, false, false};
    EXPECT_EQ(offeredNames(withIt, registry), (Names{"first", "second", "third", "fourth", "fifth"}));
    EXPECT_STREQ(fastestRowKernels(registry, withIt).name, "fifth");
    EXPECT_EQ(offeredNames(without, registry), (Names{"first", "second", "third", "fourth"}));
    EXPECT_STREQ(fastestRowKernels(registry, without).name, "fourth");
    EXPECT_STREQ(fastestRowKernels(registry, {}).name, "first");
    // Each format's table of the chosen variant.
    EXPECT_EQ(&fastestRowKernels(registry, withIt, PixelFormat::Rgba), &named[4][3]);
}

// This CPU as the kernel's own list of flags tells it, and the best variant
// the one a conversion then uses.  (Which variant a real CPU model gets,
// end to end, is checked under qemu by the CPU model test.)
TEST(RowKernelChoice, ThisCpuGetsItsFastestVariant) {
    const CpuFeatures cpu = thisCpu();
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (flags.empty() && std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) flags = line + " ";
    if (kX86) {
        if (!flags.empty()) {
            EXPECT_EQ(cpu.ssse3, flags.find(" ssse3 ") != std::string::npos);
            EXPECT_EQ(cpu.avx2, flags.find(" avx2 ") != std::string::npos);
            // The kernel lists AVX-512 only when it has enabled its state.
            EXPECT_EQ(cpu.avx512,
                      flags.find(" avx512f ") != std::string::npos && flags.find(" avx512bw ") != std::string::npos);
            EXPECT_EQ(cpu.avx512vbmi, cpu.avx512 && flags.find(" avx512vbmi ") != std::string::npos);
        }
        EXPECT_FALSE(cpu.neon);
        const char* best = !cpu.ssse3        ? "portable"
                           : !cpu.avx2       ? "ssse3"
                           : !cpu.avx512     ? "avx2"
                           : !cpu.avx512vbmi ? "avx512"
                                             : "avx512vbmi";
        for (const PixelFormat format : kFormats) {
            EXPECT_STREQ(bestRowKernels(format).name, best);
            EXPECT_EQ(bestRowKernels(format).format, format);
        }
        EXPECT_EQ(&bestRowKernels(), &bestRowKernels(PixelFormat::Bgr));
    }
    EXPECT_EQ(cpu.simd128, kWasm);  // a module that runs has it
#if defined(__aarch64__) || defined(_M_ARM64)
    EXPECT_TRUE(cpu.neon);  // every aarch64 CPU has it
#elif defined(__arm__)
    // 32-bit ARM lists its features as "Features : ... neon ..." (where the
    // kernel, or the emulator, shows an ARM CPU at all).
    std::ifstream arm("/proc/cpuinfo");
    std::string features;
    while (features.empty() && std::getline(arm, line))
        if (line.rfind("Features", 0) == 0) features = line + " ";
    if (!features.empty()) {
        EXPECT_EQ(cpu.neon, features.find(" neon ") != std::string::npos);
    }
#endif
}

// Real CPU models, emulated by qemu-user: one without SSSE3, one with SSSE3
// but no AVX, one with AVX but no AVX2 (where AVX2 code would die of an
// illegal instruction), and one with AVX2.  Each gets the variant it can
// run, and the converter's output under it is exact.  qemu's emulator has
// no AVX-512 (Debian 12's 7.2 leaves it out of the CPUID of the models
// that list it, with a warning), so a Skylake server, which has it, gets
// AVX2 there: the choice follows what CPUID says, not the model.  (This
// machine's own CPU, when it has AVX-512, is checked by
// ThisCpuGetsItsFastestVariant, and the AVX-512 kernels by every test that
// runs every variant.)  Under AddressSanitizer neither program can run
// there: qemu-user keeps a record for every page that a guest maps, and the
// sanitizer's shadow maps terabytes at its start, so that one emulated run
// took the whole machine's 24 GB within 20 s until the kernel killed it.
// Those builds check every variant natively, and this machine's choice,
// with the release and i686 builds running this test.
TEST(RowKernelChoice, EmulatedCpuModelsGetTheirVariant) {
    if (!kX86) GTEST_SKIP() << "x86 CPU models";
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit qemu-user";
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) GTEST_SKIP() << "the converter runs under another emulator";
    const char* qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu, X_OK) != 0) GTEST_SKIP() << qemu << " is not installed (Debian: qemu-user)";
    TempDir dir;
    const CameraMode& mode = *modeByName("c633-1024x768");
    const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 17);
    writeFile(dir / "in.raw", raw);
    const Bytes want = referenceBmp(mode, raw, true);
    const struct {
        const char* model;
        const char* variant;
    } cases[] = {{"qemu64", "portable"},
                 {"Penryn", "ssse3"},
                 {"IvyBridge", "ssse3"},
                 {"Haswell", "avx2"},
                 {"Skylake-Server", "avx2"}};
    for (const auto& c : cases) {
        const ProcessResult chosen = runProgram(qemu, {"-cpu", c.model, RAW2BMP_KERNEL_CHOICE}, dir.path);
        EXPECT_EQ(chosen.out, std::string(c.variant) + "\n") << c.model << ": " << chosen.err;
        fs::remove(dir / "out.bmp");
        const ProcessResult converted =
            runProgram(qemu, {"-cpu", c.model, converterPath(), "-i", "in.raw", "out.bmp"}, dir.path);
        EXPECT_EQ(converted.exitCode, 0) << c.model << ", signal " << converted.signal << ": " << converted.err;
        EXPECT_TRUE(readFile(dir / "out.bmp") == want) << c.model;
    }
}

// Kernels that only count their calls, one count per entry, to see which
// table a conversion uses.
enum FakeEntry { kYcc, kYccInterpolated, kBlock, kChromaLines, kPacked, kPackedInterpolated, kEntries };
int fakeCalls[kEntries];
void fakeYcc(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int) { ++fakeCalls[kYcc]; }
void fakeYccInterpolated(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                         const std::uint8_t*, std::uint8_t*, int) {
    ++fakeCalls[kYccInterpolated];
}
void fakeBlock(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, int) {
    ++fakeCalls[kBlock];
}
void fakeChromaLines(const std::uint8_t*, std::uint8_t*, std::uint8_t*, int) { ++fakeCalls[kChromaLines]; }
void fakePacked(const std::uint8_t*, std::uint8_t*, int) { ++fakeCalls[kPacked]; }
void fakePackedInterpolated(const std::uint8_t*, std::uint8_t*, int) { ++fakeCalls[kPackedInterpolated]; }

// An input of zero bytes that never ends: the fakes read nothing of it.
std::int64_t endlessZeros(void*, void* buffer, std::size_t count) {
    std::memset(buffer, 0, count);
    return static_cast<std::int64_t>(count);
}
std::uint8_t* anyRoom(void* context, int) { return static_cast<std::uint8_t*>(context); }

// The frame and the streaming decoders call the kernels they are given and
// no others, each entry as often as the layout needs it: a planar picture
// of four blocks and a packed one of eight rows, with and without
// interpolation.
TEST(RowKernelChoice, DecodersUseTheKernelsTheyAreGiven) {
    const RowKernels fake = {
        .name = "fake",
        .format = PixelFormat::Bgr,
        .yccToBgrRow = fakeYcc,
        .yccToBgrRowInterpolated = fakeYccInterpolated,
        .planarBlockToBgrRows = fakeBlock,
        .chromaPairsToLinesInterpolated = fakeChromaLines,
        .packedToBgrRow = fakePacked,
        .packedToBgrRowInterpolated = fakePackedInterpolated,
    };
    const CameraMode planar = {ModeKind::Planar, 16, 8, 16 * 8 * 3 / 2, 0};
    const CameraMode packed = {ModeKind::Packed, 16, 8, 40 * 8, 40};
    using Counts = std::vector<int>;
    const struct {
        const CameraMode& mode;
        bool interpolate;
        Counts calls;  // per FakeEntry
    } cases[] = {
        {planar, false, {0, 0, 4, 0, 0, 0}},
        // Every block's top row and the last one's bottom row; the other
        // bottom rows blend two blocks' chroma, expanded once per block.
        {planar, true, {5, 3, 0, 4, 0, 0}},
        {packed, false, {0, 0, 0, 0, 8, 0}},
        {packed, true, {0, 0, 0, 0, 0, 8}},
    };
    const auto work = std::make_unique<DecoderWork>();
    Bytes raw(400), rows(2 * kMaxRowBytes);
    for (const auto& c : cases) {
        const std::string label =
            std::string(c.mode.kind == ModeKind::Planar ? "planar" : "packed") + (c.interpolate ? " -i" : "");
        const LayoutDecoder& decoder = *layoutDecoderOf(c.mode.kind);
        std::fill(std::begin(fakeCalls), std::end(fakeCalls), 0);
        decoder.frame(work->chroma, fake, raw.data(), c.mode, c.interpolate ? 1 : 0, rows.data(), 16 * 3);
        EXPECT_EQ(Counts(std::begin(fakeCalls), std::end(fakeCalls)), c.calls) << label << " frame";
        std::fill(std::begin(fakeCalls), std::end(fakeCalls), 0);
        EXPECT_EQ(decoder.stream(*work, fake, c.mode, c.interpolate ? 1 : 0, ByteSource{endlessZeros, nullptr},
                                 RowSink{anyRoom, rows.data()}),
                  DecodeStatus::Complete)
            << label;
        EXPECT_EQ(Counts(std::begin(fakeCalls), std::end(fakeCalls)), c.calls) << label << " stream";
    }
}

}  // namespace
