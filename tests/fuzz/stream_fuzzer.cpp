// libFuzzer target over raw2bmp_stream and the push decoder.  The input
// chooses everything the caller does:
//
//   byte 0       the mode (index into the mode list, modulo its length)
//   byte 1       bit 0: RAW2BMP_INTERPOLATE; bits 1-2: how the stream
//                stops: 0 never, 1 the read returns 0, 2 the read returns
//                -1, 3 a write fails; bits 3-4: the decoder's RAW2BMP_RGB
//                and RAW2BMP_ALPHA; bits 5-7: its stride (bit 7 bottom-up,
//                bits 5-6 bytes between its rows, 0 to 3 times 5)
//   bytes 2-3    where: the read stops after this many blocks (planar
//                blocks or packed stored rows, modulo their number + 1)...
//   byte 4       ...plus this many bytes (signed, -128..127, clamped to the
//                file); for a failing write, bytes 2-3 number the write
//                (modulo the number of blocks + 3)
//   byte 5       low 4 bits: n, the number of read sizes (0 to 15); high
//                4 bits: how many bytes into its own allocation the work
//                starts (of exactly raw2bmp_work_bytes(): AddressSanitizer
//                sees any use past it)
//   2n bytes     the read sizes, used in turn: (1 + first byte) << (second
//                byte % 10), 1 byte to 128 KiB; the decoder's pieces too
//   the rest     the RAW bytes, repeated to the mode's size (all zero when
//                there are none)
//
// The result must be raw2bmp_to_bmp's file of the same bytes: all of it
// when nothing stops the stream; after a read stops it, the header and the
// rows the library keeps (packed: every complete stored row; planar: the
// rows of every block before the last complete one); after a write fails,
// a start of it.  A callback is never called again after it reported the
// end or an error.  The decoder, fed the whole file in those pieces, must
// report rows that never go back, all of them at the end, and give the
// pixels raw2bmp_to_pixels gives with the same flags and stride.  Any difference aborts, which libFuzzer reports as a
// crash with the input that caused it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/raw2bmp.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "raw2bmp_stream: %s\n", what);
    std::abort();
}

struct Reader {
    const std::uint8_t* raw;
    std::size_t limit;  // bytes delivered before the stop
    std::int64_t stopValue;
    const std::uint8_t* sizes;  // pairs of bytes
    std::size_t sizeCount;
    std::size_t nextSize = 0;
    std::size_t position = 0;
    bool stopped = false;
};

std::int64_t readPiece(void* context, void* buffer, std::size_t count) {
    Reader& r = *static_cast<Reader*>(context);
    check(!r.stopped, "read called again after the end or an error");
    std::size_t n = count < r.limit - r.position ? count : r.limit - r.position;
    if (r.sizeCount > 0) {
        const std::uint8_t* size = r.sizes + 2 * (r.nextSize++ % r.sizeCount);
        const std::size_t chosen = static_cast<std::size_t>(1 + size[0]) << (size[1] % 10);
        if (chosen < n) n = chosen;
    }
    if (n == 0) {
        r.stopped = true;
        return r.stopValue;
    }
    std::memcpy(buffer, r.raw + r.position, n);
    r.position += n;
    return static_cast<std::int64_t>(n);
}

struct Writer {
    std::vector<std::uint8_t> out;
    long failAt;  // the write (from 0) that fails, or -1
    long calls = 0;
    bool failed = false;
};

int writePiece(void* context, const void* bytes, std::size_t count) {
    Writer& w = *static_cast<Writer*>(context);
    check(!w.failed, "write called again after it failed");
    if (w.calls++ == w.failAt) {
        w.failed = true;
        return 1;
    }
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    w.out.insert(w.out.end(), b, b + count);
    return 0;
}

// Reused from one input to the next: the largest buffers.
std::vector<std::uint8_t> raw;
std::vector<std::uint8_t> whole;

std::vector<std::uint8_t> pushed, pixels, storage;

// The whole file pushed in the pieces the read sizes give, against
// raw2bmp_to_pixels with the same flags and stride.
void checkDecoder(const raw2bmp_mode& mode, std::uint8_t how, const std::uint8_t* sizes, std::size_t sizeCount) {
    std::uint32_t flags = (how & 1) != 0 ? RAW2BMP_INTERPOLATE : 0;
    if ((how & 8) != 0) flags |= RAW2BMP_RGB;
    if ((how & 16) != 0) flags |= RAW2BMP_ALPHA;
    const std::size_t rowBytes = static_cast<std::size_t>(mode.width) * ((flags & RAW2BMP_ALPHA) != 0 ? 4 : 3);
    const std::size_t pitch = rowBytes + 5 * static_cast<std::size_t>((how >> 5) & 3);
    const bool bottomUp = (how & 128) != 0;
    const std::size_t bytes = pitch * static_cast<std::size_t>(mode.height - 1) + rowBytes;
    const std::size_t topOffset = bottomUp ? bytes - rowBytes : 0;
    const std::ptrdiff_t stride = bottomUp ? -static_cast<std::ptrdiff_t>(pitch) : static_cast<std::ptrdiff_t>(pitch);
    pushed.assign(bytes, 0x5A);
    pixels.assign(bytes, 0x5A);
    check(raw2bmp_to_pixels(raw.data(), raw.size(), flags, pixels.data() + topOffset, bytes, stride) == RAW2BMP_OK,
          "to_pixels refused");
    storage.assign(raw2bmp_decoder_bytes(), 0);
    raw2bmp_decoder* decoder = nullptr;
    check(raw2bmp_decoder_start(storage.data(), storage.size(), mode.raw_bytes, flags, pushed.data() + topOffset, bytes,
                                stride, &decoder) == RAW2BMP_OK,
          "decoder_start refused");
    std::size_t taken = 0, next = 0;
    std::int32_t rows = 0;
    while (taken < raw.size()) {
        std::size_t piece = raw.size();
        if (sizeCount > 0) {
            const std::uint8_t* pair = sizes + 2 * (next++ % sizeCount);
            piece = static_cast<std::size_t>(1 + pair[0]) << (pair[1] % 10);
        }
        if (piece > raw.size() - taken) piece = raw.size() - taken;
        std::int32_t now = -1;
        check(raw2bmp_decoder_push(decoder, raw.data() + taken, piece, &now) == RAW2BMP_OK, "a push refused");
        check(now >= rows && now <= mode.height, "the decoder's rows went back");
        rows = now;
        taken += piece;
    }
    check(rows == mode.height, "the whole file pushed does not make every row");
    check(raw2bmp_decoder_push(decoder, raw.data(), 1, &rows) == RAW2BMP_BAD_ARGUMENT, "a push past the end");
    check(pushed == pixels, "the decoder's pixels are not to_pixels'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return -1;  // not an input of this target: not kept
    const raw2bmp_mode& mode = *raw2bmp_mode_at(data[0] % raw2bmp_mode_count());
    const std::uint32_t flags = (data[1] & 1) != 0 ? RAW2BMP_INTERPOLATE : 0;
    const int stop = (data[1] >> 1) & 3;
    const unsigned where = data[2] | static_cast<unsigned>(data[3]) << 8;
    const int extra = static_cast<std::int8_t>(data[4]);
    const std::size_t sizeCount = data[5] & 15u;
    const std::size_t workOffset = data[5] >> 4;
    if (size < 6 + 2 * sizeCount) return -1;
    const std::uint8_t* pattern = data + 6 + 2 * sizeCount;
    const std::size_t patternBytes = size - 6 - 2 * sizeCount;

    const auto rawBytes = static_cast<std::size_t>(mode.raw_bytes);
    raw.assign(rawBytes, 0);
    if (patternBytes > 0) {
        const std::size_t first = patternBytes < rawBytes ? patternBytes : rawBytes;
        std::memcpy(raw.data(), pattern, first);
        for (std::size_t filled = first; filled < rawBytes;) {  // doubling copies of the pattern
            const std::size_t piece = filled < rawBytes - filled ? filled : rawBytes - filled;
            std::memcpy(raw.data() + filled, raw.data(), piece);
            filled += piece;
        }
    }
    whole.assign(static_cast<std::size_t>(mode.bmp_bytes), 0);
    check(raw2bmp_to_bmp(raw.data(), rawBytes, flags, whole.data(), whole.size()) == RAW2BMP_OK, "to_bmp refused");
    checkDecoder(mode, data[1], data + 6, sizeCount);

    const std::size_t height = static_cast<std::size_t>(mode.height);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(mode.width);
    const std::size_t block =
        mode.layout == RAW2BMP_PLANAR ? 3 * static_cast<std::size_t>(mode.width) : rawBytes / height;
    const std::size_t blocks = rawBytes / block;
    std::size_t limit = rawBytes;
    if (stop == 1 || stop == 2) {
        const long at = static_cast<long>((where % (blocks + 1)) * block) + extra;
        limit = at < 0 ? 0 : static_cast<std::size_t>(at) > rawBytes ? rawBytes : static_cast<std::size_t>(at);
    }
    Reader reader{raw.data(), limit, stop == 2 ? -1 : 0, data + 6, sizeCount};
    // A picture takes one write for the header, one for each request of
    // rows (at most one a block) and one for the last: some of these points
    // lie past the last write.
    Writer writer{{}, stop == 3 ? static_cast<long>(where % (blocks + 3)) : -1};
    std::vector<std::uint8_t> work(workOffset + raw2bmp_work_bytes());
    const raw2bmp_status status = raw2bmp_stream(work.data() + workOffset, raw2bmp_work_bytes(), mode.raw_bytes, flags,
                                                 readPiece, &reader, writePiece, &writer);

    const bool isStart = writer.out.empty() || (writer.out.size() <= whole.size() &&
                                                std::memcmp(writer.out.data(), whole.data(), writer.out.size()) == 0);
    check(isStart, "what was written is not the start of raw2bmp_to_bmp's file");
    if (writer.failed) {
        check(status == RAW2BMP_WRITE_FAILED, "a failed write is not WRITE_FAILED");
        return 0;
    }
    if (limit == rawBytes) {
        check(status == RAW2BMP_OK, "a complete input is not OK");
        check(writer.out.size() == whole.size(), "a complete input gives a short file");
        return 0;
    }
    check(status == (stop == 1 ? RAW2BMP_TRUNCATED : RAW2BMP_READ_FAILED), "a stopped read has the wrong status");
    std::size_t rows;
    if (mode.layout == RAW2BMP_PACKED) {
        rows = limit / block;
    } else {
        const std::size_t complete = limit / block;
        rows = complete == 0 ? 0 : 2 * (complete - 1);
    }
    check(writer.out.size() == 54 + rows * rowBytes, "a stopped read keeps the wrong rows");
    return 0;
}
