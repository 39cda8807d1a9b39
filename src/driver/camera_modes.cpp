/*
 * Recognises a camera mode purely by exact file size; 0 means the size could not be measured, or
 * an empty file.
 */
#include "driver/camera_modes.h"

#include "driver/file_io.h"

std::int64_t fileSizeOf(std::FILE* stream) {
    if (seekTo(stream, 0, SEEK_END) != 0) return 0;
    const std::int64_t position = tellPosition(stream);
    if (position < 0) return 0;
    // Rewinds, since the decoders read from the current position.
    if (seekTo(stream, 0, SEEK_SET) != 0) return 0;
    return position;
}

const CameraMode* detectMode(std::int64_t size) {
    for (const CameraMode& mode : modeTable) {
        // A None entry ends the search, so no mode after it can match.
        if (mode.kind == ModeKind::None) break;
        if (mode.fileSize == size) return &mode;
    }
    return nullptr;
}
