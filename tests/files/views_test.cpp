// The input reached through another view of the same file, one that the
// identity numbers cannot join with it: an overlay, a FUSE mirror, exFAT
// through FUSE, two loop devices over one image, a loop device under a
// mounted file system, a partition of a disk image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace fs = std::filesystem;

namespace {

const CameraMode& kSmallMode = *modeByName("c633-1024x768");

// One file reached through two views that the kernel numbers differently
// (another device number, another inode for each spelling, another block
// device): the identity numbers cannot join them, the bytes and the storage
// under the input can.  Each view is set up by shell commands in the scratch
// folder (in.raw is the picture), tried with each (input, output) pair, and
// torn down by commands that also check, after unmounting, that the picture
// is still there byte for byte (cmp; a non-zero status fails).  Root only;
// a view whose tools or kernel support are missing is skipped, saying why.
struct View {
    const char* name;
    const char* tools;  // programs it needs
    const char* setUp;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* tearDown;
    const char* message;  // why the program refuses
};

const View kViews[] = {
    {"overlay",
     "",
     "mkdir lower upper work merged && cp in.raw lower/ && "
     "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged",
     {{"merged/in.raw", "lower/in.raw"}, {"lower/in.raw", "merged/in.raw"}},
     "cmp in.raw merged/in.raw; s=$?; umount merged && cmp in.raw lower/in.raw && exit $s",
     "it holds the same bytes as the input."},
    {"fuse_mirror",
     "bindfs",
     "mkdir real mirror && cp in.raw real/ && bindfs real mirror",
     {{"mirror/in.raw", "real/in.raw"}, {"real/in.raw", "mirror/in.raw"}},
     "umount mirror && cmp in.raw real/in.raw",
     "it holds the same bytes as the input."},
    // exfat-fuse gives each spelling of a name its own inode; what it wrote
    // shows only after a remount.
    {"exfat_fuse_case",
     "mount.exfat-fuse mkfs.exfat",
     "truncate -s 16M ex.img && mkfs.exfat ex.img >/dev/null && mkdir ex && L=$(loop_attach ex.img) && "
     "mount.exfat-fuse $L ex >/dev/null && cp in.raw ex/YRGB0001.RAW",
     {{"ex/YRGB0001.RAW", "ex/yrgb0001.raw"}, {"ex/yrgb0001.raw", "ex/YRGB0001.RAW"}},
     "umount ex; L=$(losetup -j ex.img -nO NAME); mount.exfat-fuse $L ex >/dev/null && "
     "cmp in.raw ex/YRGB0001.RAW; s=$?; umount ex; losetup -d $L; exit $s",
     "it holds the same bytes as the input."},
    {"two_loop_devices",
     "losetup",
     "cp in.raw card.img && loop_attach card.img >/dev/null && loop_attach card.img >/dev/null && "
     "set -- $(losetup -j card.img -nO NAME) && ln -s $1 loop1 && ln -s $2 loop2",
     {{"loop1", "loop2"}, {"loop2", "loop1"}},
     "for l in $(losetup -j card.img -nO NAME); do losetup -d $l; done; cmp in.raw card.img",
     "it is the input file."},
    // The picture inside a mounted card image; the image, and its loop
    // device, named as the output.
    {"inside_a_mounted_image",
     "losetup mkfs.ext4 e2fsck",
     "truncate -s 16M fs.img && mkfs.ext4 -q fs.img && mkdir mnt && mount -o loop fs.img mnt && cp in.raw mnt/ && "
     "ln -s $(losetup -j fs.img -nO NAME) fs.loop",
     {{"mnt/in.raw", "fs.img"}, {"mnt/in.raw", "fs.loop"}},
     "umount mnt && e2fsck -fn fs.img >/dev/null && mount -o loop,ro fs.img mnt && cmp in.raw mnt/in.raw; s=$?; "
     "umount mnt; exit $s",
     "it is the input file."},
    // A whole disk of a C633 mode's size holding a partition of another
    // mode's size at 1 MiB.  The partition is added by its place (addpart:
    // no partition table needed), and its node made from what sysfs says,
    // since nothing like udev may be running.
    {"partition_and_whole_disk",
     "losetup addpart",
     "truncate -s 5971968 disk.img && L=$(loop_attach -P disk.img) && ln -s $L whole && addpart $L 1 2048 2304 && "
     "mknod part b $(tr : ' ' < /sys/class/block/${L#/dev/}p1/dev) && dd if=in.raw of=part oflag=direct status=none",
     {{"part", "whole"}, {"whole", "part"}, {"part", "disk.img"}},
     "for l in $(losetup -j disk.img -nO NAME); do losetup -d $l; done; cmp -n 1179648 -i 0:1048576 in.raw disk.img",
     "it is the input file."},
};

void PrintTo(const View& view, std::ostream* os) { *os << view.name; }

class Views : public ::testing::TestWithParam<View> {
  protected:
    void SetUp() override { writeFile(dir / "in.raw", randomBytes(static_cast<std::size_t>(kSmallMode.fileSize), 7)); }
    ProcessResult run(const std::vector<std::string>& args) { return runConverter(args, dir.path); }
    TempDir dir;
};

TEST_P(Views, TheInputSeenThroughAnotherViewIsRefused) {
    RAW2BMP_MOUNTS_STAY_INSIDE();
    const View& view = GetParam();
    if (converterIsWindows()) GTEST_SKIP() << "Linux file systems";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const std::string tools = view.tools;
    for (std::size_t at = 0; at < tools.size();) {
        const std::size_t end = std::min(tools.find(' ', at), tools.size());
        const std::string tool = tools.substr(at, end - at);
        if (runShell("command -v " + tool).exitCode != 0) GTEST_SKIP() << tool << " is not installed";
        at = end + 1;
    }
    const ProcessResult made =
        runShell("loop_attach() { " + loopAttach() + " \"$@\"; }; { " + view.setUp + "; } 2>&1", dir.path);
    struct TearDown {
        const View& view;
        const fs::path& at;
        bool check;
        ~TearDown() {
            const ProcessResult r = runShell(std::string("{ ") + view.tearDown + "; } 2>&1", at);
            if (check) {
                EXPECT_EQ(r.exitCode, 0) << view.name << ": the picture changed: " << r.out;
            }
        }
    } tearDown{view, dir.path, made.exitCode == 0};
    if (made.exitCode != 0) GTEST_SKIP() << "cannot set up: " << trimmed(made.out);
    for (const auto& [input, output] : view.pairs) {
        const ProcessResult r = run({input, output});
        EXPECT_EQ(r.exitCode, 1) << input << " " << output;
        EXPECT_EQ(r.out, "Can't create " + output + ": " + view.message + "\n") << input << " " << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Views, Views, ::testing::ValuesIn(kViews),
                         [](const ::testing::TestParamInfo<View>& info) { return std::string(info.param.name); });

}  // namespace
