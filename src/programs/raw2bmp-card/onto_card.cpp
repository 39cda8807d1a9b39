// Whether a target folder is the card, or reaches onto it: nothing is ever
// written there.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace card {

namespace {

bool identityOf(const fs::path& path, FileIdentity& identity) { return identityOfName(utf8Of(path).c_str(), identity); }

}  // namespace

bool targetInsideCard(const fs::path& cardFolder, const fs::path& target) {
    FileIdentity cardIdentity;
    if (!identityOf(cardFolder, cardIdentity)) return false;
    std::error_code error;
    fs::path at = fs::weakly_canonical(fs::absolute(target, error), error);
    if (error) at = fs::absolute(target, error).lexically_normal();
    for (;;) {
        FileIdentity identity;
        if (identityOf(at, identity) && identity == cardIdentity) return true;
        const fs::path parent = at.parent_path();
        if (parent == at || parent.empty()) return false;
        at = parent;
    }
}

namespace {

// An empty file of a name no other run picks, made in folder; false when
// none can be made there (then nothing can be written there either).
bool makeProbe(const fs::path& folder, fs::path& probe) {
    static std::atomic<unsigned> count{0};
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    for (int tries = 0; tries < 10; ++tries) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char name[96];
        std::snprintf(name, sizeof name, ".raw2bmp-card-probe-%lu-%u-%llx", process, count++,
                      static_cast<unsigned long long>(now));
        probe = folder / name;
#if defined(_WIN32)
        const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
#else
        const int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file >= 0) {
            close(file);
            return true;
        }
        if (errno != EEXIST) return false;
#endif
    }
    return false;
}

}  // namespace

bool writesOntoCard(const fs::path& folder, const Walk& walk, bool probe) {
    std::vector<FileIdentity> cardFolders;
    for (const fs::path& cardFolder : walk.folders) {
        FileIdentity identity;
        if (identityOf(cardFolder, identity)) cardFolders.push_back(identity);
    }
    std::error_code error;
    fs::path existing = fs::absolute(folder, error).lexically_normal();
    while (!fs::is_directory(existing, error)) {
        const fs::path parent = existing.parent_path();
        if (parent == existing || parent.empty()) return false;
        existing = parent;
    }
    // Its real place, links followed, and every folder above that.
    fs::path at = fs::canonical(existing, error);
    if (error) at = existing;
    for (;;) {
        FileIdentity identity;
        if (identityOf(at, identity) &&
            std::find(cardFolders.begin(), cardFolders.end(), identity) != cardFolders.end())
            return true;
        const fs::path parent = at.parent_path();
        if (parent == at || parent.empty()) break;
        at = parent;
    }
    if (!probe) return false;
    fs::path made;
    if (!makeProbe(existing, made)) return false;
    bool seen = false;
    // Looked up by name in each folder, not listed: a listing a view keeps
    // from before the probe cannot hide it.
    for (const fs::path& cardFolder : walk.folders) {
        if (fs::exists(fs::symlink_status(cardFolder / made.filename(), error))) {
            seen = true;
            break;
        }
    }
    fs::remove(made, error);
    return seen;
}

}  // namespace card
