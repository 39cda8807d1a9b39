// make_raw: writes a RAW file of any supported mode, from a built-in pattern
// or a binary PPM picture of the mode's size (P6, 8 or 16 bits a sample:
// deeper ones are rounded to 8 bits).
//
//   make_raw MODE (bars|gradient|tiles|noise|FILE.ppm) OUTPUT.raw
//   make_raw --list
#include <cstdio>
#include <string>

#include "tools/fixture/raw_encoder.h"

using namespace raw2bmp;

namespace {

// Returns the failure status itself, so that main can print the help and exit with 1 in one
// statement.
int usage() {
    std::printf(
        "Usage: make_raw MODE (bars|gradient|tiles|noise|picture.ppm) output.raw\n"
        "       make_raw --list\n");
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const CameraMode& mode : modeTable) {
            // An entry of kind None ends the listing: neither it nor anything after it in the
            // table is printed.
            if (mode.kind == ModeKind::None) break;
            std::printf("%s\n", modeName(mode).c_str());
        }
        return 0;
    }
    if (argc != 4) return usage();
    const CameraMode* mode = modeByName(argv[1]);
    if (mode == nullptr) {
        std::printf("Unknown mode %s (see make_raw --list)\n", argv[1]);
        return 1;
    }
    // The four pattern names are compared first, exactly and with case, and anything else is taken
    // as a path. A picture file itself called bars is therefore reached only as ./bars.
    const std::string source = argv[2];
    RgbImage image;
    if (source == "bars") {
        image = makePattern(Pattern::Bars, mode->width, mode->height);
    } else if (source == "gradient") {
        image = makePattern(Pattern::Gradient, mode->width, mode->height);
    } else if (source == "tiles") {
        image = makePattern(Pattern::Tiles, mode->width, mode->height);
    } else if (source == "noise") {
        image = makePattern(Pattern::Noise, mode->width, mode->height);
    } else if (!readPpm(source, image)) {
        std::printf("Can't read %s as a binary PPM\n", source.c_str());
        return 1;
    } else if (image.width != mode->width || image.height != mode->height) {
        std::printf("%s is %dx%d, the mode needs %dx%d\n", source.c_str(), image.width, image.height, mode->width,
                    mode->height);
        return 1;
    }
    // Whichever branch filled it, the image has the mode's width and height here. Encoding comes
    // before the open, which truncates, so a bad mode or picture leaves an existing output file
    // untouched.
    const auto raw = encodeRaw(*mode, image);
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::printf("Can't create %s\n", argv[3]);
        return 1;
    }
    const bool written = std::fwrite(raw.data(), 1, raw.size(), out) == raw.size();
    // fclose flushes what fwrite only buffered, so a full disk may show up only here. It stands
    // first in the condition so that the file is closed after a short write too.
    if (std::fclose(out) != 0 || !written) {
        std::printf("%s write error\n", argv[3]);
        return 1;
    }
    return 0;
}
