// How many processors this process may run on, on Linux: its affinity,
// and the CPU quota of its cgroup and of every cgroup above it.
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "programs/raw2bmp-card/card.h"

namespace fs = std::filesystem;

namespace card {

namespace {

// How many CPUs a cgroup v2 quota (cpu.max: "QUOTA PERIOD", or "max")
// gives this process, the tightest along its cgroup's ancestors; 0 for no
// quota.
unsigned cgroupQuota() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    unsigned tightest = 0;
    for (fs::path at = fs::path("/sys/fs/cgroup") / fs::path(path).relative_path();;) {
        std::ifstream max(at / "cpu.max");
        std::string quota;
        long long period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            const long long cpus = (std::atoll(quota.c_str()) + period - 1) / period;
            if (cpus > 0 && (tightest == 0 || static_cast<unsigned long long>(cpus) < tightest))
                tightest = static_cast<unsigned>(std::min<long long>(cpus, 9999));
        }
        if (at == "/sys/fs/cgroup" || !at.has_parent_path()) break;
        at = at.parent_path();
    }
    return tightest;
}

}  // namespace

unsigned processorsAvailable() {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        count = static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned quota = cgroupQuota();
    if (quota > 0) count = std::min(count, quota);
    return count;
}

}  // namespace card
