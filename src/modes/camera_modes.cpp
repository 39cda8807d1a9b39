/*
 * Looks up a RAW file's layout by its exact byte count.
 */
#include "modes/camera_modes.h"

namespace raw2bmp {

const CameraMode* detectMode(std::int64_t size) {
    for (const CameraMode& mode : modeTable) {
        // Tested first, so size 0 cannot match the None row.
        if (mode.kind == ModeKind::None) break;
        if (mode.fileSize == size) return &mode;
    }
    return nullptr;
}

}  // namespace raw2bmp
