// The two RAW layouts, decoded row by row into BMP rows.
//
// Contract shared by both decoders: on entry the input stands at byte 0 and
// the output at its start, with the BMP header staged (stageHeader) to go
// out with the first rows.  The decoder reads the input strictly in order
// and writes the output in whole batches of kRowBatchBytes, each as soon as
// it is complete, then the rest with the two-byte trailer (see
// line_storage.h).  It prints its own read and write failures ("<name> read
// error", "<name> write error"), returns 0 on success and 1 on failure, and
// never closes either stream.  After a read failure the output holds the
// header and every row completed before it; after a write failure, what
// the system took.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/camera_modes.h"

// Line-interleaved 4:2:0 (the C633 modes).
int convertPlanar(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate,
                  const char* outputName, const char* inputName);

// Packed 4:2:2 with padded rows (the C330 mode).
int convertPacked(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate,
                  const char* outputName, const char* inputName);

// The same conversions on a whole RAW frame held in memory (raw is
// mode.fileSize bytes), writing the height BMP rows, top first, to rows
// (height * width * 3 bytes).  The streaming decoders above run the same
// per-block code; these exist for measuring the conversion apart from any
// input or output.
void convertPlanarFrame(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows);
void convertPackedFrame(const std::uint8_t* raw, const CameraMode& mode, int interpolate, std::uint8_t* rows);
