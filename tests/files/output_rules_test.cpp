// The rules that decide whether an output may be written, on facts that no
// test machine could produce: partitions of disks, device-mapper and loop
// stacks, views that lie about sizes, locks held elsewhere.
#include "files/output_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Checks judgeOutput and overlaps on hand-built values, so nothing here opens a file or asks the
// system for a device. Small builders stack up: device and file make the parts, storage collects
// them, regular, node and missing wrap them as the facts of one file, and facts pairs an input
// with an output. The first test runs a table of such pairs through judgeOutput and compares
// verdicts; the second calls overlaps directly on pairs of devices.
constexpr std::uint64_t kSda = 0x800, kSda1 = 0x801, kSda2 = 0x802, kLoop0 = 0x700, kLoop1 = 0x701, kDm0 = 0xFD00;
constexpr std::int64_t kSize = 1179648;

// Only the volume and the first id element are set. The same inode on two volumes must stay two
// files: file(kSda1, 12) and file(kSda2, 12) differ by volume alone, and the table expects Write
// for them.
FileIdentity file(std::uint64_t volume, std::uint64_t inode) {
    FileIdentity identity;
    identity.volume = volume;
    identity.id[0] = inode;
    return identity;
}

BlockDevice device(std::uint64_t number, std::uint64_t whole = 0, bool throughFile = false) {
    // A whole of 0 means the device is its own whole disk: device(kSda) gives {0x800, 0x800,
    // false}, while device(kSda1, kSda) gives {0x801, 0x800, false}.
    return {number, whole == 0 ? number : whole, throughFile};
}

// Keeps the order given and counts as it fills. The lists must fit Storage's arrays, as no bound
// is checked here; the table needs at most two devices and one backing file.
Storage storage(std::initializer_list<BlockDevice> devices, std::initializer_list<FileIdentity> files = {}) {
    Storage s;
    for (const BlockDevice& d : devices) s.devices[s.deviceCount++] = d;
    for (const FileIdentity& f : files) s.backingFiles[s.backingCount++] = f;
    return s;
}

FileFacts regular(FileIdentity identity, Storage under) {
    FileFacts facts;
    facts.kind = FileKind::Regular;
    facts.identified = true;
    facts.identity = identity;
    facts.storage = under;
    return facts;
}

// The number is the device the node stands for, while the identity is that of the node's own file.
// Two nodes with inodes 100 and 101 but one number, kLoop1, are therefore one device. Folders and
// sockets pass 0.
FileFacts node(FileKind kind, std::uint64_t number, FileIdentity identity, Storage under) {
    FileFacts facts = regular(identity, under);
    // Must follow the call to regular, which has already set the kind to Regular.
    facts.kind = kind;
    facts.deviceNumber = number;
    return facts;
}

// For an output that does not exist yet, only the storage of its folder is known; kind and
// identity keep their defaults. That storage is enough to catch a new file whose file system sits
// on a loop device over the input.
FileFacts missing(Storage folder) {
    FileFacts facts;
    facts.storage = folder;
    return facts;
}

// An input picture on the first partition of sda.
const FileFacts kInput = regular(file(kSda1, 12), storage({device(kSda1, kSda)}));

// The defaults describe an unremarkable output: its content differs and its 100 bytes are not the
// input's size. A row that leaves them out thus tests identity, kind or storage alone.
OutputFacts facts(FileFacts input, FileFacts output, Content content = Content::Differs,
                  std::int64_t outputSize = 100) {
    OutputFacts f;
    f.input = input;
    f.output = output;
    // The input's size is the same in every row, also when the input is a device; only the
    // output's size varies.
    f.inputSize = kSize;
    f.outputSize = outputSize;
    f.content = content;
    return f;
}

struct RuleCase {
    const char* what;
    OutputFacts facts;
    Verdict verdict;
};

// Some rows meet two rules at once and so fix which one wins: a locked folder is CannotCreate
// rather than InUse, and the input's own image is IsInput even when it also backs a loop device.
TEST(OutputRules, EachCaseGetsItsVerdict) {
    const Storage sda1 = storage({device(kSda1, kSda)});
    const FileIdentity image = file(kSda1, 40);  // a card image on sda1, attached as loop0
    // sda1 is marked as reached through a file, because loop0 touches only the image's blocks
    // there. So inode 41 beside the image may be written although it shares sda1, while the image
    // itself (inode 40) and the node of the whole disk sda count as the input.
    const Storage onLoop0 = storage({device(kLoop0), device(kSda1, kSda, true)}, {image});
    const FileFacts inputOnLoop0 = regular(file(kLoop0, 12), onLoop0);
    // Apart from the lock this equals the "another file" row, which expects Write, so the flag
    // alone must turn the verdict into InUse.
    OutputFacts locked = facts(kInput, regular(file(kSda1, 13), sda1));
    locked.lockedElsewhere = true;
    // Copied after the lock is set, so that both the lock and the folder kind apply.
    OutputFacts lockedFolder = locked;
    lockedFolder.output.kind = FileKind::Folder;
    // Inode 41 is unrelated to the input on sda1; only the flag on the next line separates this
    // from a plain Write.
    OutputFacts backing = facts(kInput, regular(file(kSda1, 41), sda1));
    backing.backsLoopDevice = true;
    OutputFacts backingIsInput = facts(inputOnLoop0, regular(image, sda1));
    backingIsInput.backsLoopDevice = true;

    // Rows give the name, the facts and the expected verdict, in RuleCase's order. Character
    // devices carry empty storage in the two-node rows, so their numbers alone must decide: 0x5A00
    // twice is the input, 0x5A00 against 0x5A01 is not.
    const RuleCase cases[] = {
        {"a new name", facts(kInput, missing(sda1), Content::NotCompared), Verdict::Write},
        {"another file", facts(kInput, regular(file(kSda1, 13), sda1)), Verdict::Write},
        {"an empty file", facts(kInput, regular(file(kSda1, 13), sda1), Content::Empty, 0), Verdict::Write},
        {"a folder", facts(kInput, node(FileKind::Folder, 0, file(kSda1, 2), sda1)), Verdict::CannotCreate},
        {"a socket", facts(kInput, node(FileKind::Socket, 0, file(kSda1, 3), sda1)), Verdict::CannotCreate},
        {"a folder, locked", lockedFolder, Verdict::CannotCreate},
        {"locked by another program", locked, Verdict::InUse},
        {"the input itself", facts(kInput, kInput, Content::SameBytes, kSize), Verdict::IsInput},
        {"one inode number on two file systems",
         facts(kInput, regular(file(kSda2, 12), storage({device(kSda2, kSda)}))), Verdict::Write},
        {"two nodes of one block device",
         facts(node(FileKind::BlockDevice, kLoop1, file(5, 100), storage({device(kLoop1)})),
               node(FileKind::BlockDevice, kLoop1, file(5, 101), storage({device(kLoop1)}))),
         Verdict::IsInput},
        {"two nodes of one character device",
         facts(node(FileKind::CharacterDevice, 0x5A00, file(5, 100), {}),
               node(FileKind::CharacterDevice, 0x5A00, file(5, 101), {}), Content::NotCompared),
         Verdict::IsInput},
        {"two character devices",
         facts(node(FileKind::CharacterDevice, 0x5A00, file(5, 100), {}),
               node(FileKind::CharacterDevice, 0x5A01, file(5, 101), {}), Content::NotCompared),
         Verdict::Write},
        {"the partition the input lives on",
         facts(kInput, node(FileKind::BlockDevice, kSda1, file(5, 200), storage({device(kSda1, kSda)}))),
         Verdict::IsInput},
        {"the whole disk of that partition",
         facts(kInput, node(FileKind::BlockDevice, kSda, file(5, 201), storage({device(kSda)}))), Verdict::IsInput},
        {"another partition of that disk",
         facts(kInput, node(FileKind::BlockDevice, kSda2, file(5, 202), storage({device(kSda2, kSda)}))),
         Verdict::Write},
        {"a device-mapper device over that partition",
         facts(kInput, node(FileKind::BlockDevice, kDm0, file(5, 203), storage({device(kDm0), device(kSda1, kSda)}))),
         Verdict::IsInput},
        {"the input a partition, the output a file on it",
         facts(node(FileKind::BlockDevice, kSda1, file(5, 200), storage({device(kSda1, kSda)})),
               regular(file(kSda1, 13), sda1)),
         Verdict::IsInput},
        {"the input a whole disk, the output a file on its partition",
         facts(node(FileKind::BlockDevice, kSda, file(5, 201), storage({device(kSda)})),
               regular(file(kSda1, 13), sda1)),
         Verdict::IsInput},
        {"the image behind the loop device the input lives on", facts(inputOnLoop0, regular(image, sda1)),
         Verdict::IsInput},
        {"...also when it backs a loop device", backingIsInput, Verdict::IsInput},
        {"another file beside that image", facts(inputOnLoop0, regular(file(kSda1, 41), sda1)), Verdict::Write},
        {"the disk under that image",
         facts(inputOnLoop0, node(FileKind::BlockDevice, kSda, file(5, 201), storage({device(kSda)}))),
         Verdict::IsInput},
        {"the input a loop device, the output a file beside its image",
         facts(node(FileKind::BlockDevice, kLoop0, file(5, 300), onLoop0), regular(file(kSda1, 41), sda1)),
         Verdict::Write},
        {"the input a loop device, the output its image",
         facts(node(FileKind::BlockDevice, kLoop0, file(5, 300), onLoop0), regular(image, sda1)), Verdict::IsInput},
        {"the output a loop device over the input",
         facts(kInput, node(FileKind::BlockDevice, kLoop1, file(5, 301),
                            storage({device(kLoop1), device(kSda1, kSda, true)}, {kInput.identity}))),
         Verdict::IsInput},
        {"a new file in a file system on a loop over the input",
         facts(kInput, missing(storage({device(kLoop1), device(kSda1, kSda, true)}, {kInput.identity})),
               Content::NotCompared),
         Verdict::IsInput},
        {"two loop devices over one image",
         facts(node(FileKind::BlockDevice, kLoop0, file(5, 300), onLoop0),
               node(FileKind::BlockDevice, kLoop1, file(5, 301),
                    storage({device(kLoop1), device(kSda1, kSda, true)}, {image}))),
         Verdict::IsInput},
        {"a file on a file system from one loop device, the input a file on another",
         facts(inputOnLoop0, regular(file(kLoop0, 13), onLoop0)), Verdict::Write},
        {"the file behind another loop device", backing, Verdict::InUse},
        {"an identical copy", facts(kInput, regular(file(kSda1, 13), sda1), Content::SameBytes, kSize),
         Verdict::SameBytes},
        {"the input under a view with an old size",
         facts(kInput, regular(file(50, 13), storage({})), Content::StartOfInput, 100), Verdict::MayBeInput},
        {"unreadable, of the input's size", facts(kInput, regular(file(kSda1, 13), sda1), Content::Unreadable, kSize),
         Verdict::CannotCreate},
        {"unreadable, of another size", facts(kInput, regular(file(kSda1, 13), sda1), Content::Unreadable, 5),
         Verdict::Write},
        // Another RAW picture (the C330's size; the largest C633 mode's), read
        // or not; a BMP, and a device of a RAW size, are written.
        {"a RAW picture", facts(kInput, regular(file(kSda1, 13), sda1), Content::Differs, 8239104),
         Verdict::RawPicture},
        {"an unreadable RAW picture", facts(kInput, regular(file(kSda1, 13), sda1), Content::Unreadable, 9107904),
         Verdict::RawPicture},
        {"a whole BMP", facts(kInput, regular(file(kSda1, 13), sda1), Content::Differs, 2359352), Verdict::Write},
        {"a character device of a RAW size",
         facts(kInput, node(FileKind::CharacterDevice, 0x103, file(6, 7), storage({})), Content::NotCompared, kSize),
         Verdict::Write},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    for (const RuleCase& c : cases) EXPECT_EQ(judgeOutput(c.facts), c.verdict) << c.what;
}

TEST(OutputRules, DevicesOverlapThroughTheirWholeDisk) {
    EXPECT_TRUE(overlaps(device(kSda1, kSda), device(kSda1, kSda)));
    // A partition against its disk, then on the next line a disk against its partition: the answer
    // must not depend on the order of the arguments.
    EXPECT_TRUE(overlaps(device(kSda1, kSda), device(kSda)));
    EXPECT_TRUE(overlaps(device(kSda), device(kSda2, kSda)));
    // Both have 0x800 as their whole disk, so comparing whole disks alone would wrongly report an
    // overlap between sibling partitions.
    EXPECT_FALSE(overlaps(device(kSda1, kSda), device(kSda2, kSda)));
    EXPECT_FALSE(overlaps(device(kLoop0), device(kLoop1)));
}

}  // namespace
