// raw2bmp-card's entry point: the command line as UTF-8, then card::run.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "card/card.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Gives the process its exit status: 0 after help or version, 2 for a bad command line, otherwise
// whatever card::run returns. Usage goes to stdout when asked for, but to stderr after an error.
int start(const std::vector<std::string>& arguments) {
    card::Options options;
    std::string error;
    switch (card::parseArguments(arguments, options, error)) {
        case card::Parsed::Help:
            card::printUsage(stdout);
            return 0;
        case card::Parsed::Version:
            std::printf("raw2bmp-card %s\n", raw2bmp_version());
            return 0;
        case card::Parsed::Bad:
            std::fprintf(stderr, "raw2bmp-card: %s\n", error.c_str());
            card::printUsage(stderr);
            return 2;
        case card::Parsed::Run:
            break;
    }
    return card::run(options);
}

}  // namespace

#if defined(_WIN32)
// Windows passes the command line as UTF-16; the program works in UTF-8,
// which the console shows as such while it runs.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
        if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), bytes, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(text);
    }
    const UINT codePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    const int status = start(arguments);
    std::fflush(stdout);
    card::waitIfOwnConsole();
    SetConsoleOutputCP(codePage);
    return status;
}
#else
// A file size limit (SIGXFSZ) or a closed output pipe (SIGPIPE) would end
// the program without its summary; ignored, the write fails and is told.
int main(int argc, char* argv[]) {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return start(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
