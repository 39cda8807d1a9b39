#include "files/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if __has_include(<linux/btrfs.h>)
#include <linux/btrfs.h>
#include <linux/magic.h>
#define RAW2BMP_BTRFS 1
#endif

// The kernel describes storage in two places that every user may read.
//
// The mount table (/proc/self/mountinfo), one line a mount:
//   36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// the mount ID, its parent's, the device numbers (major:minor) of its
// file system, the folder of it and the place it is mounted on, its
// options, any number of optional fields, a lone "-", then the file
// system's type, its source and its own options.  Spaces, tabs, newlines
// and backslashes in a field are written as octal escapes (\040), so the
// fields are exactly the words between single spaces.  A file system on
// one block device has that device's numbers; btrfs gives every subvolume
// an anonymous number of its own (major 0), as tmpfs, overlay and network
// file systems have one, and its devices are listed under sysfs instead.
//
// sysfs: dev/block/MAJOR:MINOR links to a block device's folder, which
// holds "dev" (its numbers, "8:1"), "partition" when it is a partition (the
// folder above it is then its whole disk), "slaves/" (the devices it is
// made of: device-mapper targets, RAID members, each entry named by the
// member's kernel name, whose numbers are in class/block/NAME/dev), and
// "loop/backing_file" when it is an attached loop device (the path of the
// file it reads and writes, ending in " (deleted)" once that file has no
// name).  fs/btrfs/FSID/devices/ names a btrfs file system's devices.

namespace {

enum class Text : std::uint8_t { Read, Missing, Failed };

// Builds a path from a printf format: false when it does not fit.
__attribute__((format(printf, 2, 3))) bool formatPath(char* path, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(path, PATH_MAX, format, arguments);
    va_end(arguments);
    return length >= 0 && length < PATH_MAX;
}

// The one reader of the kernel's text, sysfs files and the mount table
// alike, a line at a time through a fixed piece.
struct TextFile {
    int file = -1;
    bool failed = false;
    std::size_t at = 0;
    std::size_t end = 0;
    char piece[4096];
};

// A path of the sources: the mount table (format null), or a file under
// the sysfs root named by format and the rest.
__attribute__((format(printf, 3, 4))) Text openText(TextFile& text, const StorageSources& sources, const char* format,
                                                    ...) {
    char path[PATH_MAX];
    if (format == nullptr) {
        if (!formatPath(path, "%s", sources.mountInfo)) return Text::Failed;
    } else {
        char relative[PATH_MAX];
        va_list arguments;
        va_start(arguments, format);
        const int length = std::vsnprintf(relative, sizeof relative, format, arguments);
        va_end(arguments);
        if (length < 0 || length >= PATH_MAX || !formatPath(path, "%s/%s", sources.sys, relative)) return Text::Failed;
    }
    do text.file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (text.file < 0 && errno == EINTR);
    if (text.file >= 0) return Text::Read;
    return errno == ENOENT || errno == ENOTDIR ? Text::Missing : Text::Failed;
}

void closeText(TextFile& text) {
    if (text.file >= 0) close(text.file);
    text.file = -1;
}

// The next line without its line end into line; cut when it was longer
// than line holds (its start is kept, the rest skipped).  False at the end
// of the text or when a read failed (failed is then set).
bool nextLine(TextFile& text, char* line, std::size_t size, bool& cut) {
    std::size_t length = 0;
    bool any = false;
    cut = false;
    for (;;) {
        if (text.at == text.end) {
            ssize_t got;
            do got = read(text.file, text.piece, sizeof text.piece);
            while (got < 0 && errno == EINTR);
            if (got < 0) text.failed = true;
            if (got <= 0) break;
            text.at = 0;
            text.end = static_cast<std::size_t>(got);
        }
        any = true;
        const char c = text.piece[text.at++];
        if (c == '\n') break;
        if (length + 1 < size)
            line[length++] = c;
        else
            cut = true;
    }
    line[length] = '\0';
    return any && !text.failed;
}

// A sysfs file's text, all of it but its last line end (the kernel ends
// every value with one; a path may hold others).
__attribute__((format(printf, 4, 5))) Text readSys(const StorageSources& sources, char* value, std::size_t size,
                                                   const char* format, ...) {
    char relative[PATH_MAX];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(relative, sizeof relative, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= PATH_MAX) return Text::Failed;
    TextFile text;
    const Text opened = openText(text, sources, "%s", relative);
    if (opened != Text::Read) return opened;
    std::size_t filled = 0;
    bool cut = false;
    while (!cut && nextLine(text, value + filled, size - filled, cut)) {
        filled += std::strlen(value + filled);
        if (filled + 1 < size)
            value[filled++] = '\n';
        else
            cut = true;
    }
    const bool failed = text.failed || cut;
    closeText(text);
    if (filled > 0 && value[filled - 1] == '\n') --filled;
    value[filled] = '\0';
    return failed ? Text::Failed : Text::Read;
}

// A decimal number, all of [text, end): false for anything else.
bool parseNumber(const char* text, const char* end, std::uint64_t& number) {
    if (text == end) return false;
    number = 0;
    for (; text != end; ++text) {
        if (*text < '0' || *text > '9' || number > (UINT64_MAX - 9) / 10) return false;
        number = number * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    return true;
}

// "MAJOR:MINOR", both decimal, as makedev builds the number.
bool parseDevice(const char* text, std::uint64_t& device) {
    const char* colon = std::strchr(text, ':');
    std::uint64_t high = 0, low = 0;
    if (colon == nullptr || !parseNumber(text, colon, high) ||
        !parseNumber(colon + 1, colon + std::strlen(colon), low) || high > UINT_MAX || low > UINT_MAX)
        return false;
    device = static_cast<std::uint64_t>(makedev(static_cast<unsigned>(high), static_cast<unsigned>(low)));
    return true;
}

unsigned majorOf(std::uint64_t device) { return major(static_cast<dev_t>(device)); }
unsigned minorOf(std::uint64_t device) { return minor(static_cast<dev_t>(device)); }

// The numbers of the block device of a kernel name.
Text numbersOfName(const StorageSources& sources, const char* name, std::uint64_t& device) {
    char text[64];
    const Text got = readSys(sources, text, sizeof text, "class/block/%s/dev", name);
    if (got != Text::Read) return got;
    return parseDevice(text, device) ? Text::Read : Text::Failed;
}

// Whether sysfs knows the numbers as a block device's.
bool isBlockDevice(const StorageSources& sources, std::uint64_t device, Storage& storage) {
    char text[64];
    const Text got = readSys(sources, text, sizeof text, "dev/block/%u:%u/dev", majorOf(device), minorOf(device));
    if (got == Text::Failed) storage.complete = false;
    return got == Text::Read;
}

// Lists the device (with its whole disk) unless it is listed already.
void addDevice(const StorageSources& sources, Storage& storage, std::uint64_t device, bool throughFile) {
    for (int i = 0; i < storage.deviceCount; ++i)
        if (storage.devices[i].device == device) return;
    if (storage.deviceCount == kMaxStorage) {
        storage.complete = false;
        return;
    }
    BlockDevice& added = storage.devices[storage.deviceCount++];
    added.device = device;
    added.wholeDisk = device;
    added.throughFile = throughFile;
    // Without a folder of its own in sysfs nothing more is known of it
    // (sysfs not mounted, or a node of a device the kernel has no more).
    if (!isBlockDevice(sources, device, storage)) {
        storage.complete = false;
        return;
    }
    char text[64];
    const unsigned high = majorOf(device), low = minorOf(device);
    const Text partition = readSys(sources, text, sizeof text, "dev/block/%u:%u/partition", high, low);
    if (partition == Text::Missing) return;
    std::uint64_t whole = 0;
    if (partition == Text::Read &&
        readSys(sources, text, sizeof text, "dev/block/%u:%u/../dev", high, low) == Text::Read &&
        parseDevice(text, whole))
        added.wholeDisk = whole;
    else
        storage.complete = false;
}

// Lists the block device of a kernel name (an entry of slaves/ or of a
// btrfs file system's devices/).
void addNamed(const StorageSources& sources, Storage& storage, const char* name, bool throughFile) {
    std::uint64_t device = 0;
    if (numbersOfName(sources, name, device) == Text::Read)
        addDevice(sources, storage, device, throughFile);
    else
        storage.complete = false;
}

// Lists every entry of a sysfs folder as a kernel name: the devices a
// device is made of, or a btrfs file system's.  A folder that is not there
// lists nothing, and is missing only when required.
__attribute__((format(printf, 5, 6))) void addFolder(const StorageSources& sources, Storage& storage, bool throughFile,
                                                     bool required, const char* format, ...) {
    char relative[PATH_MAX], path[PATH_MAX];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(relative, sizeof relative, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= PATH_MAX || !formatPath(path, "%s/%s", sources.sys, relative)) {
        storage.complete = false;
        return;
    }
    DIR* folder = opendir(path);
    if (folder == nullptr) {
        if (required || (errno != ENOENT && errno != ENOTDIR)) storage.complete = false;
        return;
    }
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            addNamed(sources, storage, entry->d_name, throughFile);
        errno = 0;
    }
    if (errno != 0) storage.complete = false;
    closedir(folder);
}

// Lists what the devices from index from on are made of, and what that is
// made of in turn: the list grows as it is walked, and a device is listed
// once, so a cycle ends and a list that is full stops it.  A partition's
// whole disk is walked too (a partition of a RAID array, whose members are
// the disk's), but not listed: writing it would not write the other
// partitions of that disk.
void addMembers(const StorageSources& sources, Storage& storage, int from) {
    for (int i = from; i < storage.deviceCount; ++i) {
        const BlockDevice device = storage.devices[i];
        addFolder(sources, storage, device.throughFile, false, "dev/block/%u:%u/slaves", majorOf(device.device),
                  minorOf(device.device));
        if (device.wholeDisk != device.device)
            addFolder(sources, storage, device.throughFile, false, "dev/block/%u:%u/slaves", majorOf(device.wholeDisk),
                      minorOf(device.wholeDisk));
    }
}

// The words of a mount table line, split in place.
struct MountLine {
    std::uint64_t id = 0;
    std::uint64_t device = 0;
    const char* type = nullptr;  // null when the line was too long to hold it
    char* source = nullptr;      // null likewise; as the table escapes it
};

bool splitMountLine(char* line, MountLine& mount) {
    char* words[8] = {};
    int count = 0;
    bool separator = false;
    for (char* word = line; word != nullptr && count < 8;) {
        char* space = std::strchr(word, ' ');
        if (space != nullptr) *space = '\0';
        if (count < 6 || separator)
            words[count++] = word;
        else if (std::strcmp(word, "-") == 0)
            separator = true;  // the optional fields end here
        word = space != nullptr ? space + 1 : nullptr;
    }
    if (count < 3 || !parseNumber(words[0], words[0] + std::strlen(words[0]), mount.id) ||
        !parseDevice(words[2], mount.device))
        return false;
    mount.type = count > 6 ? words[6] : nullptr;
    mount.source = count > 7 ? words[7] : nullptr;
    return true;
}

// Turns the mount table's octal escapes (\040 for a space) back into
// their characters.
void unescape(char* text) {
    char* to = text;
    for (const char* from = text; *from != '\0'; ++from) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' && from[3] >= '0' &&
            from[3] <= '7') {
            *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 3;
        } else {
            *to++ = *from;
        }
    }
    *to = '\0';
}

// A mount table line long enough for a mount's folder and place at their
// longest, escaped; its own options, which may be longer still, are not
// needed.
constexpr std::size_t kMountLine = 3 * PATH_MAX;

// The line of the mount with the ID (byId) or the numbers, split into
// mount over line.  False when there is none or the table cannot be read.
bool findMount(const StorageSources& sources, bool byId, std::uint64_t wanted, char* line, MountLine& mount,
               Storage& storage) {
    TextFile text;
    if (openText(text, sources, nullptr) != Text::Read) {
        storage.complete = false;
        return false;
    }
    bool found = false, cut = false;
    while (!found && nextLine(text, line, kMountLine, cut)) {
        // Of a line too long to hold, the last word held is cut short.
        char* last = cut ? std::strrchr(line, ' ') : nullptr;
        if (last != nullptr) *last = '\0';
        found = splitMountLine(line, mount) && (byId ? mount.id : mount.device) == wanted;
    }
    if (text.failed) storage.complete = false;
    closeText(text);
    return found;
}

// Lists a btrfs file system's devices, from its id.
void addBtrfs(const StorageSources& sources, Storage& storage, const unsigned char* id, bool throughFile) {
    addFolder(sources, storage, throughFile, true,
              "fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x/devices", id[0], id[1],
              id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}

// Lists the devices under the file system of a mount, and what they are
// made of.
void addMount(const StorageSources& sources, Storage& storage, const MountKey& key, bool throughFile) {
    const int from = storage.deviceCount;
    // A file system whose files carry its block device's numbers (ext4, XFS
    // or FAT on a disk, a partition, a loop or device-mapper device) rests
    // on that device, and the mount table, slow to read (the kernel writes
    // every mount's line afresh), could only name it again.  Other numbers
    // are anonymous (btrfs, tmpfs, overlay, FUSE and network file systems):
    // their mount's source is looked up.
    if (!key.btrfs && majorOf(key.device) != 0 && isBlockDevice(sources, key.device, storage)) {
        addDevice(sources, storage, key.device, throughFile);
        addMembers(sources, storage, from);
        return;
    }
    if (key.inMemory) return;
    char line[kMountLine];
    MountLine mount;
    if ((key.mountKnown && findMount(sources, true, key.mountId, line, mount, storage)) ||
        findMount(sources, false, key.device, line, mount, storage)) {
        if (isBlockDevice(sources, mount.device, storage)) addDevice(sources, storage, mount.device, throughFile);
        if (mount.type == nullptr || mount.source == nullptr) {
            storage.complete = false;
        } else {
            // A source that names a device node: the file system's device,
            // or one of them (btrfs names the one it was mounted by).
            unescape(mount.source);
            struct stat node;
            if (mount.source[0] == '/' && stat(mount.source, &node) == 0 && S_ISBLK(node.st_mode))
                addDevice(sources, storage, static_cast<std::uint64_t>(node.st_rdev), throughFile);
            if (std::strcmp(mount.type, "btrfs") == 0 && !key.btrfs) storage.complete = false;
        }
    } else {
        // Not in this process's view of the mounts: the file's own numbers
        // at least, when they are a block device's.
        storage.complete = false;
        if (isBlockDevice(sources, key.device, storage)) addDevice(sources, storage, key.device, throughFile);
    }
    if (key.btrfs) addBtrfs(sources, storage, key.fsid, throughFile);
    addMembers(sources, storage, from);
}

// What the file system under a descriptor is: one in memory (nothing
// under it to look up), or btrfs, with its id.  Asked of regular files and
// folders only: a device node's ioctl goes to its driver.
void btrfsId(int descriptor, mode_t mode, MountKey& key) {
#if defined(RAW2BMP_BTRFS)
    struct statfs system;
    btrfs_ioctl_fs_info_args info{};
    const bool known = (S_ISREG(mode) || S_ISDIR(mode)) && fstatfs(descriptor, &system) == 0;
    const auto type = known ? static_cast<std::uint32_t>(system.f_type) : 0u;
    key.inMemory = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
    if (type == BTRFS_SUPER_MAGIC && ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) == 0) {
        key.btrfs = true;
        static_assert(sizeof info.fsid == sizeof key.fsid);
        std::memcpy(key.fsid, info.fsid, sizeof key.fsid);
    }
#else
    (void)descriptor;
    (void)mode;
    (void)key;
#endif
}

bool endsWith(const char* text, const char* end) {
    const std::size_t length = std::strlen(text), endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}

// Room for a backing file's path and the kernel's " (deleted)".
constexpr std::size_t kBackingText = PATH_MAX + 16;

// A path's status and mount, as storageUnder finds a descriptor's.
bool lookUp(const char* path, struct statx& file, MountKey& key) {
    if (statx(AT_FDCWD, path, 0, STATX_MNT_ID | STATX_BASIC_STATS, &file) == 0) {
        key.mountKnown = (file.stx_mask & STATX_MNT_ID) != 0;
        key.mountId = file.stx_mnt_id;
        key.device = static_cast<std::uint64_t>(makedev(file.stx_dev_major, file.stx_dev_minor));
    } else {
        struct stat status;
        if (stat(path, &status) != 0) return false;  // statx may be missing (before Linux 4.11), or refused
        file.stx_mode = static_cast<std::uint16_t>(status.st_mode);
        file.stx_ino = static_cast<std::uint64_t>(status.st_ino);
        file.stx_rdev_major = major(status.st_rdev);
        file.stx_rdev_minor = minor(status.st_rdev);
        key.device = static_cast<std::uint64_t>(status.st_dev);
    }
#if defined(RAW2BMP_BTRFS)
    struct statfs system;
    if ((S_ISREG(file.stx_mode) || S_ISDIR(file.stx_mode)) && statfs(path, &system) == 0 &&
        static_cast<std::uint32_t>(system.f_type) == BTRFS_SUPER_MAGIC) {
        const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (descriptor >= 0) {
            btrfsId(descriptor, file.stx_mode, key);
            close(descriptor);
        }
    }
#endif
    return true;
}

// Lists the file behind a loop device, and what it rests on (marked
// throughFile); a block device behind one is simply under it.  The path is
// as the loop device was given it, resolved in this process's view of the
// files.
void addBacking(const StorageSources& sources, Storage& storage, const char* path, bool throughFile) {
    struct statx file {};
    MountKey key;
    const bool deleted = endsWith(path, " (deleted)");
    if (!lookUp(path, file, key)) {
        storage.complete = false;
        // A file with no name any more: nothing can name it again, but its
        // blocks are still on the file system of the folder it was in.
        char folder[kBackingText];
        std::strcpy(folder, path);
        char* slash = std::strrchr(folder, '/');
        if (!deleted || slash == nullptr) return;
        slash[slash == folder ? 1 : 0] = '\0';
        struct statx status {};
        MountKey folderKey;
        if (lookUp(folder, status, folderKey) && S_ISDIR(status.stx_mode)) addMount(sources, storage, folderKey, true);
        return;
    }
    // A name the kernel shows for a deleted file may be a file's own name,
    // or another file's where the deleted one was: followed, but unsure.
    if (deleted) storage.complete = false;
    FileIdentity identity;
    identity.volume = key.device;
    identity.id[0] = file.stx_ino;
    for (int i = 0; i < storage.backingCount; ++i)
        if (storage.backingFiles[i] == identity) return;  // followed already (two loop devices over one file)
    if (storage.backingCount == kMaxStorage) {
        storage.complete = false;
        return;
    }
    storage.backingFiles[storage.backingCount++] = identity;
    if (S_ISBLK(file.stx_mode)) {
        const int from = storage.deviceCount;
        addDevice(sources, storage, static_cast<std::uint64_t>(makedev(file.stx_rdev_major, file.stx_rdev_minor)),
                  throughFile);
        addMembers(sources, storage, from);
    } else {
        addMount(sources, storage, key, true);
    }
}

// Follows every loop device listed, the list growing as it goes: the file
// behind one may rest on another loop device, to any depth.  A loop device
// partitioned (loop0p1) holds its file in its whole disk's folder.
void addLoops(const StorageSources& sources, Storage& storage) {
    for (int i = 0; i < storage.deviceCount; ++i) {
        const BlockDevice device = storage.devices[i];
        const int count = device.wholeDisk == device.device ? 1 : 2;
        for (int which = 0; which < count; ++which) {
            const std::uint64_t loop = which == 0 ? device.device : device.wholeDisk;
            char path[kBackingText];
            const Text got =
                readSys(sources, path, sizeof path, "dev/block/%u:%u/loop/backing_file", majorOf(loop), minorOf(loop));
            if (got == Text::Read)
                addBacking(sources, storage, path, device.throughFile);
            else if (got == Text::Failed)
                storage.complete = false;
        }
    }
}

}  // namespace

void storageOfMount(const StorageSources& sources, const MountKey& key, Storage& storage) {
    storage = Storage{};
    addMount(sources, storage, key, false);
    addLoops(sources, storage);
}

void storageOfDevice(const StorageSources& sources, std::uint64_t device, Storage& storage) {
    storage = Storage{};
    addDevice(sources, storage, device, false);
    addMembers(sources, storage, 0);
    addLoops(sources, storage);
}

void storageUnder(const StorageSources& sources, int descriptor, const struct stat& status, Storage& storage) {
    if (S_ISBLK(status.st_mode)) {
        storageOfDevice(sources, static_cast<std::uint64_t>(status.st_rdev), storage);
        return;
    }
    MountKey key;
    key.device = static_cast<std::uint64_t>(status.st_dev);
    struct statx file {};
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 && (file.stx_mask & STATX_MNT_ID) != 0) {
        key.mountKnown = true;
        key.mountId = file.stx_mnt_id;
    }
    btrfsId(descriptor, status.st_mode, key);
    storageOfMount(sources, key, storage);
}

bool backsLoopDevice(const StorageSources& sources, const struct stat& status) {
    // Only an attached loop device has loop/ in its folder.  A path ending
    // in " (deleted)" names no file, or one of that very name: the
    // identity tells.
    char path[PATH_MAX];
    if (!formatPath(path, "%s/block", sources.sys)) return false;
    DIR* folder = opendir(path);
    if (folder == nullptr) return false;
    bool backs = false;
    while (!backs) {
        const dirent* entry = readdir(folder);
        if (entry == nullptr) break;
        char backing[kBackingText];
        struct stat file;
        backs = std::strncmp(entry->d_name, "loop", 4) == 0 &&
                readSys(sources, backing, sizeof backing, "block/%s/loop/backing_file", entry->d_name) == Text::Read &&
                stat(backing, &file) == 0 && file.st_dev == status.st_dev && file.st_ino == status.st_ino;
    }
    closedir(folder);
    return backs;
}
