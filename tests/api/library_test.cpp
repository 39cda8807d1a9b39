// The library as a program sees it: the C functions of raw2bmp.h, checked
// against the plain reference decoder of the test support and, for inputs
// that end early, against what the raw2bmp command leaves.
#include "api/raw2bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/fixture/raw_encoder.h"

namespace {

constexpr std::size_t kHeaderBytes = 54;

// The fixture's mode record for a library mode, for the reference decoder.
const CameraMode& fixtureMode(const raw2bmp_mode& mode) {
    std::string name = mode.camera;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    name.append("-").append(std::to_string(mode.width)).append("x").append(std::to_string(mode.height));
    const CameraMode* found = modeByName(name);
    if (found == nullptr) throw std::runtime_error("the fixture has no mode " + name);
    return *found;
}

const raw2bmp_mode& modeAt(std::size_t index) { return *raw2bmp_mode_at(index); }

// The smallest modes of each layout: the tests that try many cases on one
// picture use these.
const raw2bmp_mode& smallPlanar() { return *raw2bmp_detect(1024 * 768 * 3 / 2); }
const raw2bmp_mode& packedMode() { return *raw2bmp_detect(4768 * 1728); }

Bytes rawFor(const raw2bmp_mode& mode, std::uint32_t seed) {
    return randomBytes(static_cast<std::size_t>(mode.raw_bytes), seed);
}

Bytes reference(const raw2bmp_mode& mode, const Bytes& raw, bool interpolate) {
    return referenceBmp(fixtureMode(mode), raw, interpolate);
}

std::string label(const raw2bmp_mode& mode, bool interpolate) {
    return std::string(mode.camera) + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
           (interpolate ? " -i" : "");
}

// How the read callback behaves: whole-file reads, or pieces of seeded
// random sizes; up to limit bytes, then the end (0) or a failure (-1).
struct Reader {
    const Bytes* raw = nullptr;
    std::size_t limit = 0;
    std::int64_t endValue = 0;  // what the read after the last byte returns
    std::mt19937 rng{1};
    bool randomSizes = false;
    std::size_t position = 0;
    bool ended = false;
    int callsAfterEnd = 0;
    int emptyRequests = 0;
};

// Sizes from 1 byte to 100 KB, spread evenly over their logarithm so that
// tiny reads are as common as large ones.
std::size_t randomSize(std::mt19937& rng) {
    std::uniform_real_distribution<double> exponent(0.0, std::log(100000.0));
    return static_cast<std::size_t>(std::exp(exponent(rng)));
}

std::int64_t readPiece(void* context, void* buffer, std::size_t count) {
    Reader& r = *static_cast<Reader*>(context);
    if (r.ended) {
        ++r.callsAfterEnd;
        return r.endValue;
    }
    if (count == 0) ++r.emptyRequests;
    std::size_t n = std::min(count, r.limit - r.position);
    if (r.randomSizes) n = std::min(n, std::max<std::size_t>(1, randomSize(r.rng)));
    if (n == 0) {
        r.ended = true;
        return r.endValue;
    }
    std::memcpy(buffer, r.raw->data() + r.position, n);
    r.position += n;
    return static_cast<std::int64_t>(n);
}

// Collects the written pieces; the call numbered failAt (from 0) fails.
struct Writer {
    Bytes out;
    int failAt = -1;
    int calls = 0;
    bool failed = false;
    int callsAfterFailure = 0;
    std::vector<std::size_t> ends;  // where each piece ended in the file
};

int writePiece(void* context, const void* bytes, std::size_t count) {
    Writer& w = *static_cast<Writer*>(context);
    if (w.failed) {
        ++w.callsAfterFailure;
        return 1;
    }
    if (w.calls++ == w.failAt) {
        w.failed = true;
        return -1;
    }
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    w.out.insert(w.out.end(), b, b + count);
    w.ends.push_back(w.out.size());
    return 0;
}

// Work of exactly raw2bmp_work_bytes() bytes starting offset bytes into a
// buffer of its own (AddressSanitizer sees any use beyond it).
struct Work {
    explicit Work(std::size_t offset = 0) : storage(new std::uint8_t[raw2bmp_work_bytes() + offset]), at(offset) {}
    void* get() { return storage.get() + at; }
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t at;
};

raw2bmp_status stream(Work& work, const raw2bmp_mode& mode, std::uint32_t flags, Reader& reader, Writer& writer) {
    return raw2bmp_stream(work.get(), raw2bmp_work_bytes(), mode.raw_bytes, flags, readPiece, &reader, writePiece,
                          &writer);
}

// BMP rows the library keeps when the input stops after delivered bytes:
// packed, every complete stored row; planar, the rows of every block before
// the last complete one (a block's rows are made once the next one is in).
std::size_t rowsKept(const raw2bmp_mode& mode, std::size_t delivered) {
    const auto rawBytes = static_cast<std::size_t>(mode.raw_bytes);
    const auto height = static_cast<std::size_t>(mode.height);
    if (delivered >= rawBytes) return height;
    if (mode.layout == RAW2BMP_PACKED) return delivered / (rawBytes / height);
    const std::size_t blocks = delivered / (3 * static_cast<std::size_t>(mode.width));
    return blocks == 0 ? 0 : 2 * (blocks - 1);
}

std::size_t keptBytes(const raw2bmp_mode& mode, std::size_t delivered) {
    return kHeaderBytes + rowsKept(mode, delivered) * 3 * static_cast<std::size_t>(mode.width);
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every mode, with and without interpolation: the whole file in memory,
// the stream read in one piece and in pieces of random sizes, and the
// pixels of to_pixels, all equal to the reference decoder's file.  The
// stream writes in batches: every piece but the last ends on a multiple of
// 128 KiB in the file.
TEST(Library, EveryModeGivesTheReferencePicture) {
    for (std::size_t i = 0; i < raw2bmp_mode_count(); ++i) {
        const raw2bmp_mode& mode = modeAt(i);
        const Bytes raw = rawFor(mode, static_cast<std::uint32_t>(100 + i));
        for (const bool interpolate : {false, true}) {
            SCOPED_TRACE(label(mode, interpolate));
            const std::uint32_t flags = interpolate ? RAW2BMP_INTERPOLATE : 0;
            const Bytes want = reference(mode, raw, interpolate);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(mode.bmp_bytes));

            Bytes bmp(want.size(), 0xCD);
            ASSERT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), flags, bmp.data(), bmp.size()), RAW2BMP_OK);
            EXPECT_TRUE(bmp == want) << "to_bmp";

            Bytes pixels(want.size() - kHeaderBytes - 2, 0xCD);
            ASSERT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), flags, pixels.data(), pixels.size(), mode.width * 3),
                      RAW2BMP_OK);
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), want.begin() + kHeaderBytes)) << "to_pixels";

            for (const bool randomSizes : {false, true}) {
                Work work;
                Reader reader;
                reader.raw = &raw;
                reader.limit = raw.size();
                reader.randomSizes = randomSizes;
                reader.rng.seed(static_cast<std::uint32_t>(7 * i + interpolate));
                Writer writer;
                ASSERT_EQ(stream(work, mode, flags, reader, writer), RAW2BMP_OK);
                EXPECT_TRUE(writer.out == want) << "stream, random reads " << randomSizes;
                ASSERT_FALSE(writer.ends.empty());
                for (std::size_t p = 0; p + 1 < writer.ends.size(); ++p)
                    ASSERT_EQ(writer.ends[p] % (std::size_t{1} << 17), 0u) << "piece " << p;
                EXPECT_EQ(writer.ends.size(), (want.size() + (std::size_t{1} << 17) - 1) >> 17);
                EXPECT_EQ(reader.position, raw.size());
                EXPECT_EQ(reader.emptyRequests, 0);
            }
        }
    }
}

// Input that ends (read returns 0) or fails (-1) after 0 bytes, inside the
// first block, at block and batch boundaries, one block or one byte short:
// the status says which, the read callback is not called again, and the
// output is the header and the rows the rule keeps, exactly.
TEST(Library, InputThatStopsEarlyKeepsTheCompleteRows) {
    for (const raw2bmp_mode* mode : {&smallPlanar(), &packedMode()}) {
        const Bytes raw = rawFor(*mode, 21);
        const Bytes want = reference(*mode, raw, true);
        const std::size_t block = mode->layout == RAW2BMP_PLANAR
                                      ? 3 * static_cast<std::size_t>(mode->width)
                                      : static_cast<std::size_t>(mode->raw_bytes / mode->height);
        const std::size_t size = raw.size();
        for (const std::size_t delivered :
             {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 2 * block, 3 * block - 1,
              std::size_t{131072}, std::size_t{131073}, size / 2, size - block - 1, size - block, size - 1}) {
            for (const std::int64_t endValue : {std::int64_t{0}, std::int64_t{-1}}) {
                for (const bool randomSizes : {false, true}) {
                    SCOPED_TRACE(label(*mode, true) + ", stops after " + std::to_string(delivered) + " bytes with " +
                                 std::to_string(endValue) + (randomSizes ? ", random reads" : ""));
                    Work work;
                    Reader reader;
                    reader.raw = &raw;
                    reader.limit = delivered;
                    reader.endValue = endValue;
                    reader.randomSizes = randomSizes;
                    reader.rng.seed(static_cast<std::uint32_t>(delivered));
                    Writer writer;
                    EXPECT_EQ(stream(work, *mode, RAW2BMP_INTERPOLATE, reader, writer),
                              endValue == 0 ? RAW2BMP_TRUNCATED : RAW2BMP_READ_FAILED);
                    EXPECT_EQ(reader.callsAfterEnd, 0);
                    EXPECT_EQ(writer.out.size(), keptBytes(*mode, delivered));
                    EXPECT_TRUE(isPrefix(writer.out, want));
                }
            }
        }
    }
}

// The same stops in the raw2bmp command, injected by strace into its reads
// of the input (the Nth read returns 0 or fails with EIO): what the command
// leaves and what the library writes after the same bytes are the same file.
// strace's own record of the reads says how many bytes the command had.
TEST(Library, InputThatStopsEarlyLeavesWhatTheCommandLeaves) {
    const std::string why = straceMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const struct {
        const raw2bmp_mode* mode;
        const char* fault;
        bool interpolate;
    } cases[] = {
        {&smallPlanar(), "retval=0:when=1", true},  {&smallPlanar(), "retval=0:when=2", false},
        {&smallPlanar(), "error=EIO:when=3", true}, {&smallPlanar(), "retval=0:when=10", true},
        {&packedMode(), "retval=0:when=5", false},  {&packedMode(), "error=EIO:when=2", true},
    };
    for (const auto& c : cases) {
        const raw2bmp_mode& mode = *c.mode;
        SCOPED_TRACE(label(mode, c.interpolate) + " " + c.fault);
        const Bytes raw = rawFor(mode, 31);
        writeFile(dir / "in.raw", raw);
        std::filesystem::remove(dir / "out.bmp");
        std::vector<std::string> args = {"-s",           "0",
                                         "-o",           (dir / "trace").string(),
                                         "-P",           (dir / "in.raw").string(),
                                         "-e",           "trace=read",
                                         "-e",           std::string("inject=read:") + c.fault,
                                         "-E",           "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                                         converterPath()};
        if (c.interpolate) args.push_back("-i");
        args.insert(args.end(), {"in.raw", "out.bmp"});
        const ProcessResult run = runProgram("/usr/bin/strace", args, dir.path);
        ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
        const Bytes left = readFile(dir / "out.bmp");

        // The bytes the command's reads returned before the injected one.
        std::ifstream trace(dir / "trace");
        // Lines "read(3, ..., 131072)    = 129024": the count after " = ".
        std::size_t delivered = 0;
        bool injected = false;
        for (std::string line; !injected && std::getline(trace, line);) {
            const std::size_t equals = line.rfind(" = ");
            if (line.rfind("read(", 0) != 0 || equals == std::string::npos) continue;
            injected = line.find("(INJECTED)") != std::string::npos;
            if (!injected) delivered += std::stoul(line.substr(equals + 3));
        }
        ASSERT_TRUE(injected) << "the fault was not injected";

        Work work;
        Reader reader;
        reader.raw = &raw;
        reader.limit = delivered;
        reader.endValue = std::string(c.fault).starts_with("error") ? -1 : 0;
        Writer writer;
        stream(work, mode, c.interpolate ? RAW2BMP_INTERPOLATE : 0, reader, writer);
        EXPECT_EQ(writer.out.size(), left.size()) << "after " << delivered << " bytes";
        EXPECT_TRUE(writer.out == left);
        EXPECT_TRUE(isPrefix(left, reference(mode, raw, c.interpolate)));
    }
}

// A write that fails, at the header, at a piece of rows, and at the last
// piece (the last rows and the trailer): WRITE_FAILED, and the callback is
// never called again; what went out before is the start of the file.
TEST(Library, AFailedWriteEndsTheConversion) {
    const raw2bmp_mode& mode = smallPlanar();
    const Bytes raw = rawFor(mode, 41);
    const Bytes want = reference(mode, raw, false);
    Reader whole;
    whole.raw = &raw;
    whole.limit = raw.size();
    Writer all;
    Work work;
    ASSERT_EQ(stream(work, mode, 0, whole, all), RAW2BMP_OK);
    ASSERT_GE(all.calls, 3);
    for (const int failAt : {0, 1, all.calls / 2, all.calls - 1}) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " of " + std::to_string(all.calls) + " fails");
        Reader reader;
        reader.raw = &raw;
        reader.limit = raw.size();
        Writer writer;
        writer.failAt = failAt;
        EXPECT_EQ(stream(work, mode, 0, reader, writer), RAW2BMP_WRITE_FAILED);
        EXPECT_EQ(writer.calls, failAt + 1);
        EXPECT_EQ(writer.callsAfterFailure, 0);
        EXPECT_TRUE(isPrefix(writer.out, want));
        if (failAt == 0) {
            EXPECT_TRUE(writer.out.empty());
        }
    }
}

// Pixel rows in both orders, packed tight, wide (odd sizes too) and
// bottom-up: each row is the reference's (red and blue swapped for
// RAW2BMP_RGB) and every byte between and around the rows keeps its canary.
TEST(Library, PixelRowsGoWhereTheStrideSays) {
    const struct {
        const raw2bmp_mode* mode;
        std::uint32_t flags;
        std::ptrdiff_t extra;  // stride beyond width * 3
        bool bottomUp;
    } cases[] = {
        {&smallPlanar(), 0, 0, false},
        {&smallPlanar(), RAW2BMP_RGB, 0, false},
        {&smallPlanar(), RAW2BMP_RGB | RAW2BMP_INTERPOLATE, 7, false},
        {&smallPlanar(), RAW2BMP_INTERPOLATE, 0, true},
        {&smallPlanar(), RAW2BMP_RGB, 5, true},
        {&packedMode(), RAW2BMP_RGB | RAW2BMP_INTERPOLATE, 13, true},
        {&packedMode(), 0, 64, false},
    };
    constexpr std::uint8_t kCanary = 0xA7;
    constexpr std::size_t kMargin = 64;
    for (const auto& c : cases) {
        const raw2bmp_mode& mode = *c.mode;
        const bool interpolate = (c.flags & RAW2BMP_INTERPOLATE) != 0;
        const bool rgb = (c.flags & RAW2BMP_RGB) != 0;
        SCOPED_TRACE(label(mode, interpolate) + (rgb ? " RGB" : " BGR") + ", " + std::to_string(c.extra) +
                     " bytes between rows" + (c.bottomUp ? ", bottom-up" : ""));
        const Bytes raw = rawFor(mode, 51);
        const Bytes want = reference(mode, raw, interpolate);
        const auto rowBytes = static_cast<std::size_t>(mode.width) * 3;
        const auto height = static_cast<std::size_t>(mode.height);
        const std::size_t pitch = rowBytes + static_cast<std::size_t>(c.extra);
        Bytes buffer(kMargin + pitch * (height - 1) + rowBytes + kMargin, kCanary);
        std::uint8_t* top = buffer.data() + kMargin + (c.bottomUp ? pitch * (height - 1) : 0);
        const std::ptrdiff_t stride =
            c.bottomUp ? -static_cast<std::ptrdiff_t>(pitch) : static_cast<std::ptrdiff_t>(pitch);
        ASSERT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), c.flags, top, pitch * (height - 1) + rowBytes, stride),
                  RAW2BMP_OK);

        Bytes expected(buffer.size(), kCanary);
        for (std::size_t r = 0; r < height; ++r) {
            std::uint8_t* row = expected.data() + (top - buffer.data()) + static_cast<std::ptrdiff_t>(r) * stride;
            std::memcpy(row, want.data() + kHeaderBytes + r * rowBytes, rowBytes);
            if (rgb)
                for (std::size_t x = 0; x < rowBytes; x += 3) std::swap(row[x], row[x + 2]);
        }
        const auto differ = std::mismatch(buffer.begin(), buffer.end(), expected.begin());
        EXPECT_TRUE(differ.first == buffer.end())
            << "first difference at byte " << (differ.first - buffer.begin()) << " of the buffer";
    }
}

int64_t neverRead(void* context, void*, std::size_t) {
    ++*static_cast<int*>(context);
    return -1;
}
int neverWrite(void* context, const void*, std::size_t) {
    ++*static_cast<int*>(context);
    return -1;
}

// Null pointers, a BMP buffer one byte off, flags the call does not know
// (RAW2BMP_RGB outside to_pixels among them) and strides too small are
// BAD_ARGUMENT; a stream refused so never calls its callbacks.
TEST(Library, BadArgumentsAreRefused) {
    const raw2bmp_mode& mode = smallPlanar();
    const Bytes raw = rawFor(mode, 61);
    Bytes bmp(static_cast<std::size_t>(mode.bmp_bytes));
    const std::ptrdiff_t row = mode.width * 3;
    Bytes pixels(static_cast<std::size_t>(row) * static_cast<std::size_t>(mode.height));

    EXPECT_EQ(raw2bmp_to_bmp(nullptr, raw.size(), 0, bmp.data(), bmp.size()), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), 0, nullptr, bmp.size()), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), 0, bmp.data(), bmp.size() - 1), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), 0, bmp.data(), bmp.size() + 1), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(raw2bmp_to_pixels(nullptr, raw.size(), 0, pixels.data(), pixels.size(), row), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), 0, nullptr, pixels.size(), row), RAW2BMP_BAD_ARGUMENT);
    // Strides shorter than a row, and rows that overrun the buffer by a
    // byte, up or down.
    for (const std::ptrdiff_t stride : {row - 1, -(row - 1), std::ptrdiff_t{0}, std::ptrdiff_t{3}})
        EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), 0, pixels.data(), pixels.size(), stride),
                  RAW2BMP_BAD_ARGUMENT)
            << "stride " << stride;
    const auto gaps = static_cast<std::size_t>(mode.height - 1);
    for (const std::ptrdiff_t stride : {row, -row, row + 1, -(row + 7)}) {
        const std::size_t needed =
            gaps * static_cast<std::size_t>(stride < 0 ? -stride : stride) + static_cast<std::size_t>(row);
        Bytes big(needed, 0);
        std::uint8_t* top = big.data() + (stride < 0 ? needed - static_cast<std::size_t>(row) : 0);
        EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), 0, top, needed - 1, stride), RAW2BMP_BAD_ARGUMENT)
            << "stride " << stride;
        EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), 0, top, needed, stride), RAW2BMP_OK) << "stride " << stride;
    }
    // And strides whose rows cannot be addressed, whatever the buffer's
    // size: PTRDIFF_MIN (whose negation overflows), PTRDIFF_MAX, and the
    // first past what (height - 1) rows may span.
    const std::ptrdiff_t longest = PTRDIFF_MAX / (mode.height - 1);
    for (const std::ptrdiff_t stride : {PTRDIFF_MIN, PTRDIFF_MIN + 1, PTRDIFF_MAX, longest + 1, -(longest + 1)})
        EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), 0, pixels.data(), SIZE_MAX, stride), RAW2BMP_BAD_ARGUMENT)
            << "stride " << stride;
    for (const std::uint32_t flags : {0x8u, 0x80000000u, RAW2BMP_INTERPOLATE | 0x10u}) {
        EXPECT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), flags, bmp.data(), bmp.size()), RAW2BMP_BAD_ARGUMENT) << flags;
        EXPECT_EQ(raw2bmp_to_pixels(raw.data(), raw.size(), flags, pixels.data(), pixels.size(), row),
                  RAW2BMP_BAD_ARGUMENT)
            << flags;
    }
    for (const std::uint32_t flags : {RAW2BMP_RGB, RAW2BMP_ALPHA})
        EXPECT_EQ(raw2bmp_to_bmp(raw.data(), raw.size(), flags, bmp.data(), bmp.size()), RAW2BMP_BAD_ARGUMENT) << flags;

    Work work;
    int reads = 0, writes = 0;
    const auto refused = [&](void* w, std::uint32_t flags, raw2bmp_read_fn read, raw2bmp_write_fn write) {
        return raw2bmp_stream(w, raw2bmp_work_bytes(), mode.raw_bytes, flags, read, &reads, write, &writes);
    };
    EXPECT_EQ(refused(nullptr, 0, neverRead, neverWrite), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(refused(work.get(), 0, nullptr, neverWrite), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(refused(work.get(), 0, neverRead, nullptr), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(refused(work.get(), RAW2BMP_RGB, neverRead, neverWrite), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(refused(work.get(), RAW2BMP_ALPHA, neverRead, neverWrite), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(refused(work.get(), 0x10u, neverRead, neverWrite), RAW2BMP_BAD_ARGUMENT);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(writes, 0);
}

// Sizes no mode has, the neighbours of every mode's size among them, are
// UNKNOWN_SIZE in every call, and a refused stream calls nothing.
TEST(Library, SizesOfNoModeAreUnknown) {
    std::vector<std::int64_t> sizes = {0, 1, 54, -1, INT64_MIN, INT64_MAX};
    for (std::size_t i = 0; i < raw2bmp_mode_count(); ++i)
        sizes.insert(sizes.end(), {modeAt(i).raw_bytes - 1, modeAt(i).raw_bytes + 1});
    const Bytes raw(static_cast<std::size_t>(modeAt(0).raw_bytes) + 1, 0x80);
    Bytes out(static_cast<std::size_t>(modeAt(0).bmp_bytes) + 8);
    Work work;
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        if (size >= 0 && static_cast<std::size_t>(size) <= raw.size()) {
            const auto bytes = static_cast<std::size_t>(size);
            EXPECT_EQ(raw2bmp_to_bmp(raw.data(), bytes, 0, out.data(), out.size()), RAW2BMP_UNKNOWN_SIZE);
            EXPECT_EQ(raw2bmp_to_pixels(raw.data(), bytes, 0, out.data(), out.size(), 3 * 2848), RAW2BMP_UNKNOWN_SIZE);
        }
        int reads = 0, writes = 0;
        EXPECT_EQ(raw2bmp_stream(work.get(), raw2bmp_work_bytes(), size, 0, neverRead, &reads, neverWrite, &writes),
                  RAW2BMP_UNKNOWN_SIZE);
        EXPECT_EQ(reads + writes, 0);
    }
}

// The mode list as the header documents it, each mode found by its size.
TEST(Library, ModeListAndDetection) {
    const struct {
        const char* camera;
        int32_t layout;
        int32_t width, height;
        int64_t rawBytes;
    } modes[] = {
        {"C633", RAW2BMP_PLANAR, 2848, 2132, 9107904}, {"C633", RAW2BMP_PLANAR, 2848, 1896, 8099712},
        {"C633", RAW2BMP_PLANAR, 2304, 1728, 5971968}, {"C633", RAW2BMP_PLANAR, 1600, 1200, 2880000},
        {"C633", RAW2BMP_PLANAR, 1024, 768, 1179648},  {"C330", RAW2BMP_PACKED, 2304, 1728, 8239104},
    };
    ASSERT_EQ(raw2bmp_mode_count(), std::size(modes));
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        const raw2bmp_mode* m = raw2bmp_mode_at(i);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_STREQ(m->camera, modes[i].camera) << i;
        EXPECT_EQ(m->layout, modes[i].layout) << i;
        EXPECT_EQ(m->width, modes[i].width) << i;
        EXPECT_EQ(m->height, modes[i].height) << i;
        EXPECT_EQ(m->raw_bytes, modes[i].rawBytes) << i;
        EXPECT_EQ(m->bmp_bytes, int64_t{modes[i].width} * modes[i].height * 3 + 56) << i;
        EXPECT_EQ(raw2bmp_detect(modes[i].rawBytes), m) << i;
        EXPECT_EQ(raw2bmp_detect(modes[i].rawBytes + 1), nullptr) << i;
    }
    EXPECT_EQ(raw2bmp_mode_at(std::size(modes)), nullptr);
    EXPECT_EQ(raw2bmp_mode_at(SIZE_MAX), nullptr);

    std::vector<std::string> texts;
    for (const raw2bmp_status s : {RAW2BMP_OK, RAW2BMP_UNKNOWN_SIZE, RAW2BMP_TRUNCATED, RAW2BMP_READ_FAILED,
                                   RAW2BMP_WRITE_FAILED, RAW2BMP_BAD_ARGUMENT}) {
        ASSERT_NE(raw2bmp_status_text(s), nullptr);
        texts.emplace_back(raw2bmp_status_text(s));
    }
    texts.emplace_back(raw2bmp_status_text(static_cast<raw2bmp_status>(99)));
    EXPECT_EQ(texts.back(), "unknown status");
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "two statuses share a text";
    EXPECT_EQ(std::string(raw2bmp_version()), std::to_string(RAW2BMP_VERSION_MAJOR) + "." +
                                                  std::to_string(RAW2BMP_VERSION_MINOR) + "." +
                                                  std::to_string(RAW2BMP_VERSION_PATCH));
}

// Work at any address: exactly raw2bmp_work_bytes() bytes from an odd
// offset (the sanitizers see a use beyond them or a misaligned access).
TEST(Library, WorkOfAnyAlignment) {
    const raw2bmp_mode& mode = smallPlanar();
    const Bytes raw = rawFor(mode, 71);
    const Bytes want = reference(mode, raw, true);
    for (const std::size_t offset : {1u, 3u, 8u, 63u}) {
        Work work(offset);
        Reader reader;
        reader.raw = &raw;
        reader.limit = raw.size();
        Writer writer;
        EXPECT_EQ(stream(work, mode, RAW2BMP_INTERPOLATE, reader, writer), RAW2BMP_OK) << offset;
        EXPECT_TRUE(writer.out == want) << offset;
    }
}

// Eight threads at once, each converting its own picture through its own
// work and buffers, released together so that their first calls (and the
// library's one-time choice of kernels) meet: every result is exact.  The
// references are made first, in this thread.  Run under ThreadSanitizer
// by tests/fuzz/run.sh.
TEST(Library, ConcurrentConversionsAreExact) {
    constexpr int kThreads = 8;
    struct Job {
        const raw2bmp_mode* mode;
        bool interpolate;
        Bytes raw, want, streamed, whole;
        raw2bmp_status streamStatus = RAW2BMP_BAD_ARGUMENT, wholeStatus = RAW2BMP_BAD_ARGUMENT;
    };
    std::vector<Job> jobs(kThreads);
    const raw2bmp_mode* choices[] = {&smallPlanar(), raw2bmp_detect(1600 * 1200 * 3 / 2), &packedMode()};
    for (int t = 0; t < kThreads; ++t) {
        Job& job = jobs[static_cast<std::size_t>(t)];
        job.mode = choices[t % 3];
        job.interpolate = t % 2 == 1;
        job.raw = rawFor(*job.mode, static_cast<std::uint32_t>(500 + t));
        job.want = reference(*job.mode, job.raw, job.interpolate);
    }
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (Job& job : jobs)
        threads.emplace_back([&job, &start] {
            const std::uint32_t flags = job.interpolate ? RAW2BMP_INTERPOLATE : 0;
            Work work;
            Reader reader;
            reader.raw = &job.raw;
            reader.limit = job.raw.size();
            reader.randomSizes = true;
            Writer writer;
            start.arrive_and_wait();
            job.streamStatus = stream(work, *job.mode, flags, reader, writer);
            job.streamed = std::move(writer.out);
            job.whole.resize(job.want.size());
            job.wholeStatus = raw2bmp_to_bmp(job.raw.data(), job.raw.size(), flags, job.whole.data(), job.whole.size());
        });
    for (std::thread& thread : threads) thread.join();
    for (const Job& job : jobs) {
        SCOPED_TRACE(label(*job.mode, job.interpolate));
        EXPECT_EQ(job.streamStatus, RAW2BMP_OK);
        EXPECT_EQ(job.wholeStatus, RAW2BMP_OK);
        EXPECT_TRUE(job.streamed == job.want);
        EXPECT_TRUE(job.whole == job.want);
    }
}

}  // namespace
