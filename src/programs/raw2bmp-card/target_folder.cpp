// Where a run goes: the user's Pictures folder and the dated folder a
// card's pictures go into (the same one again for the same card).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "programs/raw2bmp-card/card.h"

#if defined(_WIN32)
#include <shlobj.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace card {

namespace {

// The file a dated folder's card is recorded in, in that folder.
constexpr const char* kRecordName = ".raw2bmp-card";

#if !defined(_WIN32)
// The value of a line NAME="VALUE" in a user-dirs.dirs file, with a
// leading $HOME/ replaced by home: the format xdg-user-dirs writes (shell
// syntax, double quotes, only $HOME expanded).  Empty when not there.
fs::path userDir(const fs::path& file, const char* name, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    const std::string key = std::string(name) + "=\"";
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        const std::size_t end = line.rfind('"');
        if (end <= start + key.size()) return fs::path();
        std::string value = line.substr(start + key.size(), end - start - key.size());
        if (value.rfind("$HOME/", 0) == 0) return home / pathOf(value.substr(6));
        if (value == "$HOME") return home;
        if (!value.empty() && value[0] == '/') return pathOf(value);
        return fs::path();
    }
    return fs::path();
}
#endif

// What identifies a card: its volume's serial or UUID where the system
// shows one, else the name, size and date of its oldest RAW file.
std::string volumeOf(const fs::path& card, const Walk& walk) {
#if defined(_WIN32)
    wchar_t root[MAX_PATH];
    DWORD serial = 0;
    if (GetVolumePathNameW(card.c_str(), root, MAX_PATH) &&
        GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) && serial != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "serial %08lX", static_cast<unsigned long>(serial));
        return text;
    }
#else
    // udev names each file system's UUID (a FAT card's volume serial,
    // "1234-ABCD") by a link to its device node.
    struct stat status;
    std::error_code error;
    if (stat(card.c_str(), &status) == 0) {
        for (fs::directory_iterator it("/dev/disk/by-uuid", error), end; !error && it != end; it.increment(error)) {
            struct stat node;
            if (stat(it->path().c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == status.st_dev)
                return "uuid " + utf8Of(it->path().filename());
        }
    }
#endif
    const Entry* oldest = nullptr;
    std::int64_t oldestTime = 0;
    for (const Entry& entry : walk.raws) {
        std::error_code timeError;
        const auto when = fs::last_write_time(entry.raw, timeError);
        if (timeError) continue;
        // In nanoseconds whatever the library's own clock counts in (libc++
        // counts in a 128-bit type).
        const auto time = static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
        if (oldest == nullptr || time < oldestTime || (time == oldestTime && entry.relative < oldest->relative)) {
            oldest = &entry;
            oldestTime = time;
        }
    }
    if (oldest == nullptr) return "empty";
    return "first " + std::to_string(oldestTime) + " " + std::to_string(oldest->size) + " " + oldest->relative;
}

// The card's folder below the root of its volume (its mount point), so
// that the card mounted elsewhere is still the same folder.
std::string folderOnVolume(const fs::path& given) {
    std::error_code error;
    const fs::path card = fs::absolute(given, error).lexically_normal();
#if defined(_WIN32)
    wchar_t root[MAX_PATH];
    if (GetVolumePathNameW(card.c_str(), root, MAX_PATH)) return utf8Of(card.lexically_relative(fs::path(root)));
    return utf8Of(card);
#else
    struct stat status;
    if (stat(card.c_str(), &status) != 0) return utf8Of(card);
    fs::path root = card;
    while (root.has_relative_path()) {
        struct stat above;
        const fs::path parent = root.parent_path();
        if (stat(parent.c_str(), &above) != 0 || above.st_dev != status.st_dev) break;
        root = parent;
    }
    const fs::path below = card.lexically_relative(root);
    return below.empty() ? std::string(".") : utf8Of(below.generic_u8string());
#endif
}

std::string recordOf(const fs::path& card, const Walk& walk) {
    return "raw2bmp-card 1\nvolume " + volumeOf(card, walk) + "\nfolder " + folderOnVolume(card) + "\n";
}

// A folder's record, or "" when it has none: only a small regular file
// is read (a FIFO put there would block the run, a huge file slow it).
std::string readRecord(const fs::path& folder) {
    std::error_code error;
    const fs::path file = folder / kRecordName;
    if (!fs::is_regular_file(fs::symlink_status(file, error)) || fs::file_size(file, error) > 4096 || error)
        return std::string();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

fs::path picturesFolder(std::string& error) {
#if defined(_WIN32)
    PWSTR folder = nullptr;
    fs::path pictures;
    if (SHGetKnownFolderPath(FOLDERID_Pictures, KF_FLAG_CREATE, nullptr, &folder) == S_OK) pictures = fs::path(folder);
    CoTaskMemFree(folder);
    if (pictures.empty()) error = "Windows names no Pictures folder: give a TARGET";
    return pictures;
#else
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        error = "HOME is not set: give a TARGET";
        return fs::path();
    }
    // The desktop's own name for it (~/Bilder, ~/Images, ...), as
    // xdg-user-dirs keeps it: the environment first, then its file.
    const fs::path homeFolder = pathOf(home);
    const char* named = std::getenv("XDG_PICTURES_DIR");
    if (named != nullptr && named[0] == '/') return pathOf(named);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path configFolder = config != nullptr && config[0] == '/' ? pathOf(config) : homeFolder / ".config";
    const fs::path desktops = userDir(configFolder / "user-dirs.dirs", "XDG_PICTURES_DIR", homeFolder);
    // A desktop without a Pictures folder names it $HOME itself.
    if (!desktops.empty() && desktops != homeFolder) return desktops;
    return homeFolder / "Pictures";
#endif
}

fs::path cardFolderIn(const fs::path& pictures, const fs::path& card, const Walk& walk, bool& resumed,
                      std::string& error) {
    resumed = false;
    const std::string record = recordOf(card, walk);
    // The latest folder this card's pictures went into, by its name
    // (card-DATE, card-DATE-2, ... sort in the order they were made within
    // a day, and days in order).
    std::error_code failure;
    fs::path found;
    std::string foundName;
    for (fs::directory_iterator it(pictures, failure), end; !failure && it != end; it.increment(failure)) {
        const std::string name = utf8Of(it->path().filename());
        std::error_code kind;
        // Folders themselves, not links to folders elsewhere.
        if (name.rfind("card-", 0) != 0 || !fs::is_directory(it->symlink_status(kind)) ||
            readRecord(it->path()) != record)
            continue;
        const auto later = [](const std::string& a, const std::string& b) {
            // card-2026-12-30 < card-2026-12-30-2 < card-2026-12-30-10
            const std::string dayA = a.substr(0, 15), dayB = b.substr(0, 15);
            if (dayA != dayB) return dayA > dayB;
            const int numberA = a.size() > 16 ? std::atoi(a.c_str() + 16) : 1;
            const int numberB = b.size() > 16 ? std::atoi(b.c_str() + 16) : 1;
            return numberA > numberB;
        };
        if (found.empty() || later(name, foundName)) {
            found = it->path();
            foundName = name;
        }
    }
    if (!found.empty()) {
        resumed = true;
        return found;
    }
    const fs::path made = newDatedFolder(pictures, error);
    if (made.empty()) return made;
    std::ofstream out(made / kRecordName, std::ios::binary);
    out << record;
    out.close();
    if (!out) {
        error = utf8Of(made / kRecordName).append(": cannot be written");
        fs::remove_all(made, failure);
        return fs::path();
    }
#if defined(_WIN32)
    SetFileAttributesW((made / kRecordName).c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
    return made;
}

fs::path newDatedFolder(const fs::path& pictures, std::string& error) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char date[32];
    std::strftime(date, sizeof date, "card-%Y-%m-%d", &local);
    std::error_code failure;
    fs::create_directories(pictures, failure);
    for (int number = 1; number < 1000; ++number) {
        std::string name = date;
        if (number > 1) name.append("-").append(std::to_string(number));
        const fs::path folder = pictures / pathOf(name);
        // create_directory is false for a name that is taken: the next one.
        if (fs::create_directory(folder, failure)) return folder;
        if (failure) {
            error = utf8Of(folder).append(": ").append(failure.message());
            return fs::path();
        }
    }
    error = utf8Of(pictures).append(": no free name card-DATE-N");
    return fs::path();
}

}  // namespace card
