// The POSIX file layer's system part (file_io_system.h) where the system
// has nothing beyond POSIX.1-2008: every new file is named, renames may
// replace (placeNewFile links instead), and files carry no extended
// attributes or loop devices the layer knows of.
#include <cerrno>

#include "files/file_io_system.h"

namespace file_io_system {

int openUnnamedFile(const char*, mode_t) { return -1; }

bool linkUnnamedFile(int, const char*) {
    errno = ENOTSUP;
    return false;
}

int renameWithoutReplacing(const char*, const char*) {
    errno = ENOSYS;
    return -1;
}

bool giveExtendedAttributes(int, int) { return true; }

void addLoopBacking(int, const struct stat&, Storage&) {}

}  // namespace file_io_system
