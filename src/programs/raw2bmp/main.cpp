#include "files/program_entry.h"
#include "programs/raw2bmp/driver.h"

#if defined(_WIN32)
// Windows passes the command line as UTF-16; the driver takes UTF-8, so
// that every name the console can type reaches the file system intact.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> utf8 = utf8Arguments(argc, argv);
    std::vector<char*> args(static_cast<std::size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) args[i] = utf8[i].data();
    const ConsoleOutput console = startUtf8Console();
    const int status = runDriver(argc, args.data());
    endUtf8Console(console);
    return status;
}
#else
int main(int argc, char* argv[]) {
    ignoreWriteSignals();
    return runDriver(argc, argv);
}
#endif
