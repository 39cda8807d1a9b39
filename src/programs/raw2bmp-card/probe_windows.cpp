// The probe's calls to Windows: the process's id, and a new empty file
// marked hidden and temporary (Explorer does not show it by default, and
// the system need not write it out).
#include <windows.h>

#include "programs/raw2bmp-card/common.h"

namespace card {

unsigned long processId() { return GetCurrentProcessId(); }

NewEmptyFile makeEmptyFile(const std::filesystem::path& name) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return NewEmptyFile::Made;
    }
    return GetLastError() == ERROR_FILE_EXISTS ? NewEmptyFile::NameTaken : NewEmptyFile::Failed;
}

}  // namespace card
