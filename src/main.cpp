#include "driver/driver.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

// Windows passes the command line as UTF-16; the driver takes UTF-8, so
// that every name the console can type reaches the file system intact.
// While the program runs, a console shows its UTF-8 messages as such.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> utf8(static_cast<std::size_t>(argc));
    std::vector<char*> args(static_cast<std::size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        utf8[i].assign(bytes > 0 ? static_cast<std::size_t>(bytes - 1) : 0, '\0');
        if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8[i].data(), bytes, nullptr, nullptr);
        args[i] = utf8[i].data();
    }
    DWORD consoleMode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &consoleMode) != 0;
    const UINT codePage = GetConsoleOutputCP();
    if (console) SetConsoleOutputCP(CP_UTF8);
    const int status = runDriver(argc, args.data());
    if (console) {
        std::fflush(stdout);
        SetConsoleOutputCP(codePage);
    }
    return status;
}
#else
int main(int argc, char* argv[]) { return runDriver(argc, argv); }
#endif
