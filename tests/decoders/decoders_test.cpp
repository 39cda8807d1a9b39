#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bmp/bmp_header.h"
#include "decoders/decoders.h"
#include "decoders/line_storage.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

struct DecodeResult {
    int result = -1;
    Bytes output;
    std::string printed;
};

Bytes readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    Bytes all;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.insert(all.end(), chunk, chunk + n);
    return all;
}

// Runs the mode's decoder from a real file holding raw into a real file,
// with the mode's BMP header staged as the driver stages it: the output is
// the whole file.
DecodeResult decode(const CameraMode& mode, const Bytes& raw, bool interpolate, std::FILE* output = nullptr) {
    std::FILE* in = std::tmpfile();
    if (!raw.empty()) std::fwrite(raw.data(), 1, raw.size(), in);
    std::rewind(in);
    std::FILE* out = output != nullptr ? output : std::tmpfile();
    std::uint8_t header[kBmpHeaderSize];
    std::copy(std::begin(bmpHeaderTemplate), std::end(bmpHeaderTemplate), header);
    fillBmpHeader(header, mode.width, mode.height);
    stageHeader(header);
    DecodeResult r;
    testing::internal::CaptureStdout();
    r.result = layoutDecoderOf(mode.kind)->stream(out, in, mode, interpolate ? 1 : 0, "out.bmp", "in.raw");
    std::fflush(stdout);
    r.printed = testing::internal::GetCapturedStdout();
    if (output == nullptr) {
        r.output = readAll(out);
        std::fclose(out);
    }
    std::fclose(in);
    return r;
}

const CameraMode& kPlanar = *modeByName("c633-1024x768");
const CameraMode& kPacked = *modeByName("c330-2304x1728");

TEST(Decoders, UniformPlanarImage) {
    const CameraMode& mode = kPlanar;
    Bytes raw(static_cast<std::size_t>(mode.fileSize), 100);
    for (int k = 0; k < mode.height / 2; ++k)
        std::fill_n(raw.begin() + static_cast<long>(k) * 3 * mode.width + mode.width, mode.width, 128);
    for (bool interpolate : {false, true}) {
        const DecodeResult got = decode(mode, raw, interpolate);
        ASSERT_EQ(got.output.size(), 2359352u);
        Bytes want(got.output.size() - 54 - 2, 100);
        want.push_back(0);
        want.push_back(0);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.output.begin() + 54));
    }
}

TEST(Decoders, PackedPaddingIsIgnored) {
    const CameraMode& mode = kPacked;
    Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 99);
    const DecodeResult first = decode(mode, raw, true);
    for (int r = 0; r < mode.height; ++r)
        for (int i = 2 * mode.width; i < mode.rowStride; ++i)
            raw[static_cast<std::size_t>(r) * mode.rowStride + i] ^= 0x5A;
    EXPECT_TRUE(decode(mode, raw, true).output == first.output);
}

// A stream that delivers fewer bytes than the mode needs.  Planar reads one
// block ahead, so a cut inside block k + 1 leaves the header and the rows of
// blocks 0 to k - 1; packed leaves every complete stored row before the cut.
// The input is read in batches of whole blocks (planar) or stored rows
// (packed): cuts at a batch's end, just before and after it, and one block
// into the second batch.  The output goes out in batches of its own, with
// the header in the first: the rows of an input batch straddle them.
TEST(Decoders, ShortReadKeepsCompleteRowsOnly) {
    struct Case {
        const CameraMode& mode;
        long cutAt;  // bytes of input delivered
        int rowsKept;
    };
    const long block = 3L * kPlanar.width;
    const long planarBatch = kInputBatchBytes / block * block;
    const int planarBatchBlocks = static_cast<int>(planarBatch / block);
    const long stride = kPacked.rowStride;
    const long packedBatch = kInputBatchBytes / stride * stride;
    const int packedBatchRows = static_cast<int>(packedBatch / stride);
    const Case cases[] = {
        {kPlanar, 0, 0},
        {kPlanar, 100, 0},
        {kPlanar, block, 0},          // block 0 whole, block 1 missing
        {kPlanar, block + 1, 0},      // cut inside block 1: header alone
        {kPlanar, 2 * block, 2},      // blocks 0 and 1 whole: block 0's rows only
        {kPlanar, 3 * block - 1, 2},  // cut inside block 2
        {kPlanar, planarBatch - 1, 2 * (planarBatchBlocks - 2)},
        {kPlanar, planarBatch, 2 * (planarBatchBlocks - 1)},
        {kPlanar, planarBatch + 1, 2 * (planarBatchBlocks - 1)},
        {kPlanar, planarBatch + block, 2 * planarBatchBlocks},
        {kPlanar, kPlanar.fileSize - 1, kPlanar.height - 4},
        {kPacked, 0, 0},
        {kPacked, stride - 1, 0},
        {kPacked, 3 * stride + 7, 3},
        {kPacked, packedBatch - 1, packedBatchRows - 1},
        {kPacked, packedBatch, packedBatchRows},
        {kPacked, packedBatch + 1, packedBatchRows},
        {kPacked, packedBatch + stride, packedBatchRows + 1},
        {kPacked, kPacked.fileSize - 1, kPacked.height - 1},
    };
    const Bytes raw[2] = {randomBytes(static_cast<std::size_t>(kPlanar.fileSize), 5),
                          randomBytes(static_cast<std::size_t>(kPacked.fileSize), 5)};
    const Bytes references[2] = {referenceBmp(kPlanar, raw[0], true), referenceBmp(kPacked, raw[1], true)};
    for (const Case& c : cases) {
        const CameraMode& mode = c.mode;
        const int which = &mode == &kPlanar ? 0 : 1;
        const Bytes& want = references[which];
        const std::string label = modeName(mode) + " cut at " + std::to_string(c.cutAt);
        const DecodeResult got = decode(mode, Bytes(raw[which].begin(), raw[which].begin() + c.cutAt), true);
        EXPECT_EQ(got.result, 1) << label;
        EXPECT_EQ(got.printed, "in.raw read error\n") << label;
        const std::size_t keptBytes = kBmpHeaderSize + static_cast<std::size_t>(c.rowsKept) * mode.width * 3;
        ASSERT_EQ(got.output.size(), keptBytes) << label;
        EXPECT_TRUE(std::equal(got.output.begin(), got.output.end(), want.begin())) << label;
    }
}

// The output as the system is handed it: the bytes, and each write's size.
struct WriteLog {
    Bytes bytes;
    std::vector<std::size_t> writes;
};

ssize_t logWrite(void* cookie, const char* data, std::size_t size) {
    auto* log = static_cast<WriteLog*>(cookie);
    log->bytes.insert(log->bytes.end(), data, data + size);
    log->writes.push_back(size);
    return static_cast<ssize_t>(size);
}

// A stream with no file descriptor: the rows go through the C library, and
// each of its writes reaches logWrite.
WriteLog decodeIntoStream(const CameraMode& mode, const Bytes& raw, bool interpolate, int& result) {
    WriteLog log;
    std::FILE* out = fopencookie(&log, "wb", cookie_io_functions_t{nullptr, logWrite, nullptr, nullptr});
    if (out == nullptr) return log;
    std::setvbuf(out, nullptr, _IONBF, 0);  // as the program's output stream
    result = decode(mode, raw, interpolate, out).result;
    std::fclose(out);
    return log;
}

// A descriptor, as the program's output has: a socket that keeps the
// boundaries of what is sent in one call (a datagram each), drained by a
// reader, so that each gather write is seen whole.
WriteLog decodeIntoDescriptor(const CameraMode& mode, const Bytes& raw, bool interpolate, int& result) {
    WriteLog log;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return log;
    std::thread reader([&log, from = ends[1]] {
        std::vector<char> datagram(std::size_t{1} << 20);
        for (ssize_t n; (n = recv(from, datagram.data(), datagram.size(), 0)) > 0;)
            logWrite(&log, datagram.data(), static_cast<std::size_t>(n));
    });
    std::FILE* out = fdopen(ends[0], "wb");
    if (out != nullptr) {
        std::setvbuf(out, nullptr, _IONBF, 0);
        result = decode(mode, raw, interpolate, out).result;
        std::fclose(out);  // the reader sees the end
    } else {
        close(ends[0]);
    }
    reader.join();
    close(ends[1]);
    return log;
}

// Every write but the last ends on a multiple of the batch size in the
// file, header included, in every mode with and without interpolation,
// and the bytes are the whole right file: through a descriptor (batches
// that lie in two pieces of the ring go out in one gather write) and
// through a stream without one (the rows beyond a batch move instead).
TEST(Decoders, WritesEndOnBatchBoundaries) {
    for (const CameraMode& mode : modeTable) {
        if (mode.kind == ModeKind::None) break;
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 6);
        for (const bool interpolate : {false, true}) {
            for (const bool descriptor : {true, false}) {
                const std::string label = modeName(mode) + (interpolate ? " -i" : "") +
                                          (descriptor ? ", descriptor" : ", stream without one");
                int result = -1;
                const WriteLog log = descriptor ? decodeIntoDescriptor(mode, raw, interpolate, result)
                                                : decodeIntoStream(mode, raw, interpolate, result);
                EXPECT_EQ(result, 0) << label;
                ASSERT_FALSE(log.writes.empty()) << label;
                std::size_t end = 0;
                for (std::size_t i = 0; i + 1 < log.writes.size(); ++i) {
                    end += log.writes[i];
                    EXPECT_EQ(end % kRowBatchBytes, 0u) << label << ", write " << i;
                }
                EXPECT_TRUE(log.bytes == referenceBmp(mode, raw, interpolate)) << label;
            }
        }
    }
}

TEST(Decoders, WriteFailureIsReported) {
    for (const CameraMode& mode : {kPlanar, kPacked}) {
        std::FILE* full = std::fopen("/dev/full", "wb");
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        const DecodeResult got = decode(mode, Bytes(static_cast<std::size_t>(mode.fileSize), 7), false, full);
        std::fclose(full);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.printed, "out.bmp write error\n");
    }
}

}  // namespace
