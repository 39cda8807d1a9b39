// raw2bmp-card's entry point: the command line as UTF-8, then card::run.
#include <cstdio>
#include <string>
#include <vector>

#include "files/program_entry.h"
#include "programs/raw2bmp-card/card.h"

namespace {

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
// Windows passes the command line as UTF-16; the program works in UTF-8
// (a name UTF-8 cannot hold opens nothing).
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> arguments = utf8Arguments(argc, argv);
    arguments.erase(arguments.begin());
    for (const std::string& argument : arguments) {
        if (!validUtf8(argument)) {
            std::fprintf(stderr, "raw2bmp-card: a name holds a character Windows cannot give as text\n");
            return 2;
        }
    }
    const ConsoleOutput console = startUtf8Console();
    // Started from Explorer (a double click): plain words, not the usage.
    const bool own = card::ownConsole();
    int status = 2;
    if (own && arguments.empty())
        card::printDropHelp(stdout);
    else
        status = start(arguments);
    if (own) card::printWhatToDo(stdout, arguments.empty() ? 0 : status);
    std::fflush(stdout);
    card::waitIfOwnConsole();
    endUtf8Console(console);
    return status;
}
#else
int main(int argc, char* argv[]) {
    ignoreWriteSignals();
    return start(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
