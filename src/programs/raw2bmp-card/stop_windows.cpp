// Stopping a run on Windows: Ctrl-C, Ctrl-Break and a closed console
// window, told by the console while the conversions run.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "programs/raw2bmp-card/card.h"

namespace card {

namespace {

// Windows tells a console program of Ctrl-C, Ctrl-Break and a closed
// window on a thread of its own, through a handler that has no context:
// the run's watch is reached through this pointer while it runs.
std::atomic<StopWatch*> consoleWatch{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    StopWatch* watch = consoleWatch.load();
    if (watch == nullptr) return FALSE;
    {
        std::lock_guard<std::mutex> hold(watch->mutex);
        if (watch->finished) return FALSE;  // the run is over: end as Windows would
        if (watch->stoppedBy == 0) watch->stoppedBy = static_cast<int>(event) + 1;
        watch->stop.store(true);
    }
    watch->changed.notify_all();
    // The program ends once the conversions have stopped (a closed window
    // allows some seconds); until then this thread waits.
    for (;;) Sleep(INFINITE);
}

}  // namespace

void startStopWatch(StopWatch& watch) {
    consoleWatch.store(&watch);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void endBySignal(int number) {
    std::fflush(stdout);
    std::fflush(stderr);
    (void)number;
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace card
