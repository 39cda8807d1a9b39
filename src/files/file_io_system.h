// What the POSIX file layer (file_io_posix.cpp) asks of the system beyond
// POSIX.1-2008: on Linux file_io_linux.cpp answers, elsewhere
// file_io_posix_only.cpp, which has none of it.  Internal to the layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "files/output_rules.h"

namespace file_io_system {

// A new file without a name in folder, with the permission bits mode: it
// leaves nothing behind if the program is killed.  -1 where the system or
// the file system cannot make one.
int openUnnamedFile(const char* folder, mode_t mode);

// Gives the unnamed file open as descriptor the name name; never replaces
// a file that holds it (errno EEXIST then).  False, with errno set, when
// it cannot.
bool linkUnnamedFile(int descriptor, const char* name);

// Renames from to to unless to holds a file: 0, or -1 with errno (EEXIST
// when it does; EINVAL, ENOSYS, ENOTSUP or EOPNOTSUPP where the system or
// file system has no such rename).
int renameWithoutReplacing(const char* from, const char* to);

// Gives the file open as to the extended attributes (ACLs among them) of
// the file open as from, then checks that it has them all: true when
// nothing is lost.
bool giveExtendedAttributes(int to, int from);

// For a loop device node (status: its fstat), adds the file behind it to
// storage.backingFiles, as the device itself says even where sysfs is not
// mounted.
void addLoopBacking(int descriptor, const struct stat& status, Storage& storage);

}  // namespace file_io_system
