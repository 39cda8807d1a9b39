// Camera modes and detection by file size.
//
// The RAW files of the Kodak C633 and C330 carry no header at all: nothing
// inside a file says which camera, resolution or layout produced it.  The
// only thing that tells them apart is the file's size, and every supported
// mode has a size of its own.
#pragma once

#include <cstdint>

#include "color/row_kernels.h"  // kMaxLineBytes, kMaxRowBytes: what every mode must fit

namespace raw2bmp {

enum class ModeKind : std::int32_t {
    None = 0,    // ends the table
    Planar = 1,  // line-interleaved 4:2:0 (C633)
    Packed = 2,  // Y Cb Y Cr 4:2:2 with padded rows (C330)
};

// One supported RAW layout.  Plain record of five signed 32-bit fields.
struct CameraMode {
    ModeKind kind;
    std::int32_t width;      // pixels; also the length of one luma line
    std::int32_t height;     // rows
    std::int32_t fileSize;   // exact size of a RAW file in this mode, bytes
    std::int32_t rowStride;  // bytes per stored row (Packed); 0 for Planar
};

// Searched in this order; the None row ends the search.
inline constexpr CameraMode modeTable[] = {
    {ModeKind::Planar, 2848, 2132, 9107904, 0},
    {ModeKind::Planar, 2848, 1896, 8099712, 0},
    {ModeKind::Planar, 2304, 1728, 5971968, 0},
    {ModeKind::Planar, 1600, 1200, 2880000, 0},
    {ModeKind::Planar, 1024, 768, 1179648, 0},
    {ModeKind::Packed, 2304, 1728, 8239104, 4768},
    {ModeKind::None, 0, 0, 0, 0},
};

// The camera that writes each row of modeTable (nullptr for the None row):
// the banner lists the modes by camera, and tools name them by it.
inline constexpr const char* modeCamera[] = {"C633", "C633", "C633", "C633", "C633", "C330", nullptr};
static_assert(sizeof(modeCamera) / sizeof(modeCamera[0]) == sizeof(modeTable) / sizeof(modeTable[0]),
              "every mode has its camera");

// The decoders and the BMP writer rely on these; a new row that breaks one
// of them does not build.  Each row is of a layout the decoders know, even
// in width and height, with BMP rows that need no padding, a width that is a
// whole number of the row kernels' widest chunks (so that no kernel reads
// or writes past a line of the exact width, in a frame held in memory too),
// lines and rows that fit the decoders' storage, the file size its layout
// gives, and a size of its own.  table ends with its only None row.
template <int rows>
constexpr bool modeTableIsSound(const CameraMode (&table)[rows]) {
    if (table[rows - 1].kind != ModeKind::None) return false;
    for (int i = 0; i < rows - 1; ++i) {
        const CameraMode& m = table[i];
        const std::int64_t w = m.width, h = m.height;
        if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) return false;
        if ((w * 3) % 4 != 0) return false;  // BMP rows need no padding
        if (w % kWidestChunkPixels != 0) return false;
        if (w > kMaxLineBytes || w * 3 > kMaxRowBytes) return false;
        switch (m.kind) {
            case ModeKind::Planar:
                if (m.rowStride != 0 || m.fileSize != w * h * 3 / 2) return false;
                break;
            case ModeKind::Packed:
                if (m.rowStride < 2 * w || m.rowStride > kMaxLineBytes) return false;
                if (m.fileSize != std::int64_t{m.rowStride} * h) return false;
                break;
            default:
                return false;  // None before the end, or a layout nothing decodes
        }
        for (int k = 0; k < i; ++k)
            if (table[k].fileSize == m.fileSize) return false;
    }
    return true;
}
static_assert(modeTableIsSound(modeTable), "modeTable breaks an invariant the decoders rely on");

// The first row of modeTable whose fileSize equals size, or nullptr.
const CameraMode* detectMode(std::int64_t size);

}  // namespace raw2bmp
