// The command line of raw2bmp-card, and its usage.
#include <algorithm>

#include "programs/raw2bmp-card/card.h"

namespace card {

// Prints the usage text and turns the argument list into an Options. parseArguments reads the
// arguments once, left to right, storing option values straight into options and gathering the
// rest as names; checks that depend on several arguments wait until the loop ends. The first
// mistake returns Bad with its message in error, and Help or Version return at once, so a bad
// option before -h is reported instead of the help. card, target and names are set only when Run
// is returned; after another result options may hold part of the command line.
void printUsage(std::FILE* to) {
    std::fputs(
        "Usage: raw2bmp-card [-f FORMAT] [-q N] [-i] [-j N] [-n] CARD [TARGET]\n"
        "       raw2bmp-card [-f FORMAT] [-q N] [-i] [-j N] [-n] FILE.RAW...\n"
        "Converts every Kodak C633/C330 RAW file below the folder CARD into a\n"
        "picture below TARGET, in the same folders, keeping each RAW's date.\n"
        "Without TARGET (and for RAW files named alone): a folder card-YYYY-MM-DD in\n"
        "your Pictures folder, the same one again for the same card.\n"
        "  -f FORMAT  bmp (the default), jpeg, png or tiff (.bmp .jpg .png .tif)\n"
        "  -q N     JPEG's quality, 1 to 100 (default 92)\n"
        "  -i       interpolate the chroma (BMP, PNG, TIFF; a JPEG keeps the camera's)\n"
        "  -j N     N conversions at once (default: one per processor)\n"
        "  -n       list what would be converted, write nothing\n"
        "  -h, --help  this help;  --version  the version;  --  ends the options\n"
        "Status: 0 all converted or already there, 1 some failed, 2 could not start.\n",
        to);
}

// A repeated option overwrites the earlier value, so the last one counts. Short options cannot be
// joined: "-in" matches no branch and is an unknown option.
Parsed parseArguments(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    std::vector<std::string> names;
    bool optionsEnd = false, qualityGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument count as names, and names may stand before, between or
        // after options.
        if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
            names.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "-h" || argument == "--help") {
            return Parsed::Help;
        } else if (argument == "--version") {
            return Parsed::Version;
        } else if (argument == "-i") {
            options.interpolate = true;
        } else if (argument == "-n") {
            options.dryRun = true;
        } else if (argument.rfind("-f", 0) == 0 || argument.rfind("-q", 0) == 0) {
            // The value may be attached or be the next argument: "-q80" and "-q 80" both give
            // "80". The next argument is taken whatever it looks like, so "-f -n" tries "-n" as a
            // format.
            const char option = argument[1];
            std::string value = argument.substr(2);
            if (value.empty()) {
                if (i + 1 == arguments.size()) {
                    error = option == 'f' ? "-f needs a format: bmp, jpeg, png or tiff" : "-q needs a number";
                    return Parsed::Bad;
                }
                value = arguments[++i];
            }
            if (option == 'f') {
                if (!pictures::formatNamed(value, options.format)) {
                    error = std::string("-f takes bmp, jpeg, png or tiff, not ").append(value);
                    return Parsed::Bad;
                }
            } else {
                // At most three digits reach std::stoi, which therefore cannot throw; "+5", "1e2"
                // and "0080" become 0 and fail the range check below.
                const bool digits =
                    !value.empty() && value.size() <= 3 &&
                    std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                const int quality = digits ? std::stoi(value) : 0;
                if (quality < 1 || quality > 100) {
                    error = std::string("-q takes a number from 1 to 100, not ").append(value);
                    return Parsed::Bad;
                }
                options.quality = quality;
                qualityGiven = true;
            }
        } else if (argument.rfind("-j", 0) == 0) {
            std::string count = argument.substr(2);
            if (count.empty()) {
                if (i + 1 == arguments.size()) {
                    error = "-j needs a number";
                    return Parsed::Bad;
                }
                count = arguments[++i];
            }
            const bool digits = !count.empty() && count.size() <= 4 &&
                                std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
            // Four digits at most keep the value within 9999; 0 stands for both a typed zero and
            // text that is no number.
            const unsigned value = digits ? static_cast<unsigned>(std::stoul(count)) : 0;
            if (value == 0) {
                error = std::string("-j takes a number from 1 to 9999, not ").append(count);
                return Parsed::Bad;
            }
            options.jobs = value;
        } else {
            error = std::string("unknown option ").append(argument);
            return Parsed::Bad;
        }
    }
    // Said once the whole command line is read, so that its other mistakes
    // read the same in every build.
    if (!pictures::formatBuilt(options.format)) {
        error = std::string("this raw2bmp-card was built without ")
                    .append(pictures::formatName(options.format))
                    .append(" (its library was not found when it was built)");
        return Parsed::Bad;
    }
    // Checked after the loop so that "-q 80 -f jpeg" works in either order.
    if (qualityGiven && options.format != pictures::Format::Jpeg) {
        error = "-q is JPEG's quality: give it with -f jpeg";
        return Parsed::Bad;
    }
    if (names.empty()) {
        error = "no CARD folder given";
        return Parsed::Bad;
    }
    options.card = names[0];
    // The second of two names may also be a RAW file; names keeps the full list, from which
    // checkNames in run.cpp tells the two cases apart.
    options.target = names.size() == 2 ? names[1] : std::string();
    options.names = names;
    return Parsed::Run;
}

}  // namespace card
