// The storage under a file, as the kernel describes it (Linux): the mount
// table and sysfs.  Elsewhere these find nothing.
//
// Everything is read through StorageSources, whose paths a test points at a
// fixture folder that imitates /sys and /proc/self/mountinfo.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "files/output_rules.h"

struct StorageSources {
    const char* sys;        // the root of sysfs, "/sys"
    const char* mountInfo;  // the mount table, "/proc/self/mountinfo"
};
inline constexpr StorageSources kSystemStorage = {"/sys", "/proc/self/mountinfo"};

// Fills storage for the open file descriptor (its fstat status): for a
// block device node, the device and everything under it; for any other
// file, the devices under its file system, found from its mount (not from
// st_dev alone, which btrfs and other file systems give an anonymous
// number), and under each device its device-mapper and RAID members, to any
// depth; for each loop device among them, the file behind it and, marked
// throughFile, what that file rests on, to any depth.
void storageUnder(const StorageSources& sources, int descriptor, const struct stat& status, Storage& storage);

// Whether the file (its status) is the file behind an attached loop device.
bool backsLoopDevice(const StorageSources& sources, const struct stat& status);

// The parts of storageUnder below the system calls on the file itself,
// which no fixture can imitate: they read through the sources alone, but
// for the file behind a loop device, which is looked up where its path
// says (stat, statx, and the btrfs ioctl on it), as storageUnder does.

// What storageUnder learns from the file's descriptor.
struct MountKey {
    bool mountKnown = false;    // mountId is the file's mount (statx gave STATX_MNT_ID)
    std::uint64_t mountId = 0;  // its line's first field in the mount table
    // The file's st_dev: its mount is the line with these numbers when the
    // ID is unknown or has no line (a mount outside this process's view).
    std::uint64_t device = 0;
    bool inMemory = false;        // tmpfs or ramfs: no device under it
    bool btrfs = false;           // fsid is the btrfs file system's id (BTRFS_IOC_FS_INFO)
    unsigned char fsid[16] = {};  // as the kernel names its folder in fs/btrfs, in that order
};

// Fills storage as storageUnder does for a file on the mount key names.
void storageOfMount(const StorageSources& sources, const MountKey& key, Storage& storage);

// Fills storage as storageUnder does for a node of the block device.
void storageOfDevice(const StorageSources& sources, std::uint64_t device, Storage& storage);
