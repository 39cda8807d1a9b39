#include "files/output_rules.h"

#include "modes/camera_modes.h"

namespace {

bool holds(const Storage& storage, const FileIdentity& file) {
    for (int i = 0; i < storage.backingCount; ++i)
        if (storage.backingFiles[i] == file) return true;
    return false;
}

// Some device of a's (only those it rests on directly when direct) is
// written or read together with some device of b's.
bool shareADevice(const Storage& a, bool direct, const Storage& b) {
    for (int i = 0; i < a.deviceCount; ++i) {
        if (direct && a.devices[i].throughFile) continue;
        for (int j = 0; j < b.deviceCount; ++j)
            if (overlaps(a.devices[i], b.devices[j])) return true;
    }
    return false;
}

// Some file behind a loop device under a is behind one under b too.
bool shareAFile(const Storage& a, const Storage& b) {
    for (int i = 0; i < a.backingCount; ++i)
        if (holds(b, a.backingFiles[i])) return true;
    return false;
}

bool isDevice(FileKind kind) { return kind == FileKind::BlockDevice || kind == FileKind::CharacterDevice; }

}  // namespace

Verdict judgeOutput(const OutputFacts& facts) {
    const FileFacts& in = facts.input;
    const FileFacts& out = facts.output;
    switch (out.kind) {
        case FileKind::Folder:
        case FileKind::Socket:
        case FileKind::Other:
            return Verdict::CannotCreate;
        default:
            break;
    }
    if (facts.lockedElsewhere) return Verdict::InUse;
    const bool exists = out.kind != FileKind::Missing;

    // The input itself: one inode, or two nodes (mknod makes any number) of
    // one device.
    if (exists && in.identified && out.identified && in.identity == out.identity) return Verdict::IsInput;
    if (isDevice(in.kind) && in.kind == out.kind && in.deviceNumber == out.deviceNumber) return Verdict::IsInput;

    // Storage.  Writing a block device writes everything it rests on,
    // through loop devices too, and so does reading one; writing a file
    // writes its own blocks only, so a file matters only as the file
    // behind a loop device.
    if (exists && out.identified && holds(in.storage, out.identity)) return Verdict::IsInput;
    if (in.identified && holds(out.storage, in.identity)) return Verdict::IsInput;
    // Block devices, one of them at least: two loop devices over one file
    // are that file twice.
    const bool devices = out.kind == FileKind::BlockDevice || in.kind == FileKind::BlockDevice;
    if (devices && shareAFile(out.storage, in.storage)) return Verdict::IsInput;
    if (out.kind == FileKind::BlockDevice && shareADevice(out.storage, true, in.storage)) return Verdict::IsInput;
    if (in.kind == FileKind::BlockDevice && shareADevice(in.storage, true, out.storage)) return Verdict::IsInput;

    // Any other loop device's file: writing it changes what that device
    // shows (a mounted card image, say) under whoever uses it.
    if (facts.backsLoopDevice) return Verdict::InUse;

    switch (facts.content) {
        case Content::SameBytes:
            return Verdict::SameBytes;
        case Content::StartOfInput:
            return Verdict::MayBeInput;
        case Content::Unreadable:
            // Without its bytes a file of the input's size cannot be told
            // from the input under a view; any other size is taken at its
            // word.
            if (facts.outputSize == facts.inputSize) return Verdict::CannotCreate;
            break;
        default:
            break;
    }
    // A RAW picture, whether its bytes could be read or not: replacing it
    // would destroy a photograph that exists nowhere else.
    if (out.kind == FileKind::Regular && raw2bmp::detectMode(facts.outputSize) != nullptr) return Verdict::RawPicture;
    return Verdict::Write;
}
