// Stopping a run on POSIX systems: SIGINT, SIGTERM, SIGHUP and SIGQUIT
// taken by a thread of their own while the conversions run.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "programs/raw2bmp-card/card.h"

namespace card {

namespace {

// Takes the watched signals for the run (every other thread blocks them).
// One that comes after the run is over ends the program at once, as it
// would have without the watch.
void takeSignals(StopWatch* watch) {
    for (;;) {
        int number = 0;
        if (sigwait(&watch->watched, &number) != 0) continue;
        {
            std::lock_guard<std::mutex> hold(watch->mutex);
            if (!watch->finished) {
                if (watch->stoppedBy == 0) watch->stoppedBy = number;
                watch->stop.store(true);
                watch->changed.notify_all();
                continue;
            }
        }
        endBySignal(number);
    }
}

}  // namespace

void startStopWatch(StopWatch& watch) {
    // Blocked before any conversion thread starts, so in every one of them;
    // a signal the caller ignores (nohup) stays ignored and is not taken.
    sigemptyset(&watch.watched);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) sigaddset(&watch.watched, number);
    }
    pthread_sigmask(SIG_BLOCK, &watch.watched, nullptr);
    // It stays in sigwait until the program ends.
    std::thread(takeSignals, &watch).detach();
}

void endBySignal(int number) {
    std::fflush(stdout);
    std::fflush(stderr);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);  // pending while blocked: taken once it is let through
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);  // not reached: the signal ends the program
}

}  // namespace card
