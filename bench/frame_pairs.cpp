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
//   frame_pairs variants [PAIRS [VARIANT]]
//   frame_pairs rows [PAIRS [VARIANT]]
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
// variants: the best variant against VARIANT (by default the one before it
// in the registry).
//
// rows: the same two variants' row kernels in cache, each run of a pair
// 500 calls of one kernel on the same lines of the C633's width (packed
// rows of the C330's), which stay in L1 and L2.
//
// Each side of a pair writes its frames into buffers of its own, a ring of
// kRingFrames frame-sized buffers taken in turn, over 200 MB a side: the
// rows written are never in any cache (this machine's L3 is said to be
// 300 MB), as when raw2bmp_to_pixels fills a caller's new buffer.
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

// The variant named name, or the one before the best; nullptr (said) when
// there is none.
const RowKernels* variantBefore(const char* name) {
    const int count = availableRowKernels(nullptr, 0);
    std::vector<const RowKernels*> variants(static_cast<std::size_t>(count));
    availableRowKernels(variants.data(), count);
    for (const RowKernels* kernels : variants)
        if (name != nullptr && std::strcmp(kernels->name, name) == 0) return kernels;
    if (name == nullptr && count >= 2) return variants[static_cast<std::size_t>(count) - 2];
    std::fprintf(stderr, "no variant %s on this CPU\n", name == nullptr ? "before the best" : name);
    return nullptr;
}

const char* const kFormatNames[kPixelFormatCount] = {"bgr", "rgb", "bgra", "rgba"};

// Frame-sized buffers taken in turn.
inline constexpr int kRingFrames = 12;
struct Outputs {
    std::vector<Bytes> buffers;
    int next = 0;
    explicit Outputs(std::size_t bytes) : buffers(kRingFrames, Bytes(bytes, 0)) {}
    std::uint8_t* take() { return buffers[static_cast<std::size_t>(next++ % kRingFrames)].data(); }
};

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
    Outputs rowsFor(const RowKernels& kernels) const {
        return Outputs(static_cast<std::size_t>(mode.width) * mode.height * bytesPerPixel(kernels.format));
    }
    void convert(const RowKernels& kernels, Outputs& rows) const {
        layoutDecoderOf(mode.kind)->frame(*lines, kernels, raw.data(), mode, interpolate ? 1 : 0, rows.take(),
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
    if (pairs < 1 || (what != "libyuv" && what != "formats" && what != "variants" && what != "rows")) {
        std::fprintf(stderr, "usage: frame_pairs libyuv|formats|variants|rows [PAIRS [VARIANT]]\n");
        return 2;
    }
    std::printf("%d pairs each\n\n", pairs);
    const std::vector<Frame> frames = theFrames();
    if (what == "formats") {
        std::printf("| frame | kernels | BGR ms | format ms | per byte, format / BGR |\n|---|---|---|---|---|\n");
        const RowKernels& bgr = bestRowKernels(PixelFormat::Bgr);
        Outputs bgrRows = frames[0].rowsFor(bgr);
        for (const Frame& frame : frames)
            for (int f = 1; f < kPixelFormatCount; ++f) {
                const RowKernels& other = bestRowKernels(static_cast<PixelFormat>(f));
                Outputs rows = frame.rowsFor(other);
                const Medians m = pairedRuns(
                    pairs, [&] { frame.convert(bgr, bgrRows); }, [&] { frame.convert(other, rows); },
                    3.0 / bytesPerPixel(other.format));
                std::printf("| %s | %s %s | %.2f | %.2f | %.3f |\n", frame.label().c_str(), other.name, kFormatNames[f],
                            m.first, m.second, m.ratio);
            }
        return 0;
    }
    if (what == "rows") {
        const RowKernels* against = variantBefore(argc > 3 ? argv[3] : nullptr);
        if (against == nullptr) return 2;
        const RowKernels& best = bestRowKernels();
        const RowKernels& before = *against;
        constexpr int planarWidth = 2848, packedWidth = 2304, calls = 500;
        Bytes in[5];
        for (int i = 0; i < 5; ++i) {
            in[i].resize(2 * planarWidth + kRowSlack);
            for (std::size_t j = 0; j < in[i].size(); ++j) in[i][j] = static_cast<std::uint8_t>(j * (7 + 2 * i));
        }
        Bytes out(2 * 4 * planarWidth + kRowSlack);
        const struct {
            const char* name;
            void (*run)(const RowKernels&, const Bytes*, Bytes&);
        } entries[] = {
            {"yccToBgrRow",
             [](const RowKernels& k, const Bytes* l, Bytes& o) {
                 k.yccToBgrRow(l[0].data(), l[1].data(), l[2].data(), o.data(), planarWidth);
             }},
            {"yccToBgrRowInterpolated",
             [](const RowKernels& k, const Bytes* l, Bytes& o) {
                 k.yccToBgrRowInterpolated(l[0].data(), l[1].data(), l[2].data(), l[3].data(), l[4].data(), o.data(),
                                           planarWidth);
             }},
            {"planarBlockToBgrRows",
             [](const RowKernels& k, const Bytes* l, Bytes& o) {
                 k.planarBlockToBgrRows(l[0].data(), l[1].data(), l[2].data(), o.data(), o.data() + 3 * planarWidth,
                                        planarWidth);
             }},
            {"chromaPairsToLinesInterpolated",
             [](const RowKernels& k, const Bytes* l, Bytes& o) {
                 k.chromaPairsToLinesInterpolated(l[0].data(), o.data(), o.data() + planarWidth + kRowSlack,
                                                  planarWidth);
             }},
            {"packedToBgrRow", [](const RowKernels& k, const Bytes* l,
                                  Bytes& o) { k.packedToBgrRow(l[0].data(), o.data(), packedWidth); }},
            {"packedToBgrRowInterpolated",
             [](const RowKernels& k, const Bytes* l, Bytes& o) {
                 k.packedToBgrRowInterpolated(l[0].data(), o.data(), packedWidth);
             }},
        };
        std::printf("| kernel, %d calls | %s ms | %s ms | %s / %s |\n|---|---|---|---|\n", calls, before.name,
                    best.name, before.name, best.name);
        for (const auto& e : entries) {
            const Medians m = pairedRuns(
                pairs,
                [&] {
                    for (int i = 0; i < calls; ++i) e.run(best, in, out);
                },
                [&] {
                    for (int i = 0; i < calls; ++i) e.run(before, in, out);
                });
            std::printf("| %s | %.3f | %.3f | %.2f |\n", e.name, m.second, m.first, m.ratio);
        }
        return 0;
    }
    if (what == "variants") {
        const RowKernels* against = variantBefore(argc > 3 ? argv[3] : nullptr);
        if (against == nullptr) return 2;
        const RowKernels& best = bestRowKernels();
        const RowKernels& before = *against;
        std::printf("| frame | %s ms | %s ms | %s / %s |\n|---|---|---|---|\n", before.name, best.name, before.name,
                    best.name);
        for (const Frame& frame : frames) {
            Outputs a = frame.rowsFor(best), b = frame.rowsFor(before);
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
        Outputs ours = frame.rowsFor(kernels), theirs = frame.rowsFor(kernels);
        const Medians m = pairedRuns(
            pairs, [&] { frame.convert(kernels, ours); },
            [&] { libyuvConvert(frame.mode, frame.interpolate, planes, theirs.take()); });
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
