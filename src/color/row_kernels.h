// Row kernels: every conversion is a loop over rows calling these.
//
// Each kernel works on whole lines held in the decoders' fixed storage and
// allocates nothing.  There is a plain portable version of every kernel;
// faster versions for particular CPUs must give byte-identical results and
// are tested against it.
//
// Kernels may read up to kRowSlack bytes past the end of any line they are
// given, and the chroma kernels may also write that far past the end of the
// lines they fill, so every line buffer is that much longer than the
// longest line it holds.  The conversion kernels (the ones that write BGR
// rows) write exactly width * 3 bytes and nothing past them.
#pragma once

#include <cstdint>

inline constexpr int kRowSlack = 128;

struct RowKernels {
    const char* name;

    // bgr[3j..3j+2] = yccToBgr(y[j], cb[j], cr[j]) for j < width.
    void (*yccRowToBgr)(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                        std::uint8_t* bgr, int width);

    // yccRowToBgr with each pixel's chroma the rounded mean of two lines:
    // Cb = roundedAverage(cbA[j], cbB[j]), Cr likewise.
    void (*yccRowToBgrMean)(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                            const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* bgr, int width);

    // Both rows of a planar block without interpolation: chroma holds one
    // Cb, Cr pair per two columns, shared by the two columns of both rows.
    // width is even.
    void (*yccBlockToBgr)(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                          std::uint8_t* top, std::uint8_t* bottom, int width);

    // Planar chroma line (Cb, Cr pairs, one per two columns) to two
    // per-column lines, each pair's values repeated over both columns.
    // width is even.
    void (*expandChromaPairs)(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);

    // expandChromaPairs, then each odd column j < width - 1 of both lines
    // becomes roundedAverage(line[j - 1], line[j + 1]).  width is even.
    void (*expandSmoothChromaPairs)(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);

    // line[j] = roundedAverage(line[j - 1], line[j + 1]) for odd j < width - 1.
    void (*smoothOddColumns)(std::uint8_t* line, int width);

    // out[j] = roundedAverage(a[j], b[j]) for j < width; out may equal a or b.
    void (*averageLines)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int width);

    // Packed row Y0 Cb Y1 Cr Y2 Cb ... to a luma line and two per-column
    // chroma lines: Cb repeated to the right of its pixel, Cr to the left.
    // width is even.
    void (*splitPackedRow)(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                           int width);

    // splitPackedRow, then the columns between two samples take their
    // rounded mean: Cb at odd j < width - 1, Cr at even j from 2 while
    // j < width - 1.  width is even.
    void (*splitSmoothPackedRow)(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                                 int width);

    // A whole packed row to BGR: splitPackedRow (or, for the Smooth one,
    // splitSmoothPackedRow) followed by yccRowToBgr.  width is even.
    void (*yccPackedRowToBgr)(const std::uint8_t* row, std::uint8_t* bgr, int width);
    void (*yccPackedRowToBgrSmooth)(const std::uint8_t* row, std::uint8_t* bgr, int width);
};

// The plain portable kernels.
extern const RowKernels portableRowKernels;

// Every variant this build contains and this CPU can run, portable first.
// Returns the number of entries written to out (at most maxCount).
int availableRowKernels(const RowKernels** out, int maxCount);

// The fastest variant this CPU can run; chosen once.
const RowKernels& bestRowKernels();

// The variant the decoders use: bestRowKernels() unless another was
// selected (tests and benchmarks compare the variants this way).
const RowKernels& activeRowKernels();
void selectRowKernels(const RowKernels& kernels);
