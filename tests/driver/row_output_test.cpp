// The program's output ring, fed by the decoders as the program feeds it:
// from a real, unbuffered input file, with the BMP header started, the
// decoder's status deciding between finishRows and flushRows.  What the
// system is handed is watched write by write: through a descriptor
// (batches that lie in two pieces of the ring go out in one gather write)
// and through a stream without one (the rows beyond a batch move instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bmp/bmp_header.h"
#include "decoders/decoders.h"
#include "driver/row_output.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

// An unbuffered input stream as the decoders' source, as the program reads
// its input.
std::int64_t readStream(void* context, void* buffer, std::size_t count) {
    std::FILE* input = static_cast<std::FILE*>(context);
    if (std::ferror(input)) return -1;
    const std::size_t got = std::fread(buffer, 1, count, input);
    return got == 0 && std::ferror(input) ? -1 : static_cast<std::int64_t>(got);
}

struct Converted {
    DecodeStatus status = DecodeStatus::ReadFailed;
    bool written = false;  // what finishRows or flushRows said
};

// Converts raw (which may be shorter than the mode's size) into output
// through a RowOutput: finishRows after a complete decode, flushRows after
// the input ended or failed, as the program does.
Converted convertInto(std::FILE* output, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    TempDir dir;
    writeFile(dir / "in.raw", raw);
    std::FILE* input = std::fopen((dir / "in.raw").c_str(), "rb");
    if (input == nullptr) {
        ADD_FAILURE() << "cannot open the input";
        return {};
    }
    std::setvbuf(input, nullptr, _IONBF, 0);
    const auto work = std::make_unique<DecoderWork>();
    const auto rows = std::make_unique<RowOutput>();
    std::uint8_t header[kBmpHeaderSize];
    std::memcpy(header, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(header, mode.width, mode.height);
    startRows(*rows, output, header);
    Converted c;
    c.status = layoutDecoderOf(mode.kind)->stream(*work, bestRowKernels(), mode, interpolate ? 1 : 0,
                                                  ByteSource{readStream, input}, rowSink(*rows));
    switch (c.status) {
        case DecodeStatus::Complete:
            c.written = finishRows(*rows);
            break;
        case DecodeStatus::Truncated:
        case DecodeStatus::ReadFailed:
            c.written = flushRows(*rows);
            break;
        case DecodeStatus::SinkFailed:
            // Nothing more may go out: both say so and write nothing.
            EXPECT_FALSE(flushRows(*rows));
            EXPECT_FALSE(finishRows(*rows));
            break;
    }
    std::fclose(input);
    return c;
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
Converted convertIntoStream(WriteLog& log, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    std::FILE* out = fopencookie(&log, "wb", cookie_io_functions_t{nullptr, logWrite, nullptr, nullptr});
    if (out == nullptr) {
        ADD_FAILURE() << "fopencookie";
        return {};
    }
    std::setvbuf(out, nullptr, _IONBF, 0);  // as the program's output stream
    const Converted c = convertInto(out, mode, raw, interpolate);
    std::fclose(out);
    return c;
}

// A descriptor, as the program's output has: a socket that keeps the
// boundaries of what is sent in one call (a datagram each), drained by a
// reader, so that each gather write is seen whole.
Converted convertIntoDescriptor(WriteLog& log, const CameraMode& mode, const Bytes& raw, bool interpolate) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair";
        return {};
    }
    std::thread reader([&log, from = ends[1]] {
        std::vector<char> datagram(std::size_t{1} << 20);
        for (ssize_t n; (n = recv(from, datagram.data(), datagram.size(), 0)) > 0;)
            logWrite(&log, datagram.data(), static_cast<std::size_t>(n));
    });
    Converted c;
    std::FILE* out = fdopen(ends[0], "wb");
    if (out != nullptr) {
        std::setvbuf(out, nullptr, _IONBF, 0);
        c = convertInto(out, mode, raw, interpolate);
        std::fclose(out);  // the reader sees the end
    } else {
        ADD_FAILURE() << "fdopen";
        close(ends[0]);
    }
    reader.join();
    close(ends[1]);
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
TEST(RowOutput, WritesEndOnBatchBoundaries) {
    for (const CameraMode& mode : modeTable) {
        if (mode.kind == ModeKind::None) break;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 6);
        for (const bool interpolate : {false, true}) {
            for (const bool descriptor : {true, false}) {
                const std::string label = modeName(mode) + (interpolate ? " -i" : "") +
                                          (descriptor ? ", descriptor" : ", stream without one");
                WriteLog log;
                const Converted c = descriptor ? convertIntoDescriptor(log, mode, raw, interpolate)
                                               : convertIntoStream(log, mode, raw, interpolate);
                EXPECT_EQ(c.status, DecodeStatus::Complete) << label;
                EXPECT_TRUE(c.written) << label;
                expectBatchBoundaries(log, label);
                EXPECT_TRUE(log.bytes == referenceBmp(mode, raw, interpolate)) << label;
            }
        }
    }
}

// After the input ends early, flushRows sends the header and every row
// converted, still in aligned batches and one last write: cuts before the
// first batch is whole, inside later ones, and just before the end.
TEST(RowOutput, RowsBeforeAnEarlyEndAreFlushed) {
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
            const Converted got =
                descriptor ? convertIntoDescriptor(log, c.mode, cut, true) : convertIntoStream(log, c.mode, cut, true);
            EXPECT_EQ(got.status, DecodeStatus::Truncated) << label;
            EXPECT_TRUE(got.written) << label;
            expectBatchBoundaries(log, label);
            ASSERT_EQ(log.bytes.size(), keptBytes) << label;
            EXPECT_TRUE(std::equal(log.bytes.begin(), log.bytes.end(), whole.begin())) << label;
        }
    }
}

// A write that fails stops the output for good.  Failing at the first
// batch, the decoder's next request for room fails (SinkFailed); failing
// at the last write, finishRows says so.  Either way nothing more is
// written.  Through a descriptor, a full device fails the gather writes.
TEST(RowOutput, AFailedWriteStopsTheOutput) {
    for (const CameraMode* mode : {modeByName("c633-1024x768"), modeByName("c330-2304x1728")}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 7);
        const long long fileSize = bmpFileSize(mode->width, mode->height);
        struct Case {
            long long failAfter;
            DecodeStatus status;
        };
        for (const Case& c : {Case{0, DecodeStatus::SinkFailed}, Case{kRowBatchBytes, DecodeStatus::SinkFailed},
                              Case{fileSize - 1, DecodeStatus::Complete}}) {
            const std::string label = modeName(*mode) + ", failing after " + std::to_string(c.failAfter);
            WriteLog log;
            log.failAfter = c.failAfter;
            const Converted got = convertIntoStream(log, *mode, raw, false);
            EXPECT_EQ(got.status, c.status) << label;
            EXPECT_FALSE(got.written) << label;
            EXPECT_TRUE(log.failed) << label;
            EXPECT_EQ(log.writesAfterFailing, 0) << label;
            EXPECT_LE(log.bytes.size(), static_cast<std::size_t>(c.failAfter)) << label;
        }

        std::FILE* full = std::fopen("/dev/full", "wb");
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        std::setvbuf(full, nullptr, _IONBF, 0);
        const Converted got = convertInto(full, *mode, raw, false);
        std::fclose(full);
        EXPECT_EQ(got.status, DecodeStatus::SinkFailed) << modeName(*mode) << " into /dev/full";
    }
}

}  // namespace
