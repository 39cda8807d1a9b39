// loop_attach --namespace pid:[N] [-P] FILE: attaches FILE to a free loop device (-P: and
// scans it for partitions), prints the device's name, and leaves behind a
// process that holds the device open until it ends.  The device carries
// the autoclear flag, so the kernel detaches it once its last holder has
// closed it: `losetup -d` on it takes effect then, and a killed test
// leaves no device behind.  The holder is meant to end with the test's
// own PID namespace (a test that mounts runs in one: test_support.h,
// RAW2BMP_MOUNTS_STAY_INSIDE), named by --namespace: outside it nothing
// would end the holder, and the tool refuses.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // loop_attach --namespace ID [-P] FILE
    const bool partitions = argc == 5 && std::strcmp(argv[3], "-P") == 0;
    if (argc != (partitions ? 5 : 4) || std::strcmp(argv[1], "--namespace") != 0) {
        std::fprintf(stderr, "usage: loop_attach --namespace pid:[N] [-P] FILE\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    char own[64] = {};
    const ssize_t length = readlink("/proc/self/ns/pid", own, sizeof own - 1);
    if (length <= 0 || std::strcmp(own, argv[2]) != 0) {
        std::fprintf(stderr, "loop_attach: not in the test's own PID namespace, with which its holder would end\n");
        return 2;
    }
    const int backing = open(file, O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (backing < 0 || control < 0) {
        std::fprintf(stderr, "loop_attach: %s: %s\n", backing < 0 ? file : "/dev/loop-control", std::strerror(errno));
        return 1;
    }
    for (int tries = 0; tries < 100; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        char device[32];
        std::snprintf(device, sizeof device, "/dev/loop%d", number);
        const int loop = open(device, O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        loop_config config{};
        config.fd = static_cast<unsigned>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitions ? LO_FLAGS_PARTSCAN : 0);
        if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
            const int error = errno;
            close(loop);
            if (error == EBUSY) continue;  // taken by another in the meantime
            std::fprintf(stderr, "loop_attach: %s: %s\n", device, std::strerror(error));
            return 1;
        }
        const pid_t holder = fork();
        if (holder < 0) return 1;  // the device goes with this process's descriptor
        if (holder == 0) {
            // Nothing of the caller's but the device: the shell that reads
            // the name is not kept waiting.
            const int none = open("/dev/null", O_RDWR);
            dup2(none, 0);
            dup2(none, 1);
            dup2(none, 2);
            close(backing);
            close(control);
            for (;;) pause();
        }
        std::printf("%s\n", device);
        return 0;
    }
    std::fprintf(stderr, "loop_attach: no free loop device\n");
    return 1;
}
