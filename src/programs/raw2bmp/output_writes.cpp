#include "programs/raw2bmp/output_writes.h"

#ifndef _WIN32
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace raw2bmp {

namespace {

// One part through the C library.  (A stream whose write function fails
// may still report every byte taken, with its error flag set.)
int writePart(void* context, const void* bytes, std::size_t count) {
    std::FILE* output = static_cast<std::FILE*>(context);
    if (std::fwrite(bytes, 1, count, output) != count) return 1;
    return std::ferror(output) != 0 ? 1 : 0;
}

#ifndef _WIN32
// One piece in one gather write of its parts.  A system that takes fewer
// bytes than asked (a pipe, a signal) is asked again for the rest.
int writeParts(void* context, const void* first, std::size_t firstCount, const void* second, std::size_t secondCount) {
    const int descriptor = fileno(static_cast<std::FILE*>(context));
    iovec vectors[2] = {{const_cast<void*>(first), firstCount}, {const_cast<void*>(second), secondCount}};
    iovec* next = vectors;
    for (int left = 2;;) {
        while (left > 0 && next->iov_len == 0) ++next, --left;
        if (left == 0) return 0;
        const ssize_t n = writev(descriptor, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        // Past what was taken: whole parts, then the start of the next.
        auto done = static_cast<std::size_t>(n);
        for (; left > 0 && done >= next->iov_len; ++next, --left) done -= next->iov_len;
        if (left > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}
#endif

}  // namespace

raw2bmp_status streamToOutput(void* work, std::size_t workBytes, std::int64_t rawBytes, std::uint32_t flags,
                              raw2bmp_read_fn read, void* readContext, std::FILE* output) {
#ifndef _WIN32
    if (fileno(output) >= 0)
        return raw2bmp_stream_gather(work, workBytes, rawBytes, flags, read, readContext, writeParts, output);
#endif
    return raw2bmp_stream(work, workBytes, rawBytes, flags, read, readContext, writePart, output);
}

}  // namespace raw2bmp
