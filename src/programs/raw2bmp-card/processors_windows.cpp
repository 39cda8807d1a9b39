// How many processors this process may run on, on Windows: its affinity
// mask.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "programs/raw2bmp-card/card.h"

namespace card {

unsigned processorsAvailable() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace card
