// frame_timing: milliseconds per whole frame for every kernel variant this
// build holds and this CPU (or WebAssembly engine) can run, on the largest
// planar mode (2848 x 2132) and the packed one (2304 x 1728), with and
// without interpolation.  Built natively and with emcc (under Node) from
// this one file, so that both measure the same frames the same way: Google
// Benchmark does not build for WebAssembly.
//
// Each figure is the fastest of several rounds, each round as many
// conversions as fill about 0.2 s: the least disturbed run of the code.
//
//   frame_timing            one line per variant, mode and setting:
//                           VARIANT MODE plain|interpolated MS
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "modes/camera_modes.h"

using namespace raw2bmp;

namespace {

const CameraMode* modeOf(ModeKind kind, int width, int height) {
    for (const CameraMode* m = modeTable; m->kind != ModeKind::None; ++m)
        if (m->kind == kind && m->width == width && m->height == height) return m;
    return nullptr;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    std::vector<const RowKernels*> variants(static_cast<std::size_t>(availableRowKernels(nullptr, 0)));
    availableRowKernels(variants.data(), static_cast<int>(variants.size()));
    const CameraMode* modes[] = {modeOf(ModeKind::Planar, 2848, 2132), modeOf(ModeKind::Packed, 2304, 1728)};
    const auto lines = std::make_unique<ChromaLines>();
    for (const CameraMode* mode : modes) {
        if (mode == nullptr) return 1;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(mode->fileSize));
        std::uint32_t x = 2026;
        for (std::uint8_t& b : raw) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        const std::ptrdiff_t stride = 3 * static_cast<std::ptrdiff_t>(mode->width);
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride * mode->height));
        const LayoutDecoder& decoder = *layoutDecoderOf(mode->kind);
        for (const RowKernels* kernels : variants) {
            for (const int interpolate : {0, 1}) {
                auto convert = [&] {
                    decoder.frame(*lines, *kernels, raw.data(), *mode, interpolate, rows.data(), stride);
                };
                convert();
                int perRound = 1;
                for (auto start = std::chrono::steady_clock::now(); secondsSince(start) < 0.05; ++perRound) convert();
                perRound = perRound * 4;
                double best = 1e9;
                for (int round = 0; round < 5; ++round) {
                    const auto start = std::chrono::steady_clock::now();
                    for (int i = 0; i < perRound; ++i) convert();
                    const double ms = 1000 * secondsSince(start) / perRound;
                    if (ms < best) best = ms;
                }
                std::printf("%s %s %s %.3f\n", kernels->name, mode->kind == ModeKind::Planar ? "planar" : "packed",
                            interpolate != 0 ? "interpolated" : "plain", best);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
