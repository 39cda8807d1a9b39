// The two RAW layouts, decoded row by row into BMP rows.
//
// The streaming decoders read the RAW file strictly in order from a
// ByteSource and put each BMP row, as soon as it is complete, into room a
// RowSink gives them.  They know nothing of files, printing or where the
// rows go: the command line program hands them its output ring (aligned
// batches, gather writes), the library its caller's write callback.  All
// their storage is the caller's DecoderWork; nothing is allocated and
// nothing is kept from one conversion to the next, so conversions in
// different threads, each with a DecoderWork of its own, never meet.
//
// After the input ends early or fails, the sink holds every row completed
// before that (for the planar layout, the rows of every block before the
// one whose successor could not be read: see planar.cpp).  The BMP header
// and trailer are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "color/row_kernels.h"
#include "modes/camera_modes.h"

// Where the RAW bytes come from: read places up to count bytes into buffer
// and returns how many (it may return fewer), 0 at the end of the input,
// or a negative number when reading failed.  After the end or a failure it
// is not asked again.
namespace raw2bmp {

struct ByteSource {
    std::int64_t (*read)(void* context, void* buffer, std::size_t count);
    void* context;
};

// Where the BMP rows go: room returns space for the next bytes of rows
// (whole rows, at most kRequestBytes), which the sink takes as its own
// once it is asked for room again or the conversion ends; nullptr when it
// has failed, after which it is not asked again.
struct RowSink {
    std::uint8_t* (*room)(void* context, int bytes);
    void* context;
};

// The most one request for room takes: a planar block's two BMP rows of
// the widest mode.  The streaming decoders write rows of their kernels'
// format; the program and the library stream BMP files, whose rows are 3
// bytes a pixel, and a table of a 4-byte format would ask for more.
constexpr int widestRowBytes() {
    int widest = 0;
    for (const CameraMode& mode : modeTable) widest = mode.width * 3 > widest ? mode.width * 3 : widest;
    return widest;
}
inline constexpr int kRequestBytes = 2 * widestRowBytes();

enum class DecodeStatus { Complete, Truncated, ReadFailed, SinkFailed };

// The input is read in batches of this many bytes (whole blocks or stored
// rows of them), into one of two buffers in turn: a block stays valid
// until two more have been taken, all the look-ahead the planar layout
// needs.
inline constexpr int kInputBatchBytes = 1 << 17;
inline constexpr int kChromaLineCount = 4;
static_assert(kInputBatchBytes >= 3 * kMaxLineBytes, "an input batch holds at least one planar block");

// Per-column chroma of a planar block and of the one after it, with the
// slack the kernels may touch past a line's end.
struct ChromaLines {
    alignas(64) std::uint8_t line[kChromaLineCount][kMaxLineBytes + kRowSlack];
};

// A streaming conversion's working storage, the caller's, one conversion at
// a time.
struct DecoderWork {
    ChromaLines chroma;
    alignas(64) std::uint8_t input[2][kInputBatchBytes + kRowSlack];
};

// Line-interleaved 4:2:0 (the C633 modes) and packed 4:2:2 with padded rows
// (the C330 mode).
DecodeStatus decodePlanar(DecoderWork& work, const RowKernels& kernels, const CameraMode& mode, int interpolate,
                          ByteSource source, RowSink sink);
DecodeStatus decodePacked(DecoderWork& work, const RowKernels& kernels, const CameraMode& mode, int interpolate,
                          ByteSource source, RowSink sink);

// The same conversions on a whole RAW frame held in memory (raw is
// mode.fileSize bytes; the kernels read no further, since every width is a
// whole number of their widest chunks), writing the height rows, top
// first, stride bytes apart, in the kernels' format: width *
// bytesPerPixel(kernels.format) bytes a row and nothing past them
// (|stride| >= that; negative strides run up a bottom-up buffer from its
// top row).  The streaming decoders run the same per-block code.
//
// The rows are stored plainly.  Stores that bypass the cache (a block's
// rows converted into a buffer that stays in L1, then copied out with
// aligned streaming stores and an sfence) were measured on the 2848 x 2132
// frame, in paired runs into buffers far larger than the caches, and were
// not faster: 0.96 to 1.08 times the plain stores' time without
// interpolation, 1.00 to 1.14 with it (AVX-512 kernels, a shared 15-core
// Xeon virtual machine).
void convertPlanarFrame(ChromaLines& lines, const RowKernels& kernels, const std::uint8_t* raw, const CameraMode& mode,
                        int interpolate, std::uint8_t* rows, std::ptrdiff_t stride);
void convertPackedFrame(ChromaLines& lines, const RowKernels& kernels, const std::uint8_t* raw, const CameraMode& mode,
                        int interpolate, std::uint8_t* rows, std::ptrdiff_t stride);

// The decoders of each layout, the one place that joins a ModeKind to its
// code: the program, the library, the tests and the benchmarks all find a
// mode's decoders here.
struct LayoutDecoder {
    ModeKind kind;
    DecodeStatus (*stream)(DecoderWork& work, const RowKernels& kernels, const CameraMode& mode, int interpolate,
                           ByteSource source, RowSink sink);
    void (*frame)(ChromaLines& lines, const RowKernels& kernels, const std::uint8_t* raw, const CameraMode& mode,
                  int interpolate, std::uint8_t* rows, std::ptrdiff_t stride);
};

inline constexpr LayoutDecoder layoutDecoders[] = {
    {ModeKind::Planar, decodePlanar, convertPlanarFrame},
    {ModeKind::Packed, decodePacked, convertPackedFrame},
};

// The decoders of kind, or nullptr for a kind without them.
constexpr const LayoutDecoder* layoutDecoderOf(ModeKind kind) {
    for (const LayoutDecoder& decoder : layoutDecoders)
        if (decoder.kind == kind) return &decoder;
    return nullptr;
}

// Every mode of the table can be decoded: a row of a kind without decoders
// does not build.  (Kinds are compared, not addresses, which not every
// compiler folds into a constant when sanitizers instrument the code.)
constexpr bool everyModeHasADecoder() {
    for (const CameraMode& mode : modeTable) {
        bool found = mode.kind == ModeKind::None;
        for (const LayoutDecoder& decoder : layoutDecoders) found = found || decoder.kind == mode.kind;
        if (!found) return false;
    }
    return true;
}
static_assert(everyModeHasADecoder(), "a mode in modeTable has a kind without decoders");

}  // namespace raw2bmp
