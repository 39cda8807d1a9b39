// Packed 4:2:2 layout (C330).
//
// The file is height stored rows of rowStride bytes.  A row starts
// Y0 Cb Y1 Cr Y2 Cb Y3 Cr ...: byte 2j is the luma of pixel j, byte 2j + 1
// is Cb sited at pixel j when j is even and Cr sited at pixel j when j is
// odd.  The bytes from 2 * width to rowStride - 1 are padding and are read
// and ignored.
//
// Cb is repeated to the right of its pixel and Cr to the left.  With
// interpolation the column between two samples takes their rounded mean:
// odd columns for Cb (the last column keeps its repeated value) and even
// columns from 2 for Cr (column 0 keeps its repeated value).  Chroma has
// full vertical resolution, so there is nothing to interpolate vertically.
#include "decoders/decoders.h"
#include "decoders/line_storage.h"

int convertPacked(std::FILE* output, std::FILE* input, const CameraMode& mode, int interpolate,
                  const char* outputName, const char* inputName) {
    const RowKernels& k = activeRowKernels();
    LineStorage& s = decoderStorage();
    const int width = mode.width;
    const int rowBytes = width * 3;
    RowWriter rows = startRows(output, outputName);

    std::uint8_t* stored = s.line[0];
    std::uint8_t* luma = s.line[1];
    std::uint8_t* cb = s.line[2];
    std::uint8_t* cr = s.line[3];

    for (int r = 0; r < mode.height; ++r) {
        if (!readExactly(input, stored, mode.rowStride)) return failOnRead(rows, inputName);
        k.splitPackedRow(stored, luma, cb, cr, width);
        if (interpolate) {
            k.smoothOddColumns(cb, width);
            // Cr's interpolated columns are the even ones from 2: seen from
            // column 1 they are the odd columns of a line one shorter.
            k.smoothOddColumns(cr + 1, width - 1);
        }
        std::uint8_t* bgr = nextRow(rows, rowBytes);
        if (bgr == nullptr) return 1;
        k.yccRowToBgr(luma, cb, cr, bgr, width);
    }
    return finishRows(rows);
}
