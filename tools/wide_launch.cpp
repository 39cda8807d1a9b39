// wide_launch: runs a Windows program with a UTF-16 command line in which
// "\uXXXX" inside an argument stands for that one UTF-16 code unit.  Tests
// use it to pass names that no UTF-8 command line can carry, such as a lone
// surrogate, which Windows file names may hold.
//
//   wide_launch PROGRAM [ARGUMENT...]
//
// The program shares the launcher's standard handles; the launcher exits
// with the program's exit status, or 255 when it cannot start it.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring unescape(const wchar_t* text) {
    std::wstring out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        if (p[0] == L'\\' && p[1] == L'u' && std::wcslen(p) >= 6) {
            const std::wstring digits(p + 2, 4);
            wchar_t* end = nullptr;
            const unsigned long unit = std::wcstoul(digits.c_str(), &end, 16);
            if (end == digits.c_str() + 4) {
                out += static_cast<wchar_t>(unit);
                p += 5;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

// Quoted so that the C runtime's parser gives the argument back unchanged:
// backslashes are doubled only where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 2) return 255;
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += L' ';
        appendQuoted(line, unescape(argv[i]));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 255;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 255;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(status);
}
