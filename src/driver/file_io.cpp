#include "driver/file_io.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>

namespace {

std::wstring wide(const char* utf8) {
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (count <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<std::size_t>(count));
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buffer.data(), count);
    return std::wstring(buffer.data());
}

}  // namespace

std::FILE* openFile(const char* name, const char* mode) {
    const std::wstring wideName = wide(name);
    if (wideName.empty()) return nullptr;  // empty, or not valid UTF-8
    return _wfopen(wideName.c_str(), wide(mode).c_str());
}

#else

std::FILE* openFile(const char* name, const char* mode) { return std::fopen(name, mode); }

#endif
