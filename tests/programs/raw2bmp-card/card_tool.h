// The fixture card and the checks of raw2bmp-card's tests (card_tool_test.cpp,
// and card_on_windows_test.cpp for the Windows build under Wine).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pictures/pictures.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

// The program this build made, or the one RAW2BMP_CARD_EXECUTABLE names.
inline std::string cardProgram() {
    const char* named = std::getenv("RAW2BMP_CARD_EXECUTABLE");
    if (named != nullptr && *named != '\0') return named;
#ifdef RAW2BMP_CARD_EXECUTABLE
    return RAW2BMP_CARD_EXECUTABLE;
#else
    return "";
#endif
}

struct Picture {
    const char* raw;  // below the card
    const char* bmp;  // below the target
    const char* mode;
    std::uint32_t seed;
};

const Picture kPictures[] = {
    {"DCIM/100KODAK/YRGB0001.RAW", "DCIM/100KODAK/YRGB0001.bmp", "c633-1024x768", 1},
    {"DCIM/100KODAK/yrgb0002.raw", "DCIM/100KODAK/yrgb0002.bmp", "c633-1024x768", 2},
    {"DCIM/100KODAK/Holiday 03.Raw", "DCIM/100KODAK/Holiday 03.bmp", "c633-1024x768", 3},
    {"DCIM/101KODAK/Grüße Ωmega.RAW", "DCIM/101KODAK/Grüße Ωmega.bmp", "c633-1024x768", 4},
    {"DCIM/101KODAK/YRGB0005.RAW", "DCIM/101KODAK/YRGB0005.bmp", "c633-1600x1200", 5},
};
constexpr int kRaws = sizeof kPictures / sizeof kPictures[0];
// Between the 1024 x 768 and 1600 x 1200 sizes.
const char* const kWrongSize = "DCIM/101KODAK/SHORT.RAW";
constexpr std::size_t kWrongSizeBytes = 2000000;
const char* const kJpeg = "DCIM/100KODAK/YRGB0006.JPG";
// 2009-06-14 10:00:00 UTC, in the two-second steps of a FAT card's clock.
constexpr std::time_t kFirstTime = 1244973600;

// The RAW bytes of picture on a card made with seedShift.
inline Bytes rawOf(const Picture& picture, std::uint32_t seedShift) {
    return randomBytes(static_cast<std::size_t>(modeByName(picture.mode)->fileSize), picture.seed + seedShift);
}

// referenceBmp of a picture of the first card, worked out once per process.
inline const Bytes& referenceOf(const Picture& picture, bool interpolate) {
    static std::map<std::pair<std::uint32_t, bool>, Bytes> made;
    auto [at, fresh] = made.try_emplace({picture.seed, interpolate});
    if (fresh) at->second = referenceBmp(*modeByName(picture.mode), rawOf(picture, 0), interpolate);
    return at->second;
}

using pictures::Format;

// A picture's name below the target in format.
inline std::string pictureOf(const Picture& picture, Format format) {
    std::string name = picture.bmp;
    return name.substr(0, name.size() - 4).append(pictures::formatExtension(format));
}

// The file a memory sink has been written, as TIFF writes one: anywhere.
struct MemoryFile {
    Bytes bytes;
    std::size_t at = 0;
    static int write(void* context, const void* data, std::size_t count) {
        MemoryFile& file = *static_cast<MemoryFile*>(context);
        if (file.bytes.size() < file.at + count) file.bytes.resize(file.at + count);
        std::copy_n(static_cast<const std::uint8_t*>(data), count, file.bytes.begin() + static_cast<long>(file.at));
        file.at += count;
        return 0;
    }
    static int seek(void* context, std::uint64_t offset) {
        static_cast<MemoryFile*>(context)->at = static_cast<std::size_t>(offset);
        return 0;
    }
};

// The picture raw2bmp-card makes of raw (a RAW file of mode, last written
// at seconds) in format: the BMP the reference decoder makes, the others
// from its rows or the RAW's planes by the encoders the program uses
// (their files are checked by real readers in tests/interop/pictures.py).
inline Bytes pictureFrom(const Bytes& raw, const Bytes& bmp, Format format, bool interpolate, std::int64_t seconds) {
    if (format == Format::Bmp) return bmp;
    const raw2bmp_mode* mode = raw2bmp_detect(static_cast<std::int64_t>(raw.size()));
    const pictures::Facts facts{mode, seconds};
    const pictures::Settings settings{format, pictures::kDefaultQuality, interpolate};
    const std::uint64_t digest = pictures::digestOf(raw.data(), raw.size());
    std::string error;
    if (format == Format::Jpeg) {
        const std::size_t luma = static_cast<std::size_t>(mode->width) * static_cast<std::size_t>(mode->height);
        const std::size_t chroma =
            static_cast<std::size_t>(mode->chroma_width) * static_cast<std::size_t>(mode->chroma_height);
        Bytes samples(luma + 2 * chroma);
        const raw2bmp_planes planes{
            samples.data(),     mode->width, luma, samples.data() + luma, samples.data() + luma + chroma,
            mode->chroma_width, chroma};
        std::vector<unsigned char> jpeg;
        if (raw2bmp_to_planes(raw.data(), raw.size(), &planes) != RAW2BMP_OK ||
            !pictures::encodeJpeg(planes, facts, settings, static_cast<std::int64_t>(raw.size()), digest, jpeg, error))
            return {};
        return Bytes(jpeg.begin(), jpeg.end());
    }
    MemoryFile file;
    pictures::RowWriter* writer =
        pictures::startRows(facts, settings, {&file, MemoryFile::write, MemoryFile::seek}, error);
    const std::size_t row = static_cast<std::size_t>(mode->width) * 3;
    for (int y = 0; writer != nullptr && y < mode->height; ++y) {
        if (!pictures::writeRow(writer, bmp.data() + 54 + row * static_cast<std::size_t>(y), error)) {
            pictures::dropRows(writer);
            return {};
        }
    }
    if (writer == nullptr || !pictures::finishRows(writer, static_cast<std::int64_t>(raw.size()), digest, error))
        return {};
    return file.bytes;
}

// The picture of a picture of the first card in format, its RAW written at
// seconds, worked out once per process.
inline const Bytes& madePicture(const Picture& picture, Format format, bool interpolate, std::int64_t seconds) {
    static std::map<std::tuple<std::uint32_t, Format, bool, std::int64_t>, Bytes> made;
    auto [at, fresh] = made.try_emplace({picture.seed, format, interpolate, seconds});
    if (fresh)
        at->second = pictureFrom(rawOf(picture, 0), referenceOf(picture, interpolate), format, interpolate, seconds);
    return at->second;
}

inline std::int64_t mtimeOf(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

inline void setTime(const fs::path& path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every entry below root (symlinks not followed): its kind, size, inode,
// modification time and, for a file, an FNV-1a hash of its bytes.  Without
// folderTimes a folder counts by its name alone.
using Entry = std::tuple<char, std::int64_t, std::uint64_t, std::int64_t, std::uint64_t>;
inline std::map<std::string, Entry> snapshot(const fs::path& root, bool folderTimes = true) {
    std::map<std::string, Entry> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0) continue;
        std::uint64_t hash = 14695981039346656037u;
        char kind = S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'f';
        if (kind == 'd' && !folderTimes) status.st_size = 0, status.st_mtim = {};
        if (kind == 'f')
            for (std::uint8_t byte : readFile(entry.path())) hash = (hash ^ byte) * 1099511628211u;
        entries[entry.path().lexically_relative(root).string()] = {kind, status.st_size, status.st_ino, mtimeOf(status),
                                                                   hash};
    }
    return entries;
}

// The regular files below root, by relative name.
inline std::set<std::string> filesBelow(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

// Whether a picture (a file named with the format's extension) is in
// place anywhere below root yet.
inline bool anyPictureBelow(const fs::path& root, Format format = Format::Bmp) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error))
        if (entry.path().extension() == pictures::formatExtension(format)) return true;
    return false;
}

// A count as it may be written: 2000000 or 2,000,000.
inline bool mentionsNumber(const std::string& text, std::size_t number) {
    std::string plain = std::to_string(number), grouped;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && (plain.size() - i) % 3 == 0) grouped += ',';
        grouped += plain[i];
    }
    return text.find(plain) != std::string::npos || text.find(grouped) != std::string::npos;
}

inline std::string summary(int converted, int there, int failed) {
    std::string line = std::to_string(converted);
    line.append(" converted, ").append(std::to_string(there)).append(" already there, ");
    line.append(std::to_string(failed)).append(" failed");
    return line;
}

class CardTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (cardProgram().empty()) GTEST_SKIP() << "raw2bmp-card is not built";
        makeCard(dir / "card", 0);
    }
    // The fixture card at root; seedShift gives other pictures of the same
    // names and dates.
    static void makeCard(const fs::path& root, std::uint32_t seedShift) {
        std::time_t when = kFirstTime;
        auto put = [&](const char* name, const Bytes& bytes) {
            fs::create_directories((root / name).parent_path());
            writeFile(root / name, bytes);
            setTime(root / name, when);
            when += 2;
        };
        for (const Picture& picture : kPictures) put(picture.raw, rawOf(picture, seedShift));
        put(kWrongSize, randomBytes(kWrongSizeBytes, 99 + seedShift));
        Bytes jpeg = randomBytes(1179648, 98 + seedShift);  // of a mode's size, but not a .raw
        jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF, jpeg[3] = 0xE0;
        put(kJpeg, jpeg);
    }
    ProcessResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        options.secondsAllowed = 300;
        // Through the emulator for another CPU's build, as the converter.
        const char* runner = std::getenv("RAW2BMP_RUNNER");
        std::vector<std::string> withRunner = args;
        std::string program = cardProgram();
        if (runner != nullptr && *runner != '\0') {
            withRunner.insert(withRunner.begin(), program);
            program = runner;
        }
        ProcessResult r = runProgram(program, withRunner, dir.path, options);
        // A Windows program's lines end with CR LF (RAW2BMP_CRLF=1, as for
        // the converter): read as LF, so that one expectation serves both.
        if (converterIsWindows()) r.out = fromCrlf(r.out), r.err = fromCrlf(r.err);
        all = r.out + r.err;
        return r;
    }
    // Every RAW of the first card has its exact BMP below target, dated
    // like it, and nothing else is there: no BMP of the wrong-size file or
    // the JPEG, no temporary file.
    void expectConverted(const fs::path& target, bool interpolate, const std::string& label,
                         Format format = Format::Bmp) {
        std::set<std::string> want;
        for (const Picture& picture : kPictures) {
            const std::string name = pictureOf(picture, format);
            want.insert(name);
            struct stat raw {
            }, made{};
            ASSERT_EQ(stat((dir / "card" / picture.raw).c_str(), &raw), 0);
            if (stat((target / name).c_str(), &made) != 0) {
                ADD_FAILURE() << label << ": no " << name;
                continue;
            }
            EXPECT_TRUE(readFile(target / name) == expected(picture, format, interpolate)) << label << ": " << name;
            EXPECT_EQ(mtimeOf(made), mtimeOf(raw)) << label << ": " << name;
        }
        EXPECT_EQ(filesBelow(target), want) << label;
    }
    // The picture of the first card's picture in format, as the card has it.
    const Bytes& expected(const Picture& picture, Format format, bool interpolate) {
        struct stat raw {};
        EXPECT_EQ(stat((dir / "card" / picture.raw).c_str(), &raw), 0);
        return madePicture(picture, format, interpolate, static_cast<std::int64_t>(raw.st_mtim.tv_sec));
    }
    // The end of the output names the wrong-size file, its size and the
    // accepted sizes nearest to it.
    void expectWrongSizeNamed(const std::string& label) {
        EXPECT_NE(all.find("SHORT.RAW"), std::string::npos) << label << ": " << all;
        EXPECT_TRUE(mentionsNumber(all, kWrongSizeBytes)) << label << ": " << all;
        EXPECT_TRUE(mentionsNumber(all, 1179648) && mentionsNumber(all, 2880000)) << label << ": " << all;
    }
    TempDir dir;
    std::string all;  // the last run's standard output and error together
};

// Every format, for the suites of CardToolFormats, each case named by its
// format (/bmp, /jpeg, /png, /tiff).
constexpr Format kFormats[] = {Format::Bmp, Format::Jpeg, Format::Png, Format::Tiff};
inline std::string formatCaseName(const ::testing::TestParamInfo<Format>& info) {
    return pictures::formatName(info.param);
}

// The same rules for every format: -f FORMAT added to the runs (none for
// BMP, the default), skipped for a format this build lacks.
class CardToolFormats : public CardTool, public ::testing::WithParamInterface<Format> {
  protected:
    void SetUp() override {
        CardTool::SetUp();
        if (!IsSkipped() && !pictures::formatBuilt(GetParam()))
            GTEST_SKIP() << "built without " << pictures::formatName(GetParam());
    }
    Format format() const { return GetParam(); }
    std::vector<std::string> with(std::vector<std::string> args) const {
        if (format() != Format::Bmp) args.insert(args.begin(), {"-f", pictures::formatName(format())});
        return args;
    }
    std::string name(const Picture& picture) const { return pictureOf(picture, format()); }
    // The other setting of a run: -i (-q 80 for JPEG, where -i changes
    // nothing), and how a run with this one names a picture made with it.
    std::string otherSetting() const { return format() == Format::Jpeg ? "-q80" : "-i"; }
    std::string madeWithout() const {
        switch (format()) {
            case Format::Jpeg:
                return "made as jpeg q92, not jpeg q80";
            case Format::Png:
                return "made as png, not png -i";
            case Format::Tiff:
                return "made as tiff deflate, not tiff deflate -i";
            default:
                return "made without -i";
        }
    }
    // What the summary's "to go on" names before the card.
    std::string again() const {
        return format() == Format::Bmp ? "raw2bmp-card"
                                       : std::string("raw2bmp-card -f ") + pictures::formatName(format());
    }
};

}  // namespace
