// Kernel and whole-frame benchmarks, in nanoseconds per pixel (the
// "ns/px" counter), for every kernel variant this CPU runs, with libyuv's
// J420ToRGB24 beside them when it is installed (libyuv_pairs compares the
// two in paired runs).
//
// row/ and frame/ are BGR, BMP's format; format/ is the row and the frame
// in each pixel format, with nanoseconds per byte written ("ns/B") beside
// the time per pixel, for setting the formats beside BGR.
//
// frame/: a RAW frame in memory to BMP rows in memory (the decoders'
// per-block code without any stream), the figure to set beside libyuv.
// stream/: the streaming decoders from a file through the program's output
// ring into /dev/null.
// library/: raw2bmp_to_pixels, the library's in-memory call, with the
// kernels it chooses (the fastest): the frame figure plus what the call
// adds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/raw2bmp.h"
#include "bmp/bmp_header.h"
#include "bmp/row_batches.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "tools/fixture/raw_encoder.h"
#include "tools/fixture/stdio_stream.h"

#if defined(RAW2BMP_HAVE_LIBYUV)
#include <libyuv.h>
#endif

#if defined(_WIN32)
#define RAW2BMP_NULL_DEVICE "NUL"
#else
#define RAW2BMP_NULL_DEVICE "/dev/null"
#endif

using namespace raw2bmp;

namespace {

std::vector<std::uint8_t> frameFor(const CameraMode& mode) {
    return encodeRaw(mode, makePattern(Pattern::Gradient, mode.width, mode.height));
}

void setPixelCounter(benchmark::State& state, double pixelsPerIteration) {
    state.counters["ns/px"] = benchmark::Counter(
        pixelsPerIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void setByteCounter(benchmark::State& state, double bytesPerIteration) {
    state.counters["ns/B"] = benchmark::Counter(
        bytesPerIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void rowBenchmark(benchmark::State& state, const RowKernels* kernels) {
    constexpr int width = 2848;
    const int bytes = bytesPerPixel(kernels->format);
    std::vector<std::uint8_t> y(width + kRowSlack), cb(width + kRowSlack), cr(width + kRowSlack),
        bgr(static_cast<std::size_t>(bytes) * width + kRowSlack);
    for (int j = 0; j < width; ++j) {
        y[j] = static_cast<std::uint8_t>(j * 7);
        cb[j] = static_cast<std::uint8_t>(j * 3);
        cr[j] = static_cast<std::uint8_t>(255 - j);
    }
    for (auto _ : state) {
        kernels->yccToBgrRow(y.data(), cb.data(), cr.data(), bgr.data(), width);
        benchmark::DoNotOptimize(bgr.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, width);
    setByteCounter(state, static_cast<double>(bytes) * width);
}

// A frame in memory to BMP rows in memory, as libyuv converts one.
void frameBenchmark(benchmark::State& state, const RowKernels* kernels, const CameraMode* mode, bool interpolate) {
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    const int bytes = bytesPerPixel(kernels->format);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(mode->width) * mode->height * bytes);
    const auto lines = std::make_unique<ChromaLines>();
    const LayoutDecoder& decoder = *layoutDecoderOf(mode->kind);
    const std::ptrdiff_t stride = bytes * static_cast<std::ptrdiff_t>(mode->width);
    for (auto _ : state) {
        decoder.frame(*lines, *kernels, raw.data(), *mode, interpolate ? 1 : 0, rows.data(), stride);
        benchmark::DoNotOptimize(rows.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, static_cast<double>(mode->width) * mode->height);
    setByteCounter(state, static_cast<double>(stride) * mode->height);
}

// The streaming decoder as the program runs it: from a file (held in the
// page cache) through the program's output ring into /dev/null, both
// unbuffered: the frame's work plus the input's read calls, which copy it,
// and the output's aligned gather writes, which cost next to nothing
// there.  (A memory stream would not do: the C library reads an
// unbuffered one through its one-byte buffer.)
void streamBenchmark(benchmark::State& state, const RowKernels* kernels, const CameraMode* mode, bool interpolate) {
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    std::string fileName = "raw2bmp-bench-";
    fileName.append(std::to_string(std::random_device{}())).append(".raw");
    const std::filesystem::path inputName = std::filesystem::temp_directory_path() / fileName;
    std::FILE* staging = std::fopen(inputName.string().c_str(), "wb");
    const bool stored = staging != nullptr && std::fwrite(raw.data(), 1, raw.size(), staging) == raw.size();
    if (staging != nullptr && std::fclose(staging) != 0) std::remove(inputName.string().c_str());
    std::FILE* in = stored ? std::fopen(inputName.string().c_str(), "rb") : nullptr;
    std::FILE* sink = std::fopen(RAW2BMP_NULL_DEVICE, "wb");
    if (in == nullptr || sink == nullptr) {
        if (in != nullptr) std::fclose(in);
        if (sink != nullptr) std::fclose(sink);
        std::remove(inputName.string().c_str());
        state.SkipWithError("no temporary file or null device");
        return;
    }
    std::setvbuf(in, nullptr, _IONBF, 0);    // as the program reads its input
    std::setvbuf(sink, nullptr, _IONBF, 0);  // and writes its output
    const auto work = std::make_unique<DecoderWork>();
    const auto rows = std::make_unique<RowBatches>();
    const LayoutDecoder& decoder = *layoutDecoderOf(mode->kind);
    int failures = 0;
    for (auto _ : state) {
        std::rewind(in);
        startBatches(*rows, mode->width, mode->height, writeParts, sink, true);
        const DecodeStatus status =
            decoder.stream(*work, *kernels, *mode, interpolate ? 1 : 0, ByteSource{readStream, in}, batchSink(*rows));
        failures += status != DecodeStatus::Complete || !finishBatches(*rows);
    }
    std::fclose(sink);
    std::fclose(in);
    std::remove(inputName.string().c_str());
    if (failures != 0) state.SkipWithError("conversion failed");
    setPixelCounter(state, static_cast<double>(mode->width) * mode->height);
}

// The library's call on the same frame, RGB order too (its byte swap pass).
void libraryBenchmark(benchmark::State& state, const CameraMode* mode, std::uint32_t flags) {
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(mode->width) * mode->height * 3);
    const std::ptrdiff_t stride = 3 * static_cast<std::ptrdiff_t>(mode->width);
    int failures = 0;
    for (auto _ : state) {
        failures += raw2bmp_to_pixels(raw.data(), raw.size(), flags, rows.data(), rows.size(), stride) != RAW2BMP_OK;
        benchmark::DoNotOptimize(rows.data());
        benchmark::ClobberMemory();
    }
    if (failures != 0) state.SkipWithError("conversion failed");
    setPixelCounter(state, static_cast<double>(mode->width) * mode->height);
}

#if defined(RAW2BMP_HAVE_LIBYUV)
// libyuv's full-range ("J") 4:2:0 to 24-bit conversion on the same frame,
// split into planes, written to one frame-sized buffer.
void libyuvBenchmark(benchmark::State& state, const CameraMode* mode) {
    const int w = mode->width, h = mode->height;
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    std::vector<std::uint8_t> yPlane(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(w / 2) * (h / 2)),
        v(u.size()), rgb(static_cast<std::size_t>(w) * h * 3);
    for (int k = 0; k < h / 2; ++k) {
        const std::uint8_t* block = &raw[static_cast<std::size_t>(k) * 3 * w];
        std::memcpy(&yPlane[static_cast<std::size_t>(2 * k) * w], block, w);
        std::memcpy(&yPlane[static_cast<std::size_t>(2 * k + 1) * w], block + 2 * w, w);
        for (int m = 0; m < w / 2; ++m) {
            u[static_cast<std::size_t>(k) * (w / 2) + m] = block[w + 2 * m];
            v[static_cast<std::size_t>(k) * (w / 2) + m] = block[w + 2 * m + 1];
        }
    }
    for (auto _ : state) {
        libyuv::J420ToRGB24(yPlane.data(), w, u.data(), w / 2, v.data(), w / 2, rgb.data(), 3 * w, w, h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, static_cast<double>(w) * h);
}
#endif

void registerAll() {
    const int count = availableRowKernels(nullptr, 0);
    std::vector<const RowKernels*> variants(static_cast<std::size_t>(count));
    availableRowKernels(variants.data(), count);
    const CameraMode* planar = modeByName("c633-2848x2132");
    const CameraMode* packed = modeByName("c330-2304x1728");
    using FrameBenchmark = void (*)(benchmark::State&, const RowKernels*, const CameraMode*, bool);
    struct Registration {
        std::string prefix;
        FrameBenchmark run;
        const CameraMode* mode;
    };
    const Registration registrations[] = {
        {"frame/planar-2848x2132/", frameBenchmark, planar},
        {"frame/packed-2304x1728/", frameBenchmark, packed},
        {"stream/planar-2848x2132/", streamBenchmark, planar},
        {"stream/packed-2304x1728/", streamBenchmark, packed},
    };
    for (int i = 0; i < count; ++i) {
        const std::string name = variants[i]->name;
        benchmark::RegisterBenchmark(("row/" + name).c_str(), rowBenchmark, variants[i]);
        for (bool interpolate : {false, true}) {
            const std::string suffix = interpolate ? "/interpolate" : "/repeat";
            for (const Registration& r : registrations)
                benchmark::RegisterBenchmark((r.prefix + name + suffix).c_str(), r.run, variants[i], r.mode,
                                             interpolate)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    // Every format of every variant, BGR included for the comparison.
    const char* const formatNames[kPixelFormatCount] = {"bgr", "rgb", "bgra", "rgba"};
    for (int f = 0; f < kPixelFormatCount; ++f) {
        std::vector<const RowKernels*> tables(static_cast<std::size_t>(count));
        availableRowKernels(static_cast<PixelFormat>(f), tables.data(), count);
        for (const RowKernels* kernels : tables) {
            const std::string name = std::string(kernels->name) + "-" + formatNames[f];
            benchmark::RegisterBenchmark(("format/row/" + name).c_str(), rowBenchmark, kernels);
            for (bool interpolate : {false, true})
                for (const CameraMode* mode : {planar, packed})
                    benchmark::RegisterBenchmark(
                        ("format/" + std::string(mode == planar ? "planar-2848x2132/" : "packed-2304x1728/") + name +
                         (interpolate ? "/interpolate" : "/repeat"))
                            .c_str(),
                        frameBenchmark, kernels, mode, interpolate)
                        ->Unit(benchmark::kMillisecond);
        }
    }
    for (const CameraMode* mode : {planar, packed}) {
        const std::string name = std::string(mode == planar ? "planar-2848x2132" : "packed-2304x1728");
        const struct {
            const char* suffix;
            std::uint32_t flags;
        } calls[] = {{"/repeat", 0},
                     {"/interpolate", RAW2BMP_INTERPOLATE},
                     {"/repeat-rgb", RAW2BMP_RGB},
                     {"/interpolate-rgb", RAW2BMP_INTERPOLATE | RAW2BMP_RGB}};
        for (const auto& call : calls)
            benchmark::RegisterBenchmark(("library/to_pixels-" + name + call.suffix).c_str(), libraryBenchmark, mode,
                                         call.flags)
                ->Unit(benchmark::kMillisecond);
    }
#if defined(RAW2BMP_HAVE_LIBYUV)
    benchmark::RegisterBenchmark("frame/libyuv-J420ToRGB24-2848x2132", libyuvBenchmark, planar)
        ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
