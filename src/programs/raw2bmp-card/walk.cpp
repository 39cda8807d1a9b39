// The walk of the card: every file below its folder, the RAW files among
// them with the mode their size gives, and the pictures' names below the
// target.
#include <algorithm>

#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace fs = std::filesystem;

namespace card {

bool isRawName(const fs::path& name) {
    const std::string extension = utf8Of(name.extension());
    if (extension.size() != 4) return false;
    std::string lower = extension;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == ".raw";
}

namespace {

// One folder's files, then its folders in turn.  What is listed before a
// failure is kept; the failure names the folder.
void walkFolder(const fs::path& cardFolder, const fs::path& folder, const fs::path& target, Walk& walk) {
    std::error_code error;
    walk.folders.push_back(folder);
    fs::directory_iterator it(folder, error);
    std::vector<fs::path> folders;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        const fs::file_status own = it->symlink_status(kindError);
        const fs::file_status status = it->status(kindError);
        if (fs::is_directory(own)) folders.push_back(it->path());
        if (fs::is_directory(status)) continue;
        const fs::path relative = it->path().lexically_relative(cardFolder);
        // As the system writes paths: '\\' between folders on Windows.
#if defined(_WIN32)
        std::string name = utf8Of(relative);
#else
        std::string name = utf8Of(relative.generic_u8string());
#endif
        // macOS leaves a "._NAME" file of its own (AppleDouble: NAME's
        // attributes, about 4 KB) beside every file on a card it has seen.
        if (utf8Of(it->path().filename()).rfind("._", 0) == 0) {
            ++walk.appleDouble;
            continue;
        }
        if (!fs::is_regular_file(status) || !isRawName(it->path())) {
            walk.ignored.push_back(name);
            continue;
        }
        Entry entry;
        entry.raw = it->path();
        entry.picture = target / relative;
        entry.picture.replace_extension(".bmp");
        entry.relative = name;
        std::error_code sizeError;
        const std::uintmax_t size = it->file_size(sizeError);
        entry.size = sizeError ? -1 : static_cast<std::int64_t>(size);
        entry.mode = entry.size > 0 ? raw2bmp_detect(entry.size) : nullptr;
        walk.raws.push_back(std::move(entry));
    }
    if (error) {
        if (folder == cardFolder)
            walk.cardUnreadable = error.message();
        else
            walk.unreadable.push_back(utf8Of(folder).append(": ").append(error.message()));
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& below : folders) walkFolder(cardFolder, below, target, walk);
}

}  // namespace

Walk walkCard(const fs::path& cardFolder, const fs::path& target) {
    Walk walk;
    walkFolder(cardFolder, cardFolder, target, walk);
    std::sort(walk.raws.begin(), walk.raws.end(),
              [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
    std::sort(walk.ignored.begin(), walk.ignored.end());
    std::sort(walk.unreadable.begin(), walk.unreadable.end());
    return walk;
}

namespace {

std::string modeText(const raw2bmp_mode& mode) {
    std::string text = grouped(mode.raw_bytes).append(" bytes");
    text.append(" (").append(mode.camera).append(" ");
    text.append(std::to_string(mode.width)).append(" x ").append(std::to_string(mode.height)).append(")");
    return text;
}

}  // namespace

std::string wrongSizeReason(std::int64_t size) {
    const raw2bmp_mode* below = nullptr;
    const raw2bmp_mode* above = nullptr;
    for (std::size_t i = 0; const raw2bmp_mode* mode = raw2bmp_mode_at(i); ++i) {
        if (mode->raw_bytes < size && (below == nullptr || mode->raw_bytes > below->raw_bytes)) below = mode;
        if (mode->raw_bytes > size && (above == nullptr || mode->raw_bytes < above->raw_bytes)) above = mode;
    }
    std::string text = grouped(size);
    text.append(" bytes, a size no camera mode has; nearest: ");
    if (below != nullptr) text.append(modeText(*below));
    if (below != nullptr && above != nullptr) text.append(" and ");
    if (above != nullptr) text.append(modeText(*above));
    return text;
}

// The RAW files given by name, as a walk of their own: each picture goes
// into target under its own name.
Walk walkFiles(const std::vector<std::string>& names) {
    Walk walk;
    for (const std::string& name : names) {
        Entry entry;
        entry.raw = fullName(pathOf(name));
        entry.relative = utf8Of(entry.raw.filename());
        std::error_code error;
        const std::uintmax_t size = fs::file_size(entry.raw, error);
        entry.size = error ? -1 : static_cast<std::int64_t>(size);
        entry.mode = entry.size > 0 ? raw2bmp_detect(entry.size) : nullptr;
        walk.raws.push_back(std::move(entry));
    }
    return walk;
}

void placeBelow(Walk& walk, const fs::path& cardFolder, const fs::path& target, bool files, pictures::Format format) {
    for (Entry& entry : walk.raws) {
        entry.picture = target / (files ? entry.raw.filename() : entry.raw.lexically_relative(cardFolder));
        entry.picture.replace_extension(pictures::formatExtension(format));
    }
}

}  // namespace card
