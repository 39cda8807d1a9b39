#include "driver/driver.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

namespace {

// UTF-16 to UTF-8.  A lone surrogate, which no UTF-8 text can hold, is
// written as the three bytes its code point would take (as WTF-8 does):
// such a name is then not valid UTF-8, so it opens and creates nothing,
// instead of becoming another name with U+FFFD in its place.
std::string utf8Of(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        unsigned code = static_cast<unsigned>(*p);
        if (code >= 0xD800 && code < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(*++p) - 0xDC00);
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Windows passes the command line as UTF-16; the driver takes UTF-8, so
// that every name the console can type reaches the file system intact.
// While the program runs, a console shows its UTF-8 messages as such.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> utf8(static_cast<std::size_t>(argc));
    std::vector<char*> args(static_cast<std::size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        utf8[i] = utf8Of(argv[i]);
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
#include <csignal>

// A file size limit (SIGXFSZ) and an output pipe whose reader has gone
// (SIGPIPE) would end the program at once, without a message and with a
// status that is not 1.  Ignored, they make the write fail instead, which
// the converter reports as a write error.
int main(int argc, char* argv[]) {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return runDriver(argc, argv);
}
#endif
