/*
 * Converts UTF-16 arguments to UTF-8, checks UTF-8 text, and switches a console to UTF-8 and back.
 * The conversion rejects nothing: a lone surrogate passes through as three bytes, which the check
 * then refuses. The state returned at the start must be handed to the end call, which restores the
 * code page from it.
 */
#include "files/program_entry.h"

#include <windows.h>

#include <cstdio>

std::string utf8OfWide(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        unsigned code = static_cast<unsigned>(*p);
        // Reading p[1] stays within the text, since at worst it is the terminating zero. D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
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

std::vector<std::string> utf8Arguments(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8OfWide(argv[i]));
    return arguments;
}

bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int more = lead < 0x80                   ? 0
                         : lead >= 0xC2 && lead < 0xE0 ? 1
                         : lead >= 0xE0 && lead < 0xF0 ? 2
                         : lead >= 0xF0 && lead < 0xF5 ? 3
                                                       : -1;
        // The lead and its continuation bytes must all fit: E2 82 at the end leaves 2 bytes where
        // 3 are needed.
        if (more < 0 || text.size() - i <= static_cast<std::size_t>(more)) return false;
        unsigned code = more == 0 ? lead : lead & (0x3Fu >> more);
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Smallest code for each length: E0 80 80 decodes to 0, below 0x800, so it is refused as
        // overlong.
        const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

ConsoleOutput startUtf8Console() {
    ConsoleOutput state;
    DWORD mode = 0;
    // The call fails when output goes to a file or pipe, and the code page is then left alone.
    state.console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    state.codePage = GetConsoleOutputCP();
    if (state.console) SetConsoleOutputCP(CP_UTF8);
    return state;
}

void endUtf8Console(const ConsoleOutput& console) {
    if (!console.console) return;
    // Text still buffered must reach the console before the old code page returns, or it would be
    // shown garbled.
    std::fflush(stdout);
    SetConsoleOutputCP(console.codePage);
}
