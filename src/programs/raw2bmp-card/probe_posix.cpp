// The probe's calls to a POSIX system: the process's id, and a new empty
// file that only its owner may read or write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "programs/raw2bmp-card/common.h"

namespace card {

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

NewEmptyFile makeEmptyFile(const std::filesystem::path& name) {
    const int file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0) {
        close(file);
        return NewEmptyFile::Made;
    }
    return errno == EEXIST ? NewEmptyFile::NameTaken : NewEmptyFile::Failed;
}

}  // namespace card
