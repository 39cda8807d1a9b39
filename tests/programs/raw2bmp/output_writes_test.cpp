// The program's output: the library's stream written to the output as the
// program writes it, from a real, unbuffered input file.  What the system
// is handed is watched write by write: through a descriptor (batches that
// lie in two parts of the ring go out in one gather write) and through a
// stream without one (the rows beyond a batch move instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "api/raw2bmp.h"
#include "bmp/bmp_header.h"
#include "bmp/row_batches.h"
#include "programs/raw2bmp/output_writes.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"
#include "tools/fixture/stdio_stream.h"

namespace {

// The command's work holds the library's.
TEST(OutputWrites, TheCommandsWorkHoldsTheStreams) { EXPECT_LE(raw2bmp_work_bytes(), kCommandWorkBytes); }

// Converts raw (which may be shorter than the mode's size) into output as
// the program does.
raw2bmp_status convertInto(std::FILE* output, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    TempDir dir;
    writeFile(dir / "in.raw", raw);
    std::FILE* input = std::fopen((dir / "in.raw").c_str(), "rb");
    if (input == nullptr) {
        ADD_FAILURE() << "cannot open the input";
        return RAW2BMP_BAD_ARGUMENT;
    }
    std::setvbuf(input, nullptr, _IONBF, 0);
    const auto work = std::make_unique<unsigned char[]>(kCommandWorkBytes);
    const raw2bmp_status status = streamToOutput(work.get(), kCommandWorkBytes, mode.fileSize,
                                                 interpolate ? RAW2BMP_INTERPOLATE : 0, readStream, input, output);
    std::fclose(input);
    return status;
}

// The output as the system is handed it: the bytes, and each write's size.
// A stream without a descriptor may be made to fail once it has taken
// failAfter bytes (a cookie's write fails by returning 0: fopencookie's
// contract); it counts the writes asked of it after failing.
struct WriteLog {
    Bytes bytes;
    std::vector<std::size_t> writes;
    long long failAfter = -1;
    bool failed = false;
    int writesAfterFailing = 0;
};

ssize_t logWrite(void* cookie, const char* data, std::size_t size) {
    auto* log = static_cast<WriteLog*>(cookie);
    if (log->failed) {
        ++log->writesAfterFailing;
        return 0;
    }
    if (log->failAfter >= 0 && static_cast<long long>(log->bytes.size() + size) > log->failAfter) {
        log->failed = true;
        return 0;
    }
    log->bytes.insert(log->bytes.end(), data, data + size);
    log->writes.push_back(size);
    return static_cast<ssize_t>(size);
}

// A stream with no file descriptor: the rows go through the C library, and
// each of its writes reaches logWrite.
raw2bmp_status convertIntoStream(WriteLog& log, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    std::FILE* out = fopencookie(&log, "wb", cookie_io_functions_t{nullptr, logWrite, nullptr, nullptr});
    if (out == nullptr) {
        ADD_FAILURE() << "fopencookie";
        return RAW2BMP_BAD_ARGUMENT;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);  // as the program's output stream
    const raw2bmp_status c = convertInto(out, mode, raw, interpolate);
    std::fclose(out);
    return c;
}

// The program's gather writes, seen as it makes them: the suite is linked
// with -Wl,--wrap=writev, so every writev of the command's code comes here
// first.  Those into the watched descriptor are logged as the system took
// them; every write goes on to the system's writev.  (A socket that keeps
// each write as a datagram would show the same, but the kernel needs each
// 128 KiB write there in one allocation of 64 KiB contiguous memory, and
// answers ENOBUFS when memory is short: a failure of the watching, which
// no output of a user's has.)
int watchedDescriptor = -1;
WriteLog* watchedLog = nullptr;

}  // namespace

extern "C" ssize_t __real_writev(int descriptor, const iovec* vectors, int count);
extern "C" ssize_t __wrap_writev(int descriptor, const iovec* vectors, int count) {
    const ssize_t taken = __real_writev(descriptor, vectors, count);
    if (descriptor == watchedDescriptor && taken > 0) watchedLog->writes.push_back(static_cast<std::size_t>(taken));
    return taken;
}

namespace {

// A descriptor, as the program's output has: a file of a real file system,
// its gather writes watched, its bytes read back at the end.
raw2bmp_status convertIntoDescriptor(WriteLog& log, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    TempDir dir;
    std::FILE* out = std::fopen((dir / "out.bmp").c_str(), "wb");
    if (out == nullptr) {
        ADD_FAILURE() << "cannot create the output";
        return RAW2BMP_BAD_ARGUMENT;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    watchedDescriptor = fileno(out);
    watchedLog = &log;
    const raw2bmp_status c = convertInto(out, mode, raw, interpolate);
    watchedDescriptor = -1;
    watchedLog = nullptr;
    EXPECT_EQ(std::fclose(out), 0);
    log.bytes = readFile(dir / "out.bmp");
    return c;
}

// Every write but the last ends on a multiple of the batch size in the
// file, header included.
void expectBatchBoundaries(const WriteLog& log, const std::string& label) {
    ASSERT_FALSE(log.writes.empty()) << label;
    std::size_t end = 0;
    for (std::size_t i = 0; i + 1 < log.writes.size(); ++i) {
        end += log.writes[i];
        EXPECT_EQ(end % kRowBatchBytes, 0u) << label << ", write " << i;
    }
}

// In every mode with and without interpolation, through a descriptor and
// through a stream without one, the writes end on batch boundaries and the
// bytes are the whole right file.
TEST(OutputWrites, WritesEndOnBatchBoundaries) {
    for (const CameraMode& mode : modeTable) {
        if (mode.kind == ModeKind::None) break;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 6);
        for (const bool interpolate : {false, true}) {
            const Bytes want = referenceBmp(mode, raw, interpolate);
            for (const bool descriptor : {true, false}) {
                const std::string label = modeName(mode) + (interpolate ? " -i" : "") +
                                          (descriptor ? ", descriptor" : ", stream without one");
                WriteLog log;
                const raw2bmp_status c = descriptor ? convertIntoDescriptor(log, mode, raw, interpolate)
                                                    : convertIntoStream(log, mode, raw, interpolate);
                EXPECT_EQ(c, RAW2BMP_OK) << label;
                expectBatchBoundaries(log, label);
                EXPECT_TRUE(log.bytes == want) << label;
            }
        }
    }
}

// After the input ends early, the header and every row
// converted, still in aligned batches and one last write: cuts before the
// first batch is whole, inside later ones, and just before the end.
TEST(OutputWrites, RowsBeforeAnEarlyEndAreFlushed) {
    const CameraMode& planar = *modeByName("c633-1024x768");
    const CameraMode& packed = *modeByName("c330-2304x1728");
    struct Case {
        const CameraMode& mode;
        std::size_t cutAt;
        int rowsKept;
    };
    const std::size_t block = 3 * static_cast<std::size_t>(planar.width);
    const auto stride = static_cast<std::size_t>(packed.rowStride);
    const Case cases[] = {
        {planar, 0, 0},
        {planar, 20 * block + 5, 38},
        {planar, 300 * block, 598},
        {planar, static_cast<std::size_t>(planar.fileSize) - 1, planar.height - 4},
        {packed, 10 * stride, 10},
        {packed, 1000 * stride + 1, 1000},
        {packed, static_cast<std::size_t>(packed.fileSize) - 1, packed.height - 1},
    };
    for (const Case& c : cases) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(c.mode.fileSize), 12);
        const Bytes whole = referenceBmp(c.mode, raw, true);
        const std::size_t keptBytes = kBmpHeaderSize + static_cast<std::size_t>(c.rowsKept) * c.mode.width * 3;
        for (const bool descriptor : {true, false}) {
            const std::string label = modeName(c.mode) + " cut at " + std::to_string(c.cutAt) +
                                      (descriptor ? ", descriptor" : ", stream without one");
            const Bytes cut(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(c.cutAt));
            WriteLog log;
            const raw2bmp_status got =
                descriptor ? convertIntoDescriptor(log, c.mode, cut, true) : convertIntoStream(log, c.mode, cut, true);
            EXPECT_EQ(got, RAW2BMP_TRUNCATED) << label;
            expectBatchBoundaries(log, label);
            ASSERT_EQ(log.bytes.size(), keptBytes) << label;
            EXPECT_TRUE(std::equal(log.bytes.begin(), log.bytes.end(), whole.begin())) << label;
        }
    }
}

// A write that fails stops the output for good, at the first batch, a
// later one or the last write, and the stream says so; nothing more is
// written.  Through a descriptor, a full device fails the gather writes.
TEST(OutputWrites, AFailedWriteStopsTheOutput) {
    for (const CameraMode* mode : {modeByName("c633-1024x768"), modeByName("c330-2304x1728")}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 7);
        const long long fileSize = bmpFileSize(mode->width, mode->height);
        for (const long long failAfter : {0LL, static_cast<long long>(kRowBatchBytes), fileSize - 1}) {
            const std::string label = modeName(*mode) + ", failing after " + std::to_string(failAfter);
            WriteLog log;
            log.failAfter = failAfter;
            EXPECT_EQ(convertIntoStream(log, *mode, raw, false), RAW2BMP_WRITE_FAILED) << label;
            EXPECT_TRUE(log.failed) << label;
            EXPECT_EQ(log.writesAfterFailing, 0) << label;
            EXPECT_LE(log.bytes.size(), static_cast<std::size_t>(failAfter)) << label;
        }

        std::FILE* full = std::fopen("/dev/full", "wb");
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        std::setvbuf(full, nullptr, _IONBF, 0);
        const raw2bmp_status got = convertInto(full, *mode, raw, false);
        std::fclose(full);
        EXPECT_EQ(got, RAW2BMP_WRITE_FAILED) << modeName(*mode) << " into /dev/full";
    }
}

}  // namespace
