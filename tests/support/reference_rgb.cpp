// reference_rgb: the pixels a RAW file must become, as plain RGB bytes, top
// row first, computed by the tests' reference decoder.  The real-reader
// tests compare what a BMP reader returns with these, so that nothing of
// the file under test (its header's offset or size fields) decides what
// the pixels should be.
//
//   reference_rgb MODE INPUT.raw (-i|-r) OUTPUT.rgb
#include <cstdio>
#include <string>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

using namespace raw2bmp;

int main(int argc, char* argv[]) {
    if (argc != 5) return 2;
    const CameraMode* mode = modeByName(argv[1]);
    const Bytes raw = readFile(argv[2]);
    if (mode == nullptr || raw.size() != static_cast<std::size_t>(mode->fileSize)) return 2;
    Bytes pixels = referenceBmpBody(*mode, raw, std::string(argv[3]) == "-i");
    pixels.resize(pixels.size() - 2);  // the trailer
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);
    writeFile(argv[4], pixels);
    return 0;
}
