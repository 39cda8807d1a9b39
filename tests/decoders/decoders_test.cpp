// The decoders on their own: RAW bytes from memory, in reads of any size,
// into a sink that collects the rows, checked against the reference
// decoder; how they end when the input ends early or fails and when the
// sink fails; and the in-memory frame conversions with any row stride.
// (The output ring is tested through the program in programs/raw2bmp/output_writes_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoders/decoders.h"
#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

// RAW bytes from memory.  Each read delivers at most the next size of a
// cycle (as many as asked when there is none); after end bytes the source
// says its end (0), or fails (a negative return) when fails is set.  It
// counts the calls made after that: the decoders must make none.
struct MemorySource {
    const Bytes* bytes = nullptr;
    std::size_t end = 0;
    bool fails = false;
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    std::size_t calls = 0;
    bool over = false;
    int askedAfterItsEnd = 0;

    ByteSource source() { return {read, this}; }

    static std::int64_t read(void* context, void* buffer, std::size_t count) {
        MemorySource& s = *static_cast<MemorySource*>(context);
        if (s.over) {
            ++s.askedAfterItsEnd;
            return s.fails ? -1 : 0;
        }
        std::size_t n = std::min(count, s.end - s.at);
        if (!s.sizes.empty()) n = std::min(n, s.sizes[s.calls % s.sizes.size()]);
        ++s.calls;
        if (n == 0) {
            s.over = true;
            return s.fails ? -1 : 0;
        }
        std::memcpy(buffer, s.bytes->data() + s.at, n);
        s.at += n;
        return static_cast<std::int64_t>(n);
    }
};

// A sink that collects the rows.  It hands out room from two buffers in
// turn, at varied alignments, with guard bytes on both sides, and takes a
// room's bytes when it is asked again (or the conversion has ended): a
// decoder that writes outside its room, or into a room it has given back,
// shows.  The request numbered failAt fails; it counts the calls after
// that, and any request that is not whole rows of at most kRequestBytes.
struct CollectingSink {
    static constexpr std::size_t kGuard = kRowSlack;
    static constexpr std::uint8_t kUnwritten = 0xEE;

    int rowBytes = 0;
    int failAt = -1;
    Bytes rows;
    Bytes buffers[2];
    std::uint8_t* given = nullptr;
    int givenBytes = 0;
    int requests = 0;
    bool failed = false;
    int askedAfterFailing = 0;
    int badRequests = 0;
    int outsideWrites = 0;

    RowSink sink() { return {room, this}; }

    void take() {
        if (given == nullptr) return;
        const Bytes& buffer = buffers[requests % 2];
        const std::uint8_t* const first = given;
        const std::uint8_t* const last = given + givenBytes;
        const auto written = [](std::uint8_t b) { return b != kUnwritten; };
        outsideWrites += static_cast<int>(std::count_if(buffer.data(), first, written));
        outsideWrites += static_cast<int>(std::count_if(last, buffer.data() + buffer.size(), written));
        rows.insert(rows.end(), first, last);
        given = nullptr;
    }

    static std::uint8_t* room(void* context, int bytes) {
        CollectingSink& s = *static_cast<CollectingSink*>(context);
        if (s.failed) {
            ++s.askedAfterFailing;
            return nullptr;
        }
        s.take();
        if (s.requests == s.failAt) {
            s.failed = true;
            return nullptr;
        }
        if (bytes <= 0 || bytes % s.rowBytes != 0 || bytes > kRequestBytes) ++s.badRequests;
        ++s.requests;
        Bytes& buffer = s.buffers[s.requests % 2];
        const std::size_t offset = kGuard + static_cast<std::size_t>(s.requests % 3) * 21;
        buffer.assign(offset + static_cast<std::size_t>(std::max(bytes, 0)) + kGuard, kUnwritten);
        s.given = buffer.data() + offset;
        s.givenBytes = bytes;
        return s.given;
    }
};

struct Input {
    std::size_t end;
    bool fails = false;
    std::vector<std::size_t> sizes = {};
};

struct Decoded {
    DecodeStatus status;
    Bytes rows;
    int requests;
    std::size_t read;  // bytes the source delivered
};

// Decodes raw in mode from a MemorySource as input says, with working
// storage of its own (filled with garbage first: a decoder may rely on
// nothing in it), checking that the source and the sink were used as
// their contracts say.
Decoded decode(const CameraMode& mode, const Bytes& raw, bool interpolate, const Input& input, int sinkFailsAt = -1,
               const RowKernels& kernels = bestRowKernels()) {
    const auto work = std::make_unique<DecoderWork>();
    std::memset(static_cast<void*>(work.get()), 0x5A, sizeof(DecoderWork));
    MemorySource source;
    source.bytes = &raw;
    source.end = std::min(input.end, raw.size());
    source.fails = input.fails;
    source.sizes = input.sizes;
    CollectingSink sink;
    sink.rowBytes = mode.width * 3;
    sink.failAt = sinkFailsAt;
    const DecodeStatus status =
        layoutDecoderOf(mode.kind)->stream(*work, kernels, mode, interpolate ? 1 : 0, source.source(), sink.sink());
    sink.take();
    EXPECT_EQ(source.askedAfterItsEnd, 0)
        << "the source was asked again after it " << (input.fails ? "failed" : "ended");
    EXPECT_EQ(sink.askedAfterFailing, 0) << "the sink was asked again after it failed";
    EXPECT_EQ(sink.badRequests, 0) << "requests for room that are not whole rows of at most kRequestBytes";
    EXPECT_EQ(sink.outsideWrites, 0) << "bytes written outside the room given";
    return {status, std::move(sink.rows), sink.requests, source.at};
}

// The reference rows: the BMP body without its two-byte trailer.
Bytes referenceRows(const CameraMode& mode, const Bytes& raw, bool interpolate) {
    Bytes body = referenceBmpBody(mode, raw, interpolate);
    body.resize(body.size() - 2);
    return body;
}

const CameraMode& kPlanar = *modeByName("c633-1024x768");
const CameraMode& kPacked = *modeByName("c330-2304x1728");
constexpr std::size_t kAll = ~std::size_t{0};

TEST(Decoders, UniformPlanarImage) {
    const CameraMode& mode = kPlanar;
    Bytes raw(static_cast<std::size_t>(mode.fileSize), 100);
    for (int k = 0; k < mode.height / 2; ++k)
        std::fill_n(raw.begin() + static_cast<long>(k) * 3 * mode.width + mode.width, mode.width, 128);
    for (bool interpolate : {false, true}) {
        const Decoded got = decode(mode, raw, interpolate, {kAll});
        EXPECT_EQ(got.status, DecodeStatus::Complete);
        EXPECT_TRUE(got.rows == Bytes(static_cast<std::size_t>(mode.width) * mode.height * 3, 100));
    }
}

TEST(Decoders, PackedPaddingIsIgnored) {
    const CameraMode& mode = kPacked;
    Bytes raw = randomBytes(static_cast<std::size_t>(mode.fileSize), 99);
    const Decoded first = decode(mode, raw, true, {kAll});
    for (int r = 0; r < mode.height; ++r)
        for (int i = 2 * mode.width; i < mode.rowStride; ++i)
            raw[static_cast<std::size_t>(r) * mode.rowStride + i] ^= 0x5A;
    EXPECT_TRUE(decode(mode, raw, true, {kAll}).rows == first.rows);
}

// Whatever sizes the source's reads come in (one byte at a time, sizes
// that split blocks and batches, or all that is asked), the rows are the
// reference decoder's, one or two at a time as the layout makes them.
TEST(Decoders, ReadsOfAnySizeGiveTheSameRows) {
    const std::vector<std::size_t> patterns[] = {{}, {1}, {1, 7, 3071, 65536, 131073, 5}};
    for (const CameraMode* mode : {&kPlanar, &kPacked}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 41);
        for (const bool interpolate : {false, true}) {
            const Bytes want = referenceRows(*mode, raw, interpolate);
            for (const std::vector<std::size_t>& sizes : patterns) {
                std::string label = modeName(*mode) + (interpolate ? " -i" : "") + ", reads of at most";
                for (const std::size_t size : sizes) label.append(" ").append(std::to_string(size));
                if (sizes.empty()) label.append(" what is asked");
                const Decoded got = decode(*mode, raw, interpolate, {kAll, false, sizes});
                EXPECT_EQ(got.status, DecodeStatus::Complete) << label;
                EXPECT_EQ(got.requests, mode->kind == ModeKind::Planar ? mode->height / 2 : mode->height) << label;
                EXPECT_TRUE(got.rows == want) << label;
            }
        }
    }
}

// A source that goes on past the RAW file (a pipe, a socket, a longer
// buffer) is read exactly to the file's end, never beyond: the decoder
// finishes without waiting for more.
TEST(Decoders, NothingPastTheFileIsRead) {
    for (const CameraMode* mode : {&kPlanar, &kPacked}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 43);
        Bytes longer = raw;
        longer.resize(raw.size() + 300000, 7);
        for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{}, {1000}}) {
            const Decoded got = decode(*mode, longer, false, {kAll, false, sizes});
            EXPECT_EQ(got.status, DecodeStatus::Complete) << modeName(*mode);
            EXPECT_EQ(got.read, raw.size()) << modeName(*mode);
            EXPECT_TRUE(got.rows == referenceRows(*mode, raw, false)) << modeName(*mode);
        }
    }
}

// A source that ends or fails before the mode's size.  Planar reads one
// block ahead, so a cut inside block k + 1 leaves the rows of blocks 0 to
// k - 1; packed leaves every complete stored row before the cut.  The
// input is read in batches of whole blocks (planar) or stored rows
// (packed): cuts at a batch's end, just before and after it, and one block
// into the second batch.  An end gives Truncated, a failure ReadFailed
// (after the bytes before it, delivered whole or in pieces), and either
// way the rows kept are the same.
TEST(Decoders, InputThatStopsEarlyKeepsCompleteRowsOnly) {
    struct Case {
        const CameraMode& mode;
        std::size_t cutAt;  // bytes of input delivered
        int rowsKept;
    };
    const std::size_t block = 3 * static_cast<std::size_t>(kPlanar.width);
    const std::size_t planarBatch = kInputBatchBytes / block * block;
    const int planarBatchBlocks = static_cast<int>(planarBatch / block);
    const std::size_t stride = static_cast<std::size_t>(kPacked.rowStride);
    const std::size_t packedBatch = kInputBatchBytes / stride * stride;
    const int packedBatchRows = static_cast<int>(packedBatch / stride);
    const auto planarSize = static_cast<std::size_t>(kPlanar.fileSize);
    const auto packedSize = static_cast<std::size_t>(kPacked.fileSize);
    const Case cases[] = {
        {kPlanar, 0, 0},
        {kPlanar, 100, 0},
        {kPlanar, block, 0},          // block 0 whole, block 1 missing
        {kPlanar, block + 1, 0},      // cut inside block 1: nothing
        {kPlanar, 2 * block, 2},      // blocks 0 and 1 whole: block 0's rows only
        {kPlanar, 3 * block - 1, 2},  // cut inside block 2
        {kPlanar, planarBatch - 1, 2 * (planarBatchBlocks - 2)},
        {kPlanar, planarBatch, 2 * (planarBatchBlocks - 1)},
        {kPlanar, planarBatch + 1, 2 * (planarBatchBlocks - 1)},
        {kPlanar, planarBatch + block, 2 * planarBatchBlocks},
        {kPlanar, planarSize - 1, kPlanar.height - 4},
        {kPacked, 0, 0},
        {kPacked, stride - 1, 0},
        {kPacked, 3 * stride + 7, 3},
        {kPacked, packedBatch - 1, packedBatchRows - 1},
        {kPacked, packedBatch, packedBatchRows},
        {kPacked, packedBatch + 1, packedBatchRows},
        {kPacked, packedBatch + stride, packedBatchRows + 1},
        {kPacked, packedSize - 1, kPacked.height - 1},
    };
    const Bytes raw[2] = {randomBytes(planarSize, 5), randomBytes(packedSize, 5)};
    const Bytes references[2] = {referenceRows(kPlanar, raw[0], true), referenceRows(kPacked, raw[1], true)};
    for (const Case& c : cases) {
        const int which = &c.mode == &kPlanar ? 0 : 1;
        const std::size_t keptBytes = static_cast<std::size_t>(c.rowsKept) * c.mode.width * 3;
        for (const bool fails : {false, true}) {
            for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{}, {4096, 1, 65539}}) {
                const std::string label = modeName(c.mode) + (fails ? " failing" : " ending") + " at " +
                                          std::to_string(c.cutAt) + (sizes.empty() ? "" : ", short reads");
                const Decoded got = decode(c.mode, raw[which], true, {c.cutAt, fails, sizes});
                EXPECT_EQ(got.status, fails ? DecodeStatus::ReadFailed : DecodeStatus::Truncated) << label;
                ASSERT_EQ(got.rows.size(), keptBytes) << label;
                EXPECT_TRUE(std::equal(got.rows.begin(), got.rows.end(), references[which].begin())) << label;
            }
        }
    }
}

// A sink that fails (at the first request, the second, one in the middle,
// the last) ends the conversion with SinkFailed, asked nothing more; the
// rooms it gave before hold their rows.
TEST(Decoders, AFailingSinkEndsTheConversion) {
    for (const CameraMode* mode : {&kPlanar, &kPacked}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 8);
        const Bytes want = referenceRows(*mode, raw, false);
        const int requests = mode->kind == ModeKind::Planar ? mode->height / 2 : mode->height;
        const std::size_t requestBytes = want.size() / static_cast<std::size_t>(requests);
        for (const int failAt : {0, 1, requests / 2, requests - 1}) {
            const std::string label = modeName(*mode) + ", sink failing at request " + std::to_string(failAt);
            const Decoded got = decode(*mode, raw, false, {kAll}, failAt);
            EXPECT_EQ(got.status, DecodeStatus::SinkFailed) << label;
            ASSERT_EQ(got.rows.size(), static_cast<std::size_t>(failAt) * requestBytes) << label;
            EXPECT_TRUE(std::equal(got.rows.begin(), got.rows.end(), want.begin())) << label;
        }
    }
}

// Conversions in different threads, each with storage of its own, do not
// meet: every one gives its own picture.
TEST(Decoders, ConcurrentConversionsDoNotMeet) {
    struct Job {
        const CameraMode* mode;
        bool interpolate;
        Bytes raw, want;
        Decoded got{DecodeStatus::Complete, {}, 0, 0};
    };
    std::vector<Job> jobs;
    for (const CameraMode* mode : {&kPlanar, &kPacked})
        for (const bool interpolate : {false, true}) {
            Job job{mode, interpolate, randomBytes(static_cast<std::size_t>(mode->fileSize), 60u + jobs.size()), {}};
            job.want = referenceRows(*mode, job.raw, interpolate);
            jobs.push_back(std::move(job));
        }
    std::vector<std::thread> threads;
    for (Job& job : jobs)
        threads.emplace_back([&job] { job.got = decode(*job.mode, job.raw, job.interpolate, {kAll, false, {65536}}); });
    for (std::thread& thread : threads) thread.join();
    for (const Job& job : jobs) {
        const std::string label = modeName(*job.mode) + (job.interpolate ? " -i" : "");
        EXPECT_EQ(job.got.status, DecodeStatus::Complete) << label;
        EXPECT_TRUE(job.got.rows == job.want) << label;
    }
}

// The frame conversions put row i at rows + i * stride and touch nothing
// else: top-down with padding between the rows (rows that start at any
// alignment), and bottom-up (a negative stride from the buffer's last row),
// without and with padding, in every kernel variant.
TEST(Decoders, FrameRowsGoWhereTheStrideSays) {
    constexpr std::uint8_t kUntouched = 0xC3;
    constexpr std::size_t kGuard = kRowSlack;
    const auto lines = std::make_unique<ChromaLines>();
    for (const CameraMode* mode : {&kPlanar, &kPacked}) {
        const Bytes raw = randomBytes(static_cast<std::size_t>(mode->fileSize), 77);
        const std::ptrdiff_t rowBytes = 3 * static_cast<std::ptrdiff_t>(mode->width);
        for (const bool interpolate : {false, true}) {
            const Bytes want = referenceRows(*mode, raw, interpolate);
            for (const std::ptrdiff_t stride : {rowBytes + 1, rowBytes + 64, -rowBytes, -(rowBytes + 45)}) {
                const std::size_t span = static_cast<std::size_t>(std::abs(stride)) * (mode->height - 1) + rowBytes;
                Bytes expected(kGuard + span + kGuard, kUntouched);
                std::uint8_t* const first = expected.data() + kGuard + (stride < 0 ? span - rowBytes : 0);
                for (int i = 0; i < mode->height; ++i)
                    std::copy_n(want.begin() + i * rowBytes, rowBytes, first + i * stride);
                for (const RowKernels* kernels : availableVariants()) {
                    const std::string label = modeName(*mode) + (interpolate ? " -i" : "") + ", stride " +
                                              std::to_string(stride) + ", " + kernels->name;
                    Bytes got(expected.size(), kUntouched);
                    std::memset(static_cast<void*>(lines.get()), 0x5A, sizeof(ChromaLines));
                    layoutDecoderOf(mode->kind)
                        ->frame(*lines, *kernels, raw.data(), *mode, interpolate ? 1 : 0,
                                got.data() + (first - expected.data()), stride);
                    EXPECT_TRUE(got == expected) << label;
                }
            }
        }
    }
}

}  // namespace
