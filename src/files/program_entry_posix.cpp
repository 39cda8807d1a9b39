/*
 * Sets both signal dispositions process-wide, so it must run before writing starts.
 */
#include "files/program_entry.h"

#include <csignal>

void ignoreWriteSignals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
