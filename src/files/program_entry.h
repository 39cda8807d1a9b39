// What both programs' entry points do around their work: the command line
// as UTF-8 and a console that shows it (Windows), and the signals that
// would end a program without its message (elsewhere).
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
// UTF-16 to UTF-8.  A lone surrogate, which no UTF-8 text can hold, is
// written as the three bytes its code point would take (as WTF-8 does):
// such a name is then not valid UTF-8, so it opens and creates nothing,
// instead of becoming another name with U+FFFD in its place.
std::string utf8OfWide(const wchar_t* text);
// argv[0] .. argv[argc - 1] so.
std::vector<std::string> utf8Arguments(int argc, wchar_t* argv[]);
// Whether text is UTF-8 that a UTF-16 name can be made of (no encoded
// surrogate, no overlong form).
bool validUtf8(const std::string& text);

// While the program runs, a console shows its UTF-8 messages as such; the
// console's own code page is put back at the end.
struct ConsoleOutput {
    bool console = false;
    unsigned codePage = 0;
};
ConsoleOutput startUtf8Console();
void endUtf8Console(const ConsoleOutput& console);
#else
// A file size limit (SIGXFSZ) and an output pipe whose reader has gone
// (SIGPIPE) would end the program at once, without a message and with a
// status that is not 1.  Ignored, they make the write fail instead, which
// the program reports.
void ignoreWriteSignals();
#endif
