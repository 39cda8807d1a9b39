// The storage under a file where the system does not describe it as
// Linux does (storage.h): nothing is found.
#include "files/storage.h"

void storageOfMount(const StorageSources&, const MountKey&, Storage& storage) { storage = Storage{}; }
void storageOfDevice(const StorageSources&, std::uint64_t, Storage& storage) { storage = Storage{}; }
void storageUnder(const StorageSources&, int, const struct stat&, Storage& storage) { storage = Storage{}; }
bool backsLoopDevice(const StorageSources&, const struct stat&) { return false; }
