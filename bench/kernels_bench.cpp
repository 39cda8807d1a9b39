// Kernel and whole-frame benchmarks, in nanoseconds per pixel (the
// "ns/px" counter), for every kernel variant this CPU runs, with libyuv's
// J420ToRGB24 beside them when it is installed.
//
// frame/: a RAW frame in memory to BMP rows in memory (the decoders'
// per-block code without any stream), the figure to set beside libyuv.
// stream/: the streaming decoders from a file into /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "tools/fixture/raw_encoder.h"

#if defined(RAW2BMP_HAVE_LIBYUV)
#include <libyuv.h>
#endif

namespace {

std::vector<std::uint8_t> frameFor(const CameraMode& mode) {
    return encodeRaw(mode, makePattern(Pattern::Gradient, mode.width, mode.height));
}

void setPixelCounter(benchmark::State& state, double pixelsPerIteration) {
    state.counters["ns/px"] = benchmark::Counter(
        pixelsPerIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void rowBenchmark(benchmark::State& state, const RowKernels* kernels) {
    constexpr int width = 2848;
    std::vector<std::uint8_t> y(width + kRowSlack), cb(width + kRowSlack), cr(width + kRowSlack),
        bgr(3 * width + kRowSlack);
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
}

// A frame in memory to BMP rows in memory, as libyuv converts one.
void frameBenchmark(benchmark::State& state, const RowKernels* kernels, const CameraMode* mode, bool interpolate) {
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(mode->width) * mode->height * 3);
    const RowKernelScope scope(*kernels);
    for (auto _ : state) {
        layoutDecoderOf(mode->kind)->frame(raw.data(), *mode, interpolate ? 1 : 0, rows.data());
        benchmark::DoNotOptimize(rows.data());
        benchmark::ClobberMemory();
    }
    setPixelCounter(state, static_cast<double>(mode->width) * mode->height);
}

// The streaming decoder as the program runs it: from a file (held in the
// page cache) into /dev/null, both unbuffered: the frame's work plus the
// input's read calls, which copy it, and the output's write calls, which
// cost next to nothing there.  (A memory stream would not do: the C
// library reads an unbuffered one through its one-byte buffer.)
void streamBenchmark(benchmark::State& state, const RowKernels* kernels, const CameraMode* mode, bool interpolate) {
    const std::vector<std::uint8_t> raw = frameFor(*mode);
    std::FILE* in = std::tmpfile();
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (in == nullptr || sink == nullptr || std::fwrite(raw.data(), 1, raw.size(), in) != raw.size()) {
        state.SkipWithError("no temporary file or /dev/null");
        return;
    }
    std::fflush(in);
    std::setvbuf(in, nullptr, _IONBF, 0);  // as the program reads its input
    std::setvbuf(sink, nullptr, _IONBF, 0);
    const RowKernelScope scope(*kernels);
    int failures = 0;
    for (auto _ : state) {
        std::rewind(in);
        failures += layoutDecoderOf(mode->kind)->stream(sink, in, *mode, interpolate ? 1 : 0, "null", "file");
    }
    std::fclose(sink);
    std::fclose(in);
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
