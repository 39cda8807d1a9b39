// The progress line a run shows on a terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "programs/raw2bmp-card/card.h"

namespace card {

namespace {

std::string clockText(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

// "N of M files, R MB/s, M:SS left".  The rate and the time left come from
// the RAW bytes read so far against all there are to read, counted as the
// conversions read them; the time left only once there is enough to go by
// (3 seconds and 5 % of the bytes): at the start a rate says nothing.
void showProgress(std::FILE* to, const Progress& progress, std::size_t total, std::int64_t totalBytes,
                  std::chrono::steady_clock::time_point started) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::int64_t bytes = progress.bytes.load();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    std::string line = std::to_string(progress.done.load()).append(" of ").append(std::to_string(total));
    char text[64];
    std::snprintf(text, sizeof text, " files, %.1f MB/s", rate / 1e6);
    line.append(text);
    if (rate > 0 && seconds >= 3 && bytes * 20 >= totalBytes && bytes < totalBytes)
        line.append(", ").append(clockText(static_cast<double>(totalBytes - bytes) / rate)).append(" left");
    line.resize(std::max<std::size_t>(line.size(), 60), ' ');
    std::fprintf(to, "\r%s", line.c_str());
    std::fflush(to);
}

}  // namespace card
