// What Linux adds to the POSIX file layer (file_io_system.h): unnamed new
// files (O_TMPFILE) linked by their descriptor, renames that never
// replace, extended attributes and loop devices.
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/file_io_system.h"

namespace file_io_system {

int openUnnamedFile(const char* folder, mode_t mode) {
#if defined(O_TMPFILE)
    return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
    (void)folder;
    (void)mode;
    return -1;
#endif
}

bool linkUnnamedFile(int descriptor, const char* name) {
    char descriptorPath[64];
    std::snprintf(descriptorPath, sizeof descriptorPath, "/proc/self/fd/%d", descriptor);
    if (linkat(AT_FDCWD, descriptorPath, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
    // No /proc: only a privileged program may link by descriptor.
    return errno == ENOENT && linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
}

int renameWithoutReplacing(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

bool giveExtendedAttributes(int to, int from) {
    char names[4096];
    const ssize_t length = flistxattr(from, names, sizeof names);
    if (length < 0) return errno == ENOTSUP;  // none to keep; ERANGE: more than fit, kept in place
    char value[4096], given[4096];
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        const ssize_t size = fgetxattr(from, name, value, sizeof value);
        if (size < 0) return false;
        fsetxattr(to, name, value, static_cast<std::size_t>(size), 0);
        if (fgetxattr(to, name, given, sizeof given) != size ||
            std::memcmp(given, value, static_cast<std::size_t>(size)) != 0)
            return false;
    }
    return true;
}

void addLoopBacking(int descriptor, const struct stat& status, Storage& storage) {
    loop_info64 loop{};
    if (S_ISBLK(status.st_mode) && ioctl(descriptor, LOOP_GET_STATUS64, &loop) == 0 &&
        storage.backingCount < kMaxStorage) {
        FileIdentity& file = storage.backingFiles[storage.backingCount++];
        file.volume = loop.lo_device;
        file.id[0] = loop.lo_inode;
    }
}

}  // namespace file_io_system
