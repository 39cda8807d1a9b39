// A run's conversions on all cores: the worker threads, each with a work
// area of its own, taking the card's files in order, and the progress line
// while they run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "programs/raw2bmp-card/card.h"
#include "programs/raw2bmp-card/common.h"

namespace card {

// Worker threads claim file indexes from one shared counter and each writes only the result slot
// of its index, so the results need no lock and keep the walk's order. The calling thread
// meanwhile sleeps on the watch's condition variable and redraws progress until the last worker
// has left. A set stop flag or a full disk keeps workers from claiming more files; slots nobody
// claimed keep their default Result.
Conversions convertAll(const Walk& walk, const std::vector<char>& fits, const pictures::Settings& settings,
                       unsigned jobs, StopWatch& watch) {
    const std::size_t total = walk.raws.size();
    Conversions done;
    done.results.resize(total);
    std::vector<Result>& results = done.results;
    std::int64_t totalBytes = 0;
    for (const Entry& entry : walk.raws) totalBytes += std::max<std::int64_t>(entry.size, 0);
    if (jobs == 0) jobs = processorsAvailable();
    // At most one thread per file, but at least one: 8 jobs for 3 files give 3, and for no files
    // 1, which leaves at once.
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(total, 1)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> full{false};
    std::atomic<bool> noRoom{false};
    unsigned running = jobs;  // under watch.mutex
    Progress progress;
    auto worker = [&] {
        std::vector<unsigned char> work(raw2bmp_work_bytes());
        while (!full.load() && !watch.stop.load()) {
            const std::size_t index = next.fetch_add(1);
            if (index >= total) break;
            const Entry& entry = walk.raws[index];
            std::int64_t counted = 0;
            // A size of -1 (not readable) is no wrong size, so such an entry goes on to the checks
            // below.
            if (entry.mode == nullptr && entry.size >= 0) {
                results[index] = Result{Outcome::Failed, wrongSizeReason(entry.size)};
            } else if (fits[index] == 0) {
                results[index] = Result{Outcome::NotStarted, "not converted: no room left for it"};
                // Unlike full, this does not end the loop: later files that fit are still
                // converted.
                noRoom.store(true);
            } else {
                results[index] = convertEntry(entry, settings, work.data(), &watch.stop, &progress.bytes, &counted);
            }
            if (results[index].outcome == Outcome::DiskFull) full.store(true);
            // Adds what counted leaves out, so skipped or failed files still bring the bytes up to
            // totalBytes: size 100 with 40 counted adds 60.
            progress.bytes += std::max<std::int64_t>(entry.size - counted, 0);
            ++progress.done;
        }
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (--running == 0) watch.changed.notify_all();
    };
    std::FILE* progressTo = onTerminal(stderr) ? stderr : onTerminal(stdout) ? stdout : nullptr;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i) threads.emplace_back(worker);
    {
        std::unique_lock<std::mutex> hold(watch.mutex);
        while (running > 0) {
            watch.changed.wait_for(hold, std::chrono::milliseconds(250));
            if (progressTo != nullptr && running > 0 && watch.stoppedBy == 0) {
                // Printing happens unlocked, so a slow terminal holds up neither finishing workers
                // nor the stop handler.
                hold.unlock();
                showProgress(progressTo, progress, total, totalBytes, started);
                hold.lock();
            }
        }
    }
    // The threads use this function's locals by reference, so they must end before it returns.
    for (std::thread& thread : threads) thread.join();
    done.full = full.load() || noRoom.load();
    done.stopped = watch.stop.load();
    if (progressTo != nullptr) {
        if (!done.stopped) showProgress(progressTo, progress, total, totalBytes, started);
        std::fputc('\n', progressTo);
        std::fflush(progressTo);
    }
    return done;
}

}  // namespace card
