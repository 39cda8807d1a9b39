// Whole frames in memory, timed in pairs: each pair is two conversions of
// the same frame, one straight after the other (which goes first
// alternates from pair to pair), and its figure is the ratio of their
// times.  A shared machine's load changes from one moment to the next; the
// ratio of two runs a few milliseconds apart keeps it out far better than
// the ratio of two medians taken minutes apart.  Single-threaded; prints
// the median of each case's ratios and the median times, as a Markdown
// table.
//
//   frame_pairs libyuv [PAIRS]
//   frame_pairs formats [PAIRS]
//   frame_pairs variants [PAIRS]
//
// PAIRS defaults to 41 (at least 30 for a figure worth quoting).
//
// libyuv: raw2bmp's in-memory conversion (what raw2bmp_to_pixels runs: the
// frame decoders with bestRowKernels) against libyuv on the same frames:
// the C633 frame (2848 x 2132, 4:2:0) against J420ToRGB24, the C330 frame
// (2304 x 1728, 4:2:2) against I422ToRGB24Matrix with the JPEG (full-range
// BT.601) constants, both as raw2bmp repeats chroma; and with raw2bmp's
// interpolation (-i), libyuv's bilinear chroma upsampling,
// I420ToRGB24MatrixFilter and I422ToRGB24MatrixFilter with
// kFilterBilinear.  The figure is libyuv's time over raw2bmp's.  libyuv's
// RGB24 is B G R in memory, BMP's order.  libyuv is handed the planes it
// reads, split from the RAW frame beforehand; raw2bmp reads the RAW frame
// itself.  (libyuv's results are not exact, and differ from raw2bmp's by
// a unit here and there: this measures time.)  Built where libyuv is
// installed.
//
// formats: the best variant's kernels of each pixel format against its
// BGR ones, per byte written: (time / bytes) of the format over (time /
// bytes) of BGR.
//
// variants: the best variant against the one before it (AVX-512 against
// AVX2 on such a CPU).
//
// Each conversion writes a frame-sized buffer of its own, far larger than
// a core's L2 cache.
#if defined(RAW2BMP_HAVE_LIBYUV)
#include <libyuv.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "tools/fixture/raw_encoder.h"

using namespace raw2bmp;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

#if defined(RAW2BMP_HAVE_LIBYUV)
// The planes libyuv reads: luma, and Cb and Cr of chromaRows rows.
struct Planes {
    Bytes y, u, v;
    int chromaRows;
};

Planes planesOf(const CameraMode& mode, const Bytes& raw) {
    const int w = mode.width, h = mode.height, half = w / 2;
    const bool planar = mode.kind == ModeKind::Planar;
    Planes p;
    p.chromaRows = planar ? h / 2 : h;
    p.y.resize(static_cast<std::size_t>(w) * h);
    p.u.resize(static_cast<std::size_t>(half) * p.chromaRows);
    p.v.resize(p.u.size());
    for (int r = 0; r < p.chromaRows; ++r) {
        std::uint8_t* u = &p.u[static_cast<std::size_t>(r) * half];
        std::uint8_t* v = &p.v[static_cast<std::size_t>(r) * half];
        if (planar) {
            // Block r: upper luma, chroma pairs, lower luma.
            const std::uint8_t* block = &raw[static_cast<std::size_t>(r) * 3 * w];
            std::memcpy(&p.y[static_cast<std::size_t>(2 * r) * w], block, static_cast<std::size_t>(w));
            std::memcpy(&p.y[static_cast<std::size_t>(2 * r + 1) * w], block + 2 * w, static_cast<std::size_t>(w));
            for (int m = 0; m < half; ++m) {
                u[m] = block[w + 2 * m];
                v[m] = block[w + 2 * m + 1];
            }
        } else {
            // Stored row r: Y0 Cb Y1 Cr ...
            const std::uint8_t* row = &raw[static_cast<std::size_t>(r) * static_cast<std::size_t>(mode.rowStride)];
            for (int j = 0; j < w; ++j) p.y[static_cast<std::size_t>(r) * w + static_cast<std::size_t>(j)] = row[2 * j];
            for (int m = 0; m < half; ++m) {
                u[m] = row[4 * m + 1];
                v[m] = row[4 * m + 3];
            }
        }
    }
    return p;
}

void libyuvConvert(const CameraMode& mode, bool interpolate, const Planes& p, std::uint8_t* rgb) {
    const int w = mode.width, h = mode.height, half = w / 2;
    if (mode.kind == ModeKind::Planar) {
        if (interpolate) {
            libyuv::I420ToRGB24MatrixFilter(p.y.data(), w, p.u.data(), half, p.v.data(), half, rgb, 3 * w,
                                            &libyuv::kYuvJPEGConstants, w, h, libyuv::kFilterBilinear);
        } else {
            libyuv::J420ToRGB24(p.y.data(), w, p.u.data(), half, p.v.data(), half, rgb, 3 * w, w, h);
        }
    } else {
        if (interpolate) {
            libyuv::I422ToRGB24MatrixFilter(p.y.data(), w, p.u.data(), half, p.v.data(), half, rgb, 3 * w,
                                            &libyuv::kYuvJPEGConstants, w, h, libyuv::kFilterBilinear);
        } else {
            libyuv::I422ToRGB24Matrix(p.y.data(), w, p.u.data(), half, p.v.data(), half, rgb, 3 * w,
                                      &libyuv::kYuvJPEGConstants, w, h);
        }
    }
}

#endif

template <typename Run>
double millisecondsOf(Run run) {
    const Clock::time_point start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Medians {
    double first, second, ratio;  // ms, ms, and the median of second / first
};

// Pairs of first() and second(), each pair's ratio weighted by weight.
template <typename First, typename Second>
Medians pairedRuns(int pairs, First first, Second second, double weight = 1) {
    first();  // the buffers' pages mapped, the code warm
    second();
    std::vector<double> ratios, a, b;
    for (int i = 0; i < pairs; ++i) {
        double x, y;
        if (i % 2 == 0) {
            x = millisecondsOf(first);
            y = millisecondsOf(second);
        } else {
            y = millisecondsOf(second);
            x = millisecondsOf(first);
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(y / x * weight);
    }
    return {median(a), median(b), median(ratios)};
}

const char* const kFormatNames[kPixelFormatCount] = {"bgr", "rgb", "bgra", "rgba"};

struct Frame {
    const CameraMode& mode;
    bool interpolate;
    Bytes raw;
    std::unique_ptr<ChromaLines> lines = std::make_unique<ChromaLines>();
    Frame(const char* name, bool interpolateChroma)
        : mode(*modeByName(name)),
          interpolate(interpolateChroma),
          raw(encodeRaw(mode, makePattern(Pattern::Gradient, mode.width, mode.height))) {}
    std::string label() const { return modeName(mode) + (interpolate ? " -i" : ""); }
    // A buffer for the frame's rows in format, and a conversion into it.
    Bytes rowsFor(const RowKernels& kernels) const {
        return Bytes(static_cast<std::size_t>(mode.width) * mode.height * bytesPerPixel(kernels.format));
    }
    void convert(const RowKernels& kernels, Bytes& rows) const {
        layoutDecoderOf(mode.kind)->frame(*lines, kernels, raw.data(), mode, interpolate ? 1 : 0, rows.data(),
                                          static_cast<std::ptrdiff_t>(bytesPerPixel(kernels.format)) * mode.width);
    }
};

std::vector<Frame> theFrames() {
    std::vector<Frame> frames;
    for (const char* name : {"c633-2848x2132", "c330-2304x1728"})
        for (const bool interpolate : {false, true}) frames.emplace_back(name, interpolate);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 41;
    if (pairs < 1 || (what != "libyuv" && what != "formats" && what != "variants")) {
        std::fprintf(stderr, "usage: frame_pairs libyuv|formats|variants [PAIRS]\n");
        return 2;
    }
    std::printf("%d pairs each\n\n", pairs);
    const std::vector<Frame> frames = theFrames();
    if (what == "formats") {
        std::printf("| frame | kernels | BGR ms | format ms | per byte, format / BGR |\n|---|---|---|---|---|\n");
        const RowKernels& bgr = bestRowKernels(PixelFormat::Bgr);
        Bytes bgrRows = frames[0].rowsFor(bgr);
        for (const Frame& frame : frames)
            for (int f = 1; f < kPixelFormatCount; ++f) {
                const RowKernels& other = bestRowKernels(static_cast<PixelFormat>(f));
                Bytes rows = frame.rowsFor(other);
                const Medians m = pairedRuns(
                    pairs, [&] { frame.convert(bgr, bgrRows); }, [&] { frame.convert(other, rows); },
                    3.0 / bytesPerPixel(other.format));
                std::printf("| %s | %s %s | %.2f | %.2f | %.3f |\n", frame.label().c_str(), other.name, kFormatNames[f],
                            m.first, m.second, m.ratio);
            }
        return 0;
    }
    if (what == "variants") {
        const int count = availableRowKernels(nullptr, 0);
        std::vector<const RowKernels*> variants(static_cast<std::size_t>(count));
        availableRowKernels(variants.data(), count);
        if (count < 2) return 0;
        const RowKernels& best = *variants.back();
        const RowKernels& before = *variants[variants.size() - 2];
        std::printf("| frame | %s ms | %s ms | %s / %s |\n|---|---|---|---|\n", before.name, best.name, before.name,
                    best.name);
        for (const Frame& frame : frames) {
            Bytes a = frame.rowsFor(best), b = frame.rowsFor(before);
            const Medians m = pairedRuns(
                pairs, [&] { frame.convert(best, a); }, [&] { frame.convert(before, b); });
            std::printf("| %s | %.2f | %.2f | %.2f |\n", frame.label().c_str(), m.second, m.first, m.ratio);
        }
        return 0;
    }
#if defined(RAW2BMP_HAVE_LIBYUV)
    const RowKernels& kernels = bestRowKernels();
    std::printf("raw2bmp kernels: %s\n\n", kernels.name);
    std::printf("| frame | libyuv | raw2bmp ms | libyuv ms | libyuv / raw2bmp |\n|---|---|---|---|---|\n");
    for (const Frame& frame : frames) {
        const Planes planes = planesOf(frame.mode, frame.raw);
        Bytes ours = frame.rowsFor(kernels), theirs = ours;
        const Medians m = pairedRuns(
            pairs, [&] { frame.convert(kernels, ours); },
            [&] { libyuvConvert(frame.mode, frame.interpolate, planes, theirs.data()); });
        const bool planar = frame.mode.kind == ModeKind::Planar;
        const char* call = planar ? (frame.interpolate ? "I420ToRGB24MatrixFilter, bilinear" : "J420ToRGB24")
                                  : (frame.interpolate ? "I422ToRGB24MatrixFilter, bilinear" : "I422ToRGB24Matrix");
        std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", frame.label().c_str(), call, m.first, m.second, m.ratio);
    }
    return 0;
#else
    std::fprintf(stderr, "built without libyuv (Debian: libyuv-dev)\n");
    return 1;
#endif
}
