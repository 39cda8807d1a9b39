// Whether an output may be written, judged from facts alone.
//
// Writing an output must never destroy the input: not when the output is
// the input under another name, spelling, view or device node, not when it
// is the storage the input is read from (its device, a partition or whole
// disk of it, the file behind a loop device under it), and not when a view
// hides all of that but shows the input's bytes.  The platform code gathers
// what the system says of both files (file_io, storage); judgeOutput
// decides from that alone, so that every rule can be tried on facts that no
// test machine could produce.
//
// Identities: on POSIX systems the device and inode numbers (id[0] the
// inode, id[1] zero); on Windows the volume serial number and the 128-bit
// file id.  Device numbers are as makedev builds them.
#pragma once

#include <cstdint>

enum class FileKind : std::uint8_t { Missing, Regular, Folder, BlockDevice, CharacterDevice, Fifo, Socket, Other };

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t id[2] = {0, 0};
};

constexpr bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.id[0] == b.id[0] && a.id[1] == b.id[1];
}

// A block device, and the whole disk it is a partition of (itself when it
// is none).  Writing a whole disk writes each of its partitions; two
// partitions of one disk are apart.
struct BlockDevice {
    std::uint64_t device = 0;
    std::uint64_t wholeDisk = 0;
    // Reached only through a file behind a loop device: writing such a
    // device overwrites that file's blocks, but writing another file of
    // the file system on it does not touch it.
    bool throughFile = false;
};

// What a file's bytes rest on.  For a block device: the device itself and
// every device under it (device mapper and RAID members, to any depth).
// For any other file: the devices under its file system.  For each loop
// device among them, the file behind it, and what that file rests on in
// turn (marked throughFile).
inline constexpr int kMaxStorage = 32;
struct Storage {
    int deviceCount = 0;
    BlockDevice devices[kMaxStorage];
    int backingCount = 0;
    FileIdentity backingFiles[kMaxStorage];
    // False when something could not be read or a list was full: what is
    // listed still holds, but more may lie under the file.
    bool complete = true;
};

struct FileFacts {
    FileKind kind = FileKind::Missing;
    bool identified = false;  // identity is known
    FileIdentity identity;
    std::uint64_t deviceNumber = 0;  // a device node's device (st_rdev)
    Storage storage;
};

// The output's readable start against the input's, however large the
// output says it is (a view may report a stale size).
enum class Content : std::uint8_t {
    NotCompared,   // nothing there to compare (a new name, a FIFO, a terminal)
    Unreadable,    // it could not be opened or read for the comparison
    Empty,         // it reads as empty
    Differs,       // a byte differs from the input's
    StartOfInput,  // one begins with all of the other's bytes: a view reporting an old size, shorter or longer
    SameBytes,     // it holds exactly the input's bytes
};

struct OutputFacts {
    FileFacts input;
    FileFacts output;  // kind Missing for a name that is free; storage then the folder's
    std::int64_t inputSize = 0;
    std::int64_t outputSize = -1;  // as reported; -1 when there is none
    bool lockedElsewhere = false;  // another program holds the output's lock
    bool backsLoopDevice = false;  // it is the file behind an attached loop device
    Content content = Content::NotCompared;
};

enum class Verdict : std::uint8_t {
    Write,         // nothing of the input is at stake
    IsInput,       // the input itself, its device, or storage it is read from
    SameBytes,     // a file that holds exactly the input's bytes (a copy, or the input under a view)
    MayBeInput,    // a file that begins as the input does (the input under a view that reports an old size)
    InUse,         // another program writes it or reads and writes through it
    CannotCreate,  // not a file to write (a folder, a socket), or it cannot be told from the input
    RawPicture,    // a file of a RAW picture's size: another picture (raw2bmp *.RAW names one as the output)
};

// The rules, in order: what cannot be written at all; a lock another
// program holds; the input itself (identities, two nodes of one device);
// the storage under either file; a file behind a loop device; the bytes;
// a file whose size is a camera mode's.  No whole BMP has a RAW file's
// size (a BMP holds 3 bytes a pixel and 56 more, a RAW file 1.5 or 2 and
// none), so an earlier BMP is never refused by that last rule.
Verdict judgeOutput(const OutputFacts& facts);

// Whether writing one block device writes the other: the same device, or a
// partition and its whole disk.
constexpr bool overlaps(const BlockDevice& a, const BlockDevice& b) {
    return a.device == b.device || a.wholeDisk == b.device || b.wholeDisk == a.device;
}
