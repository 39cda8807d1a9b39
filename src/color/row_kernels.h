// Row kernels: every conversion is a loop over rows calling these.
//
// Names follow one grammar, <source>To<destination><Row|Rows|Lines>, with
// "Interpolated" at the end when chroma is interpolated (the -i option)
// rather than repeated.  Sources: ycc (a luma line and one Cb and one Cr
// line, a value per pixel), planarBlock (a planar block's three lines),
// chromaPairs (a planar chroma line, Cb Cr per two columns) and packed (a
// packed row, Y Cb Y Cr ...).  Destinations: bgr (a BMP row) and lines (a
// Cb and a Cr line, a value per pixel).
//
// Each kernel works on whole lines held in the decoders' fixed storage and
// allocates nothing.  There is a plain portable version of every kernel;
// faster versions for particular CPUs must give byte-identical results and
// are tested against it.
//
// Kernels may read up to kRowSlack bytes past the end of any line they are
// given, and chromaPairsToLinesInterpolated may also write that far past
// the end of the lines it fills, so every line buffer is that much longer
// than the longest line it holds.  The kernels that write BGR rows write
// exactly width * 3 bytes per row and nothing past them.
#pragma once

#include <cstdint>
#include <span>

// The longest line and the longest BGR row the kernels and the decoders'
// storage are built for; every camera mode must fit.
namespace raw2bmp {

inline constexpr int kMaxLineBytes = 5000;
inline constexpr int kMaxRowBytes = 15000;
inline constexpr int kRowSlack = 128;
// The widest chunk of pixels any variant converts at once; every variant's
// chunk divides it.  A line whose width is a multiple of it is converted in
// whole chunks, with nothing written past its end and nothing read beyond
// it but the neighbours the kernels' contracts name.
inline constexpr int kWidestChunkPixels = 32;

// The pixels a table's kernels write.
enum class PixelFormat : int { Bgr = 0, Rgb = 1, Bgra = 2, Rgba = 3 };
inline constexpr int kPixelFormatCount = 4;
constexpr int bytesPerPixel(PixelFormat format) {
    return format == PixelFormat::Bgr || format == PixelFormat::Rgb ? 3 : 4;
}

// One variant's entry points: what the decoders call.  Fill it with
// designated initialisers; several entries share a signature.
struct RowKernels {
    const char* name;

    // bgr[3j..3j+2] = yccToBgr(y[j], cb[j], cr[j]) for j < width.
    void (*yccToBgrRow)(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr,
                        int width);

    // yccToBgrRow with each pixel's chroma interpolated between two lines:
    // Cb = roundedAverage(cbA[j], cbB[j]), Cr likewise.
    void (*yccToBgrRowInterpolated)(const std::uint8_t* y, const std::uint8_t* cbA, const std::uint8_t* cbB,
                                    const std::uint8_t* crA, const std::uint8_t* crB, std::uint8_t* bgr, int width);

    // Both rows of a planar block, chroma repeated: chroma holds one Cb, Cr
    // pair per two columns, shared by the two columns of both rows.  width
    // is even.
    void (*planarBlockToBgrRows)(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* chroma,
                                 std::uint8_t* top, std::uint8_t* bottom, int width);

    // A planar chroma line (Cb, Cr pairs, one per two columns) to a Cb and
    // a Cr line: each pair's values at its even column, and each odd column
    // j < width - 1 the rounded mean of its neighbours; the last column
    // repeats its pair's values.  width is even.
    void (*chromaPairsToLinesInterpolated)(const std::uint8_t* chroma, std::uint8_t* cb, std::uint8_t* cr, int width);

    // A packed row Y0 Cb Y1 Cr Y2 Cb ... to BGR, Cb repeated to the right of
    // its pixel and Cr to the left.  width is even.
    void (*packedToBgrRow)(const std::uint8_t* row, std::uint8_t* bgr, int width);

    // The same with the columns between two samples taking their rounded
    // mean: Cb at odd j < width - 1, Cr at even j from 2 while j < width - 1.
    // At the image's edges column 0 keeps its repeated Cr and the last
    // column its repeated Cb.  width is even.
    void (*packedToBgrRowInterpolated)(const std::uint8_t* row, std::uint8_t* bgr, int width);
};

// The plain portable kernels.
extern const RowKernels portableRowKernels;

// The vector extensions the kernels can use.
struct CpuFeatures {
    bool ssse3;    // x86, 64-bit and 32-bit
    bool avx2;     // x86, 64-bit and 32-bit
    bool neon;     // every aarch64 CPU; most 32-bit ARMv7 ones
    bool simd128;  // WebAssembly: every engine that loads a module built with it
};

// What this CPU has, asked of it on every call (bestRowKernels keeps the
// answer it needs).
CpuFeatures thisCpu();

// A variant, and whether a CPU can run it.
struct KernelVariant {
    const RowKernels* kernels;
    bool (*runsOn)(const CpuFeatures& cpu);
};

// The variants this build holds, slowest first, portable first of all (it
// runs everywhere).  Adding a variant is its file, its declaration in
// row_kernels_detail.h, its line in the registry (row_kernels_select.cpp),
// and its source with its compiler flags in CMakeLists.txt; one for a new
// instruction set also needs its CpuFeatures flag, found by thisCpu.
// Nothing counts the variants.
std::span<const KernelVariant> builtKernelVariants();

// The variants of registry that a CPU with cpu can run, in the registry's
// order: the first maxCount of them are written to out, and their whole
// number is returned (so a call with maxCount 0 asks how many there are).
int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, const RowKernels** out, int maxCount);

// The last variant of registry that a CPU with cpu can run: the fastest.
const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu);

// offeredRowKernels of this build's variants for this CPU.
int availableRowKernels(const RowKernels** out, int maxCount);

// fastestRowKernels of this build's variants for this CPU, found once (the
// one thing kept from one call to the next: the same answer every time).
// The decoders take their kernels as an argument: tests and benchmarks
// hand them any variant.
const RowKernels& bestRowKernels();
const RowKernels& bestRowKernels(PixelFormat format);

}  // namespace raw2bmp
