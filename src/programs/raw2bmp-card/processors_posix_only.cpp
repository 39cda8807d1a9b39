// How many processors this process may run on, on a POSIX system other
// than Linux: as many as the standard library counts (POSIX has no call
// that tells a process's affinity or quota).
#include <algorithm>
#include <thread>

#include "programs/raw2bmp-card/card.h"

namespace card {

unsigned processorsAvailable() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace card
