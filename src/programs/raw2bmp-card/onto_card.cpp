// Whether a target folder is the card, or reaches onto it: nothing is ever
// written there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "files/file_io.h"
#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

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
    const unsigned long process = processId();
    for (int tries = 0; tries < 10; ++tries) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char name[96];
        std::snprintf(name, sizeof name, ".raw2bmp-card-probe-%lu-%u-%llx", process, count++,
                      static_cast<unsigned long long>(now));
        probe = folder / name;
        const NewEmptyFile made = makeEmptyFile(probe);
        if (made != NewEmptyFile::NameTaken) return made == NewEmptyFile::Made;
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
