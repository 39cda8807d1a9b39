// Row kernels: every conversion is a loop over rows calling these.
//
// Names follow one grammar, <source>To<destination><Row|Rows|Lines>, with
// "Interpolated" at the end when chroma is interpolated (the -i option)
// rather than repeated.  Sources: ycc (a luma line and one Cb and one Cr
// line, a value per pixel), planarBlock (a planar block's three lines),
// chromaPairs (a planar chroma line, Cb Cr per two columns) and packed (a
// packed row, Y Cb Y Cr ...).  Destinations: bgr (a row of pixels: a BMP
// row, or a row of another of the formats below) and lines (a Cb and a Cr
// line, a value per pixel).
//
// Each kernel works on whole lines held in the decoders' fixed storage and
// allocates nothing.  There is a plain portable version of every kernel;
// faster versions for particular CPUs must give byte-identical results and
// are tested against it.
//
// Each kernel writes one pixel format (PixelFormat below), chosen with its
// table: the channel order and the bytes per pixel are part of the kernel,
// not a second pass over the row.  The entries keep their "Bgr" names in
// every table; a table's "Bgr" kernels write that table's format.
//
// On lines whose width is a multiple of kWidestChunkPixels (every camera
// mode's), the kernels read nothing beyond the lines they are given but
// the neighbours their contracts name, and the kernels that write pixel
// rows write exactly width * bytesPerPixel bytes per row and nothing past
// them.  On other widths a kernel may read up to kRowSlack bytes past the
// end of a line, and chromaPairsToLinesInterpolated may also write that
// far past the end of the lines it fills, so every line buffer of the
// decoders is that much longer than the longest line it holds; the pixel
// rows still get exactly their bytes.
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

// The pixel formats the kernels write: the channels in memory order, the
// fourth byte of the 4-byte formats always 255.
enum class PixelFormat : int { Bgr = 0, Rgb = 1, Bgra = 2, Rgba = 3 };
inline constexpr int kPixelFormatCount = 4;

constexpr int bytesPerPixel(PixelFormat format) {
    return format == PixelFormat::Bgra || format == PixelFormat::Rgba ? 4 : 3;
}

// Blue comes first in memory (BMP's order), or red.
constexpr bool blueFirst(PixelFormat format) { return format == PixelFormat::Bgr || format == PixelFormat::Bgra; }

// One variant's entry points: what the decoders call.  Fill it with
// designated initialisers; several entries share a signature.
struct RowKernels {
    const char* name;    // the variant's, the same in each of its formats' tables
    PixelFormat format;  // what every entry writes

    // In the formulas below, bgr[3j..3j+2] = yccToBgr(...) stands for pixel
    // j in the table's format: bytesPerPixel(format) bytes from
    // bgr + j * bytesPerPixel(format), in its channel order.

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

// The plain portable kernels, one table per format, in PixelFormat's
// order (as every variant's tables are).
extern const RowKernels portableRowKernels[kPixelFormatCount];

// The vector extensions the kernels can use.
struct CpuFeatures {
    bool ssse3;       // x86, 64-bit and 32-bit
    bool avx2;        // x86, 64-bit and 32-bit
    bool avx512;      // x86: AVX-512 F and BW, with the ZMM state enabled by the OS
    bool avx512vbmi;  // x86: AVX-512 VBMI (byte permutes across a vector) too
    bool neon;        // every aarch64 CPU; most 32-bit ARMv7 ones
    bool simd128;     // WebAssembly: every engine that loads a module built with it
};

// What this CPU has, asked of it on every call (bestRowKernels keeps the
// answer it needs).
CpuFeatures thisCpu();

// A variant, and whether a CPU can run it.  kernels points at its
// kPixelFormatCount tables, in PixelFormat's order.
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
// order, as their tables of format: the first maxCount of them are written
// to out, and their whole number is returned (so a call with maxCount 0
// asks how many there are).  Without a format, the BGR tables.
int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, PixelFormat format,
                      const RowKernels** out, int maxCount);
int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, const RowKernels** out, int maxCount);

// The last variant of registry that a CPU with cpu can run, the fastest:
// its table of format (BGR without one).
const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, PixelFormat format);
const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu);

// offeredRowKernels of this build's variants for this CPU.
int availableRowKernels(PixelFormat format, const RowKernels** out, int maxCount);
int availableRowKernels(const RowKernels** out, int maxCount);

// fastestRowKernels of this build's variants for this CPU, found once (the
// one thing kept from one call to the next: the same answer every time).
// The decoders take their kernels as an argument: tests and benchmarks
// hand them any variant.
const RowKernels& bestRowKernels(PixelFormat format);
const RowKernels& bestRowKernels();  // bestRowKernels(PixelFormat::Bgr)

}  // namespace raw2bmp
