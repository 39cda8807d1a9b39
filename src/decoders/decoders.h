// The two RAW layouts, decoded row by row into BMP rows.
//
// Contract shared by both decoders: on entry the input stands at byte 0 and
// the output at its start with nothing in its stream's buffer (the rows go
// to the stream's file descriptor where it has one), and the BMP header is
// staged (stageHeader) to go out with the first rows.  The decoder reads
// the input strictly in order and writes the output in whole batches of
// kRowBatchBytes, each as soon as it is complete, then the rest with the
// two-byte trailer (see line_storage.h).  It prints its own read and write failures ("<name> read
// error", "<name> write error"), returns 0 on success and 1 on failure, and
// never closes either stream.  After a read failure the output holds the
// header and every row completed before it; after a write failure, what
// the system took.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/camera_modes.h"

// Line-interleaved 4:2:0 (the C633 modes).
int convertPlanar(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate, const char* outputName,
                  const char* inputName);

// Packed 4:2:2 with padded rows (the C330 mode).
int convertPacked(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate, const char* outputName,
                  const char* inputName);

// The same conversions on a whole RAW frame held in memory (raw is
// mode.fileSize bytes; the kernels read no further, since every width is a
// whole number of their widest chunks), writing the height BMP rows, top
// first, to rows (height * width * 3 bytes).  The streaming decoders above
// run the same per-block code; these exist for measuring the conversion
// apart from any input or output.
void convertPlanarFrame(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows);
void convertPackedFrame(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows);

// The decoders of each layout, the one place that joins a ModeKind to its
// code: the driver, the tests and the benchmarks all find a mode's decoders
// here.
struct LayoutDecoder {
    ModeKind kind;
    const char* name;
    int (*stream)(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate, const char* outputName,
                  const char* inputName);
    void (*frame)(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows);
};

inline constexpr LayoutDecoder layoutDecoders[] = {
    {ModeKind::Planar, "planar", convertPlanar, convertPlanarFrame},
    {ModeKind::Packed, "packed", convertPacked, convertPackedFrame},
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
