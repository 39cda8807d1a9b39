// The storage under a file: the devices under its file system, what they
// are made of, and the files behind loop devices among them.  Most cases
// run against a fake sysfs and mount table in a temporary folder, built by
// FakeSystem the way the kernel lays them out; the real ones need root.
#include "files/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace {

namespace fs = std::filesystem;

std::uint64_t device(unsigned high, unsigned low) { return makedev(high, low); }

std::string numbers(std::uint64_t number) {
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// A storage's devices as "MAJ:MIN", then " of MAJ:MIN" for a partition's
// whole disk and " (file)" when reached through a file, sorted: duplicates
// show, and a failure reads plainly.
std::vector<std::string> devicesOf(const Storage& storage) {
    std::vector<std::string> listed;
    for (int i = 0; i < storage.deviceCount; ++i) {
        const BlockDevice& d = storage.devices[i];
        listed.push_back(numbers(d.device) + (d.wholeDisk != d.device ? " of " + numbers(d.wholeDisk) : "") +
                         (d.throughFile ? " (file)" : ""));
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

std::string identityText(const FileIdentity& file) {
    return numbers(file.volume) + " inode " + std::to_string(file.id[0]) + (file.id[1] != 0 ? " and more" : "");
}

std::vector<std::string> backingOf(const Storage& storage) {
    std::vector<std::string> listed;
    for (int i = 0; i < storage.backingCount; ++i) listed.push_back(identityText(storage.backingFiles[i]));
    std::sort(listed.begin(), listed.end());
    return listed;
}

std::string identityOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    FileIdentity file;
    file.volume = status.st_dev;
    file.id[0] = status.st_ino;
    return identityText(file);
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// A sysfs and a mount table as the kernel shows them, in a temporary
// folder: a block device's folder under devices/ (a partition's inside its
// disk's) with its "dev" numbers, linked from dev/block/MAJ:MIN,
// class/block/NAME and (whole disks) block/NAME.
struct FakeSystem {
    FakeSystem() {
        for (const char* folder : {"dev/block", "class/block", "block", "devices/virtual/block"})
            fs::create_directories(sys / folder);
        writeFile(table, std::string());
    }
    StorageSources sources() const { return {sysText.c_str(), tableText.c_str()}; }

    void disk(const std::string& name, unsigned high, unsigned low) {
        add(name, sys / "devices/virtual/block" / name, high, low);
        fs::create_directory_symlink(folders[name], sys / "block" / name);
    }
    void partition(const std::string& name, unsigned high, unsigned low, const std::string& of) {
        add(name, folders.at(of) / name, high, low);
        writeFile(folders[name] / "partition", std::string("1\n"));
    }
    // upper is made of lower (device mapper, RAID).
    void member(const std::string& upper, const std::string& lower) {
        fs::create_directories(folders.at(upper) / "slaves");
        fs::create_directory_symlink(folders.at(lower), folders[upper] / "slaves" / lower);
    }
    // An attached loop device, as the kernel names its file.
    void loop(const std::string& name, const std::string& backing) {
        fs::create_directories(folders.at(name) / "loop");
        writeFile(folders[name] / "loop/backing_file", backing + "\n");
    }
    // A btrfs file system's devices, under its id.
    void btrfs(const std::string& id, const std::vector<std::string>& names) {
        const fs::path devices = sys / "fs/btrfs" / id / "devices";
        fs::create_directories(devices);
        for (const std::string& name : names) fs::create_directory_symlink(folders.at(name), devices / name);
    }
    // An attribute whose read() fails: a folder in its place (EISDIR),
    // as a driver's attribute that refuses to be read.
    void unreadable(const std::string& name, const std::string& attribute) {
        fs::remove(folders.at(name) / attribute);
        fs::create_directory(folders[name] / attribute);
    }
    void mount(const std::string& line) {
        lines += line + "\n";
        writeFile(table, lines);
    }
    void unmountAll() {
        lines.clear();
        writeFile(table, lines);
    }
    // A path in the folder that no file has: a mount source the test
    // machine's own /dev cannot answer for.
    std::string absent(const std::string& name) const { return (dir / "absent" / name).string(); }

    TempDir dir;
    fs::path sys = dir / "sys";
    fs::path table = dir / "mountinfo";

  private:
    void add(const std::string& name, const fs::path& folder, unsigned high, unsigned low) {
        const std::string text = std::to_string(high) + ":" + std::to_string(low);
        fs::create_directories(folder);
        writeFile(folder / "dev", text + "\n");
        fs::create_directory_symlink(folder, sys / "dev/block" / text);
        fs::create_directory_symlink(folder, sys / "class/block" / name);
        folders[name] = folder;
    }
    std::map<std::string, fs::path> folders;
    std::string lines;
    std::string sysText = sys.string();
    std::string tableText = table.string();
};

// Disks and partitions with majors of one, two and three digits (SCSI 8
// and 65, SD cards 179, NVMe and extended partitions 259), a device-mapper
// device over a partition, an encrypted device over a RAID array of two
// partitions of different disks, and a partitioned RAID array.
void addDisks(FakeSystem& system) {
    system.disk("sda", 8, 0);
    system.partition("sda1", 8, 1, "sda");
    system.partition("sda2", 8, 2, "sda");
    system.disk("sdb", 8, 16);
    system.disk("sdc", 8, 32);
    system.disk("sdd", 8, 48);
    system.disk("sde", 8, 64);
    system.disk("sdq", 65, 0);
    system.partition("sdq1", 65, 1, "sdq");
    system.disk("mmcblk0", 179, 0);
    system.partition("mmcblk0p1", 179, 1, "mmcblk0");
    system.partition("mmcblk0p9", 259, 9, "mmcblk0");
    system.disk("nvme0n1", 259, 0);
    system.partition("nvme0n1p12", 259, 12, "nvme0n1");
    system.disk("md0", 9, 0);
    system.member("md0", "sda1");
    system.member("md0", "nvme0n1p12");
    system.disk("dm-0", 253, 0);
    system.member("dm-0", "md0");
    system.disk("dm-1", 253, 1);
    system.member("dm-1", "sda2");
    system.disk("md1", 9, 1);
    system.member("md1", "sdb");
    system.member("md1", "sdc");
    system.partition("md1p1", 259, 20, "md1");
}

TEST(Storage, DevicesUnderABlockDevice) {
    FakeSystem system;
    addDisks(system);
    system.disk("sdf", 8, 80);
    system.unreadable("sdf", "dev");
    struct Case {
        const char* what;
        std::uint64_t start;
        std::vector<std::string> expected;
        bool complete;
    };
    const Case cases[] = {
        {"a whole disk", device(8, 0), {"8:0"}, true},
        {"a partition", device(8, 1), {"8:1 of 8:0"}, true},
        {"a partition, two-digit major", device(65, 1), {"65:1 of 65:0"}, true},
        {"an SD card's partition", device(179, 1), {"179:1 of 179:0"}, true},
        {"an SD card's extended partition", device(259, 9), {"259:9 of 179:0"}, true},
        {"an NVMe partition", device(259, 12), {"259:12 of 259:0"}, true},
        {"device mapper over a partition", device(253, 1), {"253:1", "8:2 of 8:0"}, true},
        {"encryption over RAID over partitions",
         device(253, 0),
         {"253:0", "259:12 of 259:0", "8:1 of 8:0", "9:0"},
         true},
        {"a partition of a RAID array", device(259, 20), {"259:20 of 9:1", "8:16", "8:32"}, true},
        // Unknown to sysfs: listed, but nothing more can be known.
        {"a device sysfs does not know", device(8, 240), {"8:240"}, false},
        // Its folder is there, but its numbers cannot be read: an empty
        // read is not an answer.
        {"a device whose numbers cannot be read", device(8, 80), {"8:80"}, false},
    };
    for (const Case& c : cases) {
        Storage storage;
        storageOfDevice(system.sources(), c.start, storage);
        EXPECT_EQ(devicesOf(storage), sorted(c.expected)) << c.what;
        EXPECT_EQ(storage.backingCount, 0) << c.what;
        EXPECT_EQ(storage.complete, c.complete) << c.what;
    }
}

// A file whose numbers are a block device's rests on that device, mount
// table or not.  Otherwise its mount is found by its ID, else by its device
// numbers; its devices are its numbers when sysfs knows them, its source
// when that is a device node, and a btrfs file system's own list.
TEST(Storage, DevicesUnderAMount) {
    FakeSystem system;
    addDisks(system);
    const unsigned char fsid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    system.btrfs("01234567-89ab-cdef-fedc-ba9876543210", {"sdb", "sdc"});
    unsigned char otherFsid[16] = {};
    otherFsid[15] = 0x0e;
    system.btrfs("00000000-0000-0000-0000-00000000000e", {"sdd", "sde"});
    // A device node for a mount source, where this user may make one; the
    // table writes the space in its name as \040.
    const std::string node = (system.dir / "card reader").string();
    const bool haveNode = mknod(node.c_str(), S_IFBLK | 0600, device(8, 48)) == 0 &&
                          mknod((system.dir / "card\\reader").c_str(), S_IFBLK | 0600, device(8, 48)) == 0;
    system.mount("30 1 8:1 / / rw,relatime shared:1 - ext4 " + system.absent("sda1") + " rw");
    system.mount("31 30 8:2 / /home rw,relatime shared:2 master:3 - ext4 " + system.absent("sda2") + " rw");
    system.mount("40 30 0:55 /@home /srv rw,relatime - btrfs " + system.absent("sdb") + " rw,subvol=/@home");
    system.mount("41 30 0:56 / /tmp rw - tmpfs tmpfs rw");
    system.mount("42 30 253:1 / /mnt/my\\040disk rw - ext4 " + system.absent("my\\040disk") + " rw");
    system.mount("43 30 0:57 / /data rw - btrfs " + (system.dir / "card\\040reader").string() + " rw");
    // A backslash in a name is \134; a line cut before its source.
    system.mount("44 30 0:58 / /back rw - ext4 " + (system.dir / "card\\134reader").string() + " rw");
    system.mount("45 30 0:59 / /cut rw - ext4");
    struct Case {
        const char* what;
        MountKey key;
        std::vector<std::string> expected;
        bool complete;
        bool needsNode;
    };
    auto key = [](bool known, std::uint64_t id, std::uint64_t numbers, const unsigned char* id16) {
        MountKey k;
        k.mountKnown = known;
        k.mountId = id;
        k.device = numbers;
        if (id16 != nullptr) {
            k.btrfs = true;
            std::copy(id16, id16 + 16, k.fsid);
        }
        return k;
    };
    const Case cases[] = {
        {"by its ID, its numbers anonymous", key(true, 31, device(0, 90), nullptr), {"8:2 of 8:0"}, true, false},
        {"numbers of a block device need no table", key(true, 98, device(8, 1), nullptr), {"8:1 of 8:0"}, true, false},
        // Neither its ID nor its numbers (sdb, 8:16) are in the table: a
        // mount this process cannot see, yet its device is known.
        {"a block device's numbers, no line at all", key(true, 98, device(8, 16), nullptr), {"8:16"}, true, false},
        {"by its numbers, with no ID", key(false, 31, device(8, 1), nullptr), {"8:1 of 8:0"}, true, false},
        {"by its numbers, its ID not in the table", key(true, 99, device(8, 2), nullptr), {"8:2 of 8:0"}, true, false},
        {"a mount point with an escaped space", key(true, 42, 0, nullptr), {"253:1", "8:2 of 8:0"}, true, false},
        {"tmpfs: nothing under it", key(true, 41, device(0, 56), nullptr), {}, true, false},
        {"not in the table", key(true, 98, device(0, 99), nullptr), {}, false, false},
        // A subvolume's file has numbers of its own (0:77): the devices
        // come from the file system's id alone.
        {"btrfs, anonymous numbers", key(true, 40, device(0, 77), fsid), {"8:16", "8:32"}, true, false},
        {"btrfs without its id", key(true, 40, device(0, 77), nullptr), {}, false, false},
        {"btrfs found by its id alone", key(true, 97, device(0, 77), fsid), {"8:16", "8:32"}, false, false},
        {"btrfs, its source a device", key(true, 43, device(0, 57), otherFsid), {"8:48", "8:64"}, true, true},
        {"btrfs, its source a device, no id", key(true, 43, device(0, 57), nullptr), {"8:48"}, false, true},
        {"its source a device with a backslash", key(true, 44, device(0, 58), nullptr), {"8:48"}, true, true},
        {"a line without its source", key(true, 45, device(0, 59), nullptr), {}, false, false},
    };
    for (const Case& c : cases) {
        if (c.needsNode && !haveNode) {
            std::cout << "skipped \"" << c.what << "\": cannot make a device node\n";
            continue;
        }
        Storage storage;
        storageOfMount(system.sources(), c.key, storage);
        EXPECT_EQ(devicesOf(storage), sorted(c.expected)) << c.what;
        EXPECT_EQ(storage.complete, c.complete) << c.what;
    }
}

// A file system on a loop device, whose file lives on a file system on
// another loop device, whose own file lives there too (a cycle no kernel
// would allow, and the walk must still end).  The files must be real for
// stat: they lie in the fixture's folder, on the test machine's file
// system, which the fake table mounts from a fake loop device with the
// numbers of that file system.  That line is found by the files' mount ID
// or, when it has another, by those numbers.
TEST(Storage, FilesBehindLoopDevices) {
    FakeSystem system;
    const fs::path inner = system.dir / "inner.img", outer = system.dir / "outer.img";
    writeFile(inner, std::string("inner"));
    writeFile(outer, std::string("outer"));
    struct statx real {};
    ASSERT_EQ(statx(AT_FDCWD, inner.c_str(), 0, STATX_MNT_ID | STATX_BASIC_STATS, &real), 0);
    const std::uint64_t host = device(real.stx_dev_major, real.stx_dev_minor);
    if (major(host) == 7 || major(host) == 259) GTEST_SKIP() << "the test folder is on a loop device itself";
    // On btrfs the real file system's id is asked too, and the fake sysfs
    // cannot answer for it.
    struct statfs here {};
    ASSERT_EQ(statfs(inner.c_str(), &here), 0);
    const bool realBtrfs = static_cast<std::uint32_t>(here.f_type) == 0x9123683EU;
    const std::uint64_t base = real.stx_mnt_id + 1;  // fake IDs apart from the real one

    system.disk("loop1", 7, 1);
    system.loop("loop1", inner.string());
    system.partition("loop1p1", 259, 5, "loop1");
    system.disk("hostloop", major(host), minor(host));
    system.loop("hostloop", outer.string());
    system.disk("loop2", 7, 2);
    system.loop("loop2", (system.dir / "gone.img").string() + " (deleted)");
    system.disk("loop3", 7, 3);
    system.loop("loop3", (system.dir / "missing.img").string());
    system.disk("loop4", 7, 4);
    system.loop("loop4", (system.dir / "node").string());
    system.disk("loop5", 7, 5);  // a second loop device over the same file
    system.loop("loop5", inner.string());
    system.disk("dm-9", 253, 9);
    system.member("dm-9", "loop1");
    system.member("dm-9", "loop5");
    // A file whose own name ends as the kernel marks a deleted one.
    const fs::path odd = system.dir / "odd (deleted)";
    writeFile(odd, std::string("odd"));
    system.disk("loop6", 7, 6);
    system.loop("loop6", odd.string());
    // A name with a line end in it, which backing_file shows over two lines.
    const fs::path newline = system.dir / "new\nline.img";
    writeFile(newline, std::string("newline"));
    system.disk("loop7", 7, 7);
    system.loop("loop7", newline.string());
    // A path as long as stat takes (PATH_MAX less its NUL): folders of 255
    // bytes, the longest name, then a file that makes up the rest.
    std::string longest = system.dir.path.string();
    while (PATH_MAX - 1 - longest.size() > 256)
        longest += "/" + std::string(std::min<std::size_t>(255, PATH_MAX - 1 - longest.size() - 3), 'd');
    fs::create_directories(longest);
    longest += "/" + std::string(PATH_MAX - 1 - longest.size() - 1, 'f');
    ASSERT_EQ(longest.size(), std::size_t{PATH_MAX - 1});
    writeFile(longest, std::string("long"));
    system.disk("loop8", 7, 8);
    system.loop("loop8", longest);
    system.disk("sdb", 8, 16);
    const bool haveNode = mknod((system.dir / "node").c_str(), S_IFBLK | 0600, device(8, 16)) == 0;
    const std::string hostNumbers = numbers(host);
    auto mounts = [&](std::uint64_t hostId) {
        system.unmountAll();
        system.mount(std::to_string(base) + " 1 7:1 / /a rw - ext4 " + system.absent("loop1") + " rw");
        system.mount(std::to_string(base + 1) + " 1 259:5 / /b rw - ext4 " + system.absent("loop1p1") + " rw");
        system.mount(std::to_string(hostId) + " 1 " + hostNumbers + " / /host rw - ext4 " + system.absent("host") +
                     " rw");
    };
    const std::vector<std::string> both = {identityOf(inner), identityOf(outer)};
    struct Case {
        const char* what;
        std::uint64_t hostId;  // the fake host line's ID
        std::uint64_t loop;    // the device, or 0 for the mount on 7:1 (mount ID base + mountIndex)
        int mountIndex;
        std::vector<std::string> devices;
        std::vector<std::string> backing;
        bool complete;
    };
    const std::string through = hostNumbers + " (file)";
    const Case cases[] = {
        {"by mount ID", real.stx_mnt_id, 0, 0, {"7:1", through}, both, true},
        {"by numbers", base + 9, 0, 0, {"7:1", through}, both, true},
        {"a partitioned loop device", real.stx_mnt_id, 0, 1, {"259:5 of 7:1", through}, both, true},
        {"the loop device itself", real.stx_mnt_id, device(7, 1), 0, {"7:1", through}, both, true},
        {"two loop devices over one file",
         real.stx_mnt_id,
         device(253, 9),
         0,
         {"253:9", "7:1", "7:5", through},
         both,
         true},
        // Its blocks are still on the file system of its folder.
        {"a deleted file", real.stx_mnt_id, device(7, 2), 0, {"7:2", through}, {identityOf(outer)}, false},
        {"a file named like a deleted one",
         real.stx_mnt_id,
         device(7, 6),
         0,
         {"7:6", through},
         {identityOf(odd), identityOf(outer)},
         false},
        {"a file that is not there", real.stx_mnt_id, device(7, 3), 0, {"7:3"}, {}, false},
        {"a line end in its name",
         real.stx_mnt_id,
         device(7, 7),
         0,
         {"7:7", through},
         {identityOf(newline), identityOf(outer)},
         true},
        {"a path as long as stat takes",
         real.stx_mnt_id,
         device(7, 8),
         0,
         {"7:8", through},
         {identityOf(longest), identityOf(outer)},
         true},
    };
    for (const Case& c : cases) {
        mounts(c.hostId);
        Storage storage;
        if (c.loop != 0) {
            storageOfDevice(system.sources(), c.loop, storage);
        } else {
            MountKey key;
            key.mountKnown = true;
            key.mountId = base + static_cast<std::uint64_t>(c.mountIndex);
            storageOfMount(system.sources(), key, storage);
        }
        EXPECT_EQ(devicesOf(storage), sorted(c.devices)) << c.what;
        EXPECT_EQ(backingOf(storage), sorted(c.backing)) << c.what;
        if (!realBtrfs || !c.complete) {
            EXPECT_EQ(storage.complete, c.complete) << c.what;
        }
    }
    // A loop device over a device node: the device is under it directly.
    if (haveNode) {
        Storage storage;
        storageOfDevice(system.sources(), device(7, 4), storage);
        EXPECT_EQ(devicesOf(storage), sorted({"7:4", "8:16"}));
        EXPECT_EQ(backingOf(storage), std::vector<std::string>{identityOf(system.dir / "node")});
        EXPECT_TRUE(storage.complete);
    }
}

// Every list is bounded: a chain longer than it holds stops full, and
// says more may lie under it; a cycle ends with each device once.
TEST(Storage, ChainsAndCyclesEnd) {
    FakeSystem system;
    constexpr unsigned kChain = kMaxStorage + 8;
    // (Appended, not "dm-" + ...: GCC 12 warns falsely about that form.)
    auto dm = [](unsigned i) { return std::string("dm-").append(std::to_string(i)); };
    for (unsigned i = 0; i < kChain; ++i) system.disk(dm(i), 253, i);
    for (unsigned i = 0; i + 1 < kChain; ++i) system.member(dm(i), dm(i + 1));
    system.disk("md0", 9, 0);
    system.disk("md1", 9, 1);
    system.member("md0", "md1");
    system.member("md1", "md0");

    Storage chain;
    storageOfDevice(system.sources(), device(253, 0), chain);
    ASSERT_EQ(chain.deviceCount, kMaxStorage);
    for (int i = 0; i < kMaxStorage; ++i) EXPECT_EQ(chain.devices[i].device, device(253, static_cast<unsigned>(i)));
    EXPECT_FALSE(chain.complete);

    Storage cycle;
    storageOfDevice(system.sources(), device(9, 1), cycle);
    EXPECT_EQ(devicesOf(cycle), sorted({"9:0", "9:1"}));
    EXPECT_TRUE(cycle.complete);
}

TEST(Storage, FileBehindALoopDevice) {
    FakeSystem system;
    for (const char* file : {"card.img", "other.img", "gone.img", "odd (deleted)"})
        writeFile(system.dir / file, std::string(file));
    system.disk("loop0", 7, 0);
    system.loop("loop0", (system.dir / "card.img").string());
    system.disk("loop1", 7, 1);  // detached: no loop/ folder
    system.disk("loop2", 7, 2);
    system.loop("loop2", (system.dir / "gone.img").string() + " (deleted)");
    system.disk("loop3", 7, 3);
    system.loop("loop3", (system.dir / "odd (deleted)").string());
    // Not a loop device, whatever its folder holds.
    system.disk("sdz", 8, 240);
    system.loop("sdz", (system.dir / "other.img").string());
    // A file's numbers with its device or its inode changed into another
    // file's: the other device is one no file here lies on (they all share
    // one), the other inode that of a file that backs no loop device (one
    // more than card.img's may be any file's: inodes are the file system's
    // to hand out).
    struct Case {
        const char* file;
        int otherDevice;        // added to its device number
        const char* inodeFrom;  // the file whose inode it is given, or null
        bool backs;
    };
    const Case cases[] = {
        {"card.img", 0, nullptr, true},      {"card.img", 1, nullptr, false},  {"card.img", 0, "mountinfo", false},
        {"odd (deleted)", 0, nullptr, true}, {"other.img", 0, nullptr, false}, {"gone.img", 0, nullptr, false},
        {"mountinfo", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        struct stat status {};
        ASSERT_EQ(stat((system.dir / c.file).c_str(), &status), 0);
        status.st_dev += static_cast<dev_t>(c.otherDevice);
        if (c.inodeFrom != nullptr) {
            struct stat other {};
            ASSERT_EQ(stat((system.dir / c.inodeFrom).c_str(), &other), 0);
            status.st_ino = other.st_ino;
        }
        EXPECT_EQ(backsLoopDevice(system.sources(), status), c.backs)
            << c.file << " " << c.otherDevice << " " << (c.inodeFrom != nullptr ? c.inodeFrom : "");
    }
}

// This machine's own storage, for a file in the temporary folder: its
// device, when sysfs knows the file's numbers as a block device's.
TEST(Storage, RealFileOnThisMachine) {
    TempDir dir;
    writeFile(dir / "file", std::string("x"));
    const int file = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    struct stat status {};
    ASSERT_EQ(fstat(file, &status), 0);
    Storage storage;
    storageUnder(kSystemStorage, file, status, storage);
    close(file);
    if (!fs::exists("/sys/dev/block/" + numbers(status.st_dev))) GTEST_SKIP() << "not on a block device here";
    bool listed = false;
    for (int i = 0; i < storage.deviceCount; ++i) listed = listed || storage.devices[i].device == status.st_dev;
    EXPECT_TRUE(listed) << numbers(status.st_dev);
    EXPECT_FALSE(backsLoopDevice(kSystemStorage, status));
}

std::string trimmed(const std::string& text) { return text.substr(0, text.find_last_not_of('\n') + 1); }

// An image file in a temporary folder, attached to a loop device and
// mounted; all of it undone on destruction.
struct MountedImage {
    TempDir dir;
    std::unique_ptr<LoopDevice> device;
    std::string loop;
    bool mounted = false;
    std::string why;  // why it could not be set up
    MountedImage(const std::string& size, const std::string& makeFs) {
        const ProcessResult made = runShell("truncate -s " + size + " image && " + makeFs + " image 2>&1", dir.path);
        if (made.exitCode != 0) {
            why = "cannot make the file system: " + trimmed(made.out);
            return;
        }
        device = std::make_unique<LoopDevice>(dir / "image");
        if (device->device.empty()) {
            why = "cannot attach a loop device: " + device->why;
            return;
        }
        loop = device->device;
        fs::create_directory(dir / "mnt");
        const ProcessResult mount = runShell("mount " + loop + " mnt 2>&1", dir.path);
        mounted = mount.exitCode == 0;
        if (!mounted) why = "cannot mount: " + trimmed(mount.out);
    }
    ~MountedImage() {
        if (mounted) runShell("umount mnt", dir.path);
        device.reset();  // detached
    }
};

struct Descriptor {
    int file;
    ~Descriptor() {
        if (file >= 0) close(file);
    }
};

// A file on ext4 and on btrfs (whose files' numbers are anonymous, so
// that st_dev alone finds nothing), each on a loop device over an image in
// a temporary folder: the loop device is under the file, and the image
// behind it, with what that rests on through the file.
TEST(Storage, RealLoopDevices) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    struct Case {
        const char* type;
        const char* size;
        const char* makeFs;
        const char* prepare;  // in the mounted file system
        const char* file;
    };
    const Case cases[] = {
        {"ext4", "32M", "mkfs.ext4 -q -F", "true", "mnt/file"},
        {"btrfs", "128M", "mkfs.btrfs -q -f", "btrfs subvolume create mnt/volume >/dev/null", "mnt/volume/file"},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // qemu-user passes on neither the btrfs ioctl nor statx's mount ID,
        // without which a btrfs subvolume's file names no device.
        if (std::string(c.type) == "btrfs" && std::getenv("RAW2BMP_RUNNER") != nullptr) {
            std::cout << "skipped btrfs: under an emulator that lacks the btrfs ioctl and mount IDs\n";
            continue;
        }
        const std::string tool = std::string(c.makeFs).substr(0, std::string(c.makeFs).find(' '));
        if (runShell("command -v " + tool + " && grep -qw " + std::string(c.type) + " /proc/filesystems").exitCode !=
            0) {
            std::cout << "skipped " << c.type << ": " << tool << " or the kernel's " << c.type << " is missing\n";
            continue;
        }
        MountedImage image(c.size, c.makeFs);
        if (!image.mounted) {
            std::cout << "skipped " << c.type << ": " << image.why << "\n";
            continue;
        }
        const ProcessResult prepared = runShell(std::string(c.prepare) + " 2>&1", image.dir.path);
        ASSERT_EQ(prepared.exitCode, 0) << prepared.out;
        writeFile(image.dir / c.file, std::string("picture"));
        struct stat loopNode {};
        ASSERT_EQ(stat(image.loop.c_str(), &loopNode), 0);
        const Descriptor file{open((image.dir / c.file).c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(file.file, 0);
        struct stat status {};
        ASSERT_EQ(fstat(file.file, &status), 0);
        if (std::string(c.type) == "btrfs") {
            EXPECT_FALSE(fs::exists("/sys/dev/block/" + numbers(status.st_dev))) << "btrfs numbers are anonymous";
        }

        // What the image itself rests on, to be found through the file.
        const Descriptor imageFile{open((image.dir / "image").c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(imageFile.file, 0);
        struct stat imageStatus {};
        ASSERT_EQ(fstat(imageFile.file, &imageStatus), 0);
        Storage underImage;
        storageUnder(kSystemStorage, imageFile.file, imageStatus, underImage);

        Storage storage;
        storageUnder(kSystemStorage, file.file, status, storage);
        std::vector<std::string> expected = {numbers(loopNode.st_rdev)};
        for (int i = 0; i < underImage.deviceCount; ++i) {
            const BlockDevice& d = underImage.devices[i];
            expected.push_back(numbers(d.device) + (d.wholeDisk != d.device ? " of " + numbers(d.wholeDisk) : "") +
                               " (file)");
        }
        EXPECT_EQ(devicesOf(storage), sorted(expected));
        EXPECT_EQ(backingOf(storage), std::vector<std::string>{identityOf(image.dir / "image")});
        EXPECT_TRUE(backsLoopDevice(kSystemStorage, imageStatus));

        // The loop device's node: the device, and the image behind it.
        const Descriptor node{open(image.loop.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(node.file, 0);
        Storage underNode;
        storageUnder(kSystemStorage, node.file, loopNode, underNode);
        EXPECT_EQ(devicesOf(underNode), sorted(expected));
        EXPECT_EQ(backingOf(underNode), std::vector<std::string>{identityOf(image.dir / "image")});
        // Known in full as far as what the image rests on is.
        EXPECT_EQ(storage.complete, underImage.complete);
        EXPECT_EQ(underNode.complete, underImage.complete);
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "no file system could be set up";
}

// Loop devices and mounts made one after another in a temporary folder,
// undone last first on destruction, however far the set-up went.
struct MadeStorage {
    TempDir dir;
    std::vector<std::function<void()>> undo;  // run last to first
    std::string why;                          // the step that failed, and what it printed

    ~MadeStorage() {
        for (auto step = undo.rbegin(); step != undo.rend(); ++step) (*step)();
    }
    bool run(const std::string& command) {
        const ProcessResult done = runShell(command + " 2>&1", dir.path);
        if (done.exitCode != 0) why = command + ": " + trimmed(done.out);
        return done.exitCode == 0;
    }
    // The node of a loop device attached over the file, or "".
    std::string attach(const std::string& file) {
        auto loop = std::make_shared<LoopDevice>(dir / file);
        if (loop->device.empty()) {
            why = "cannot attach a loop device: " + loop->why;
            return "";
        }
        undo.push_back([loop]() mutable { loop.reset(); });  // detached
        return loop->device;
    }
    bool mount(const std::string& what, const std::string& at) {
        fs::create_directory(dir / at);
        if (!run("mount " + what + " " + at)) return false;
        undo.push_back([this, at] { runShell("umount " + at, dir.path); });
        return true;
    }
};

// A btrfs file system over two loop devices, mounted by one of them; an
// image in a subvolume of it that is not mounted itself, attached to a
// third loop device with ext4 on it.  A file on that ext4 rests on both
// btrfs devices, through the image: only btrfs's own list names the
// second, which the image's file system id finds, and only the image's
// mount ID finds its mount, since the subvolume's numbers are anonymous
// and on no line of the table.
TEST(Storage, RealBtrfsOverTwoDevices) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    // qemu-user passes on neither the btrfs ioctl nor statx's mount ID.
    if (std::getenv("RAW2BMP_RUNNER") != nullptr) GTEST_SKIP() << "under an emulator";
    if (runShell("command -v mkfs.btrfs && command -v btrfs && command -v mkfs.ext4 && command -v losetup && "
                 "grep -qw btrfs /proc/filesystems && grep -qw ext4 /proc/filesystems")
            .exitCode != 0)
        GTEST_SKIP() << "btrfs-progs, e2fsprogs, losetup or the kernel's btrfs or ext4 is missing";
    MadeStorage made;
    const std::string first = made.run("truncate -s 128M first.img second.img") ? made.attach("first.img") : "";
    const std::string second = first.empty() ? "" : made.attach("second.img");
    if (second.empty()) GTEST_SKIP() << made.why;
    ASSERT_TRUE(made.run("mkfs.btrfs -q -f -d single -m single " + first + " " + second)) << made.why;
    // The kernel keeps a btrfs file system's devices registered once it is
    // unmounted: they are forgotten before they are detached.
    made.undo.push_back(
        [&made, first, second] { runShell("btrfs device scan --forget " + first + " " + second, made.dir.path); });
    if (!made.mount("-o device=" + second + " " + first, "btrfs")) GTEST_SKIP() << made.why;
    ASSERT_TRUE(made.run("btrfs subvolume create btrfs/volume >/dev/null")) << made.why;
    ASSERT_TRUE(made.run("truncate -s 32M btrfs/volume/inner.img && mkfs.ext4 -q -F btrfs/volume/inner.img"))
        << made.why;
    const std::string inner = made.attach("btrfs/volume/inner.img");
    ASSERT_FALSE(inner.empty()) << made.why;
    ASSERT_TRUE(made.mount(inner, "ext4")) << made.why;
    writeFile(made.dir / "ext4/file", std::string("picture"));

    struct stat innerImage {};
    ASSERT_EQ(stat((made.dir / "btrfs/volume/inner.img").c_str(), &innerImage), 0);
    EXPECT_EQ(major(innerImage.st_dev), 0u) << "a subvolume's numbers are anonymous";
    EXPECT_NE(runShell("cut -d ' ' -f 3 /proc/self/mountinfo | grep -qx " + numbers(innerImage.st_dev)).exitCode, 0)
        << "the subvolume is on no line of the mount table";

    // What the two btrfs images rest on, to be found through them.
    const Descriptor firstImage{open((made.dir / "first.img").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(firstImage.file, 0);
    struct stat firstStatus {};
    ASSERT_EQ(fstat(firstImage.file, &firstStatus), 0);
    Storage underImages;
    storageUnder(kSystemStorage, firstImage.file, firstStatus, underImages);

    std::vector<std::string> expected;
    for (const std::string& node : {inner, first, second}) {
        struct stat loopNode {};
        ASSERT_EQ(stat(node.c_str(), &loopNode), 0);
        expected.push_back(numbers(loopNode.st_rdev) + (node == inner ? "" : " (file)"));
    }
    for (int i = 0; i < underImages.deviceCount; ++i) {
        const BlockDevice& d = underImages.devices[i];
        expected.push_back(numbers(d.device) + (d.wholeDisk != d.device ? " of " + numbers(d.wholeDisk) : "") +
                           " (file)");
    }
    const Descriptor file{open((made.dir / "ext4/file").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.file, 0);
    struct stat status {};
    ASSERT_EQ(fstat(file.file, &status), 0);
    Storage storage;
    storageUnder(kSystemStorage, file.file, status, storage);
    EXPECT_EQ(devicesOf(storage), sorted(expected));
    EXPECT_EQ(backingOf(storage), sorted({identityOf(made.dir / "btrfs/volume/inner.img"),
                                          identityOf(made.dir / "first.img"), identityOf(made.dir / "second.img")}));
    EXPECT_EQ(storage.complete, underImages.complete);
}

}  // namespace

#else

TEST(Storage, NothingKnownElsewhere) {
    struct stat status {};
    Storage storage;
    storage.deviceCount = 1;
    storageUnder(kSystemStorage, 0, status, storage);
    EXPECT_EQ(storage.deviceCount, 0);
    EXPECT_TRUE(storage.complete);
    EXPECT_FALSE(backsLoopDevice(kSystemStorage, status));
}

#endif
