// The library's C interface over the decoders: the mode table as
// raw2bmp_mode rows, whole files in memory, and streaming through the
// caller's callbacks and work.
#define RAW2BMP_BUILDING 1
#include "api/raw2bmp.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "bmp/bmp_header.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "modes/camera_modes.h"

using namespace raw2bmp;

namespace {

constexpr int kModeCount = sizeof(modeTable) / sizeof(modeTable[0]) - 1;  // without the None row

constexpr raw2bmp_mode apiModeOf(int index) {
    const CameraMode& m = modeTable[index];
    return {modeCamera[index], m.kind == ModeKind::Planar ? RAW2BMP_PLANAR : RAW2BMP_PACKED,
            m.width,           m.height,
            m.fileSize,        bmpFileSize(m.width, m.height)};
}

struct ApiModes {
    raw2bmp_mode rows[kModeCount];
};

constexpr ApiModes makeApiModes() {
    ApiModes modes{};
    for (int i = 0; i < kModeCount; ++i) modes.rows[i] = apiModeOf(i);
    return modes;
}

// Built at compile time, read only: the same rows for every caller.
constexpr ApiModes kApiModes = makeApiModes();

const CameraMode* cameraModeOf(const raw2bmp_mode* mode) {
    return mode == nullptr ? nullptr : &modeTable[mode - kApiModes.rows];
}

bool knownFlags(std::uint32_t flags, std::uint32_t allowed) { return (flags & ~allowed) == 0; }

void putHeader(std::uint8_t* at, const CameraMode& mode) {
    std::memcpy(at, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(at, mode.width, mode.height);
}

// The streaming conversion's state in the caller's work: the decoders'
// storage, and the rows on their way to the write callback.
//
// Rows go out in batches of kStreamBatchBytes (the BMP header travels in
// the first), each ending on a multiple of the batch in the file: a few
// large writes in place of one a block, in the pattern file systems handle
// best, whatever the callback does with them.  A request goes right after
// the rows before it; when the decoders ask for room again, the bytes
// before that point are whole, and once they fill a batch it goes out and
// the bytes beyond it (less than one request) move to the start.  So the
// next request always starts before kStreamBatchBytes, and the storage
// holds a batch, a request and the BMP's two closing bytes.
constexpr std::size_t kStreamBatchBytes = std::size_t{1} << 17;
static_assert(kStreamBatchBytes >= kRequestBytes + kBmpHeaderSize);

struct StreamWork {
    DecoderWork decoder;
    alignas(64) std::uint8_t rows[kStreamBatchBytes + kRequestBytes + kBmpTrailerSize + kRowSlack];
    std::size_t filled;   // whole bytes from rows on, not yet written
    std::size_t pending;  // the last request's bytes, right after them
    raw2bmp_write_fn write;
    void* writeContext;
    bool failed;
};

constexpr std::size_t kWorkAlignment = alignof(StreamWork);

bool put(StreamWork& work, const void* bytes, std::size_t count) {
    if (work.failed) return false;
    if (count > 0 && work.write(work.writeContext, bytes, count) != 0) work.failed = true;
    return !work.failed;
}

// Takes the last request's rows as whole, and writes a batch once one is.
bool settle(StreamWork& work) {
    work.filled += work.pending;
    work.pending = 0;
    if (work.filled < kStreamBatchBytes) return !work.failed;
    if (!put(work, work.rows, kStreamBatchBytes)) return false;
    work.filled -= kStreamBatchBytes;
    std::memmove(work.rows, work.rows + kStreamBatchBytes, work.filled);
    return true;
}

std::uint8_t* room(void* context, int bytes) {
    StreamWork& work = *static_cast<StreamWork*>(context);
    if (!settle(work)) return nullptr;
    work.pending = static_cast<std::size_t>(bytes);
    return work.rows + work.filled;
}

// Writes every byte still here, with extra more after the last request.
bool drain(StreamWork& work, std::size_t extra) {
    if (!settle(work)) return false;
    return put(work, work.rows, work.filled + extra);
}

struct Source {
    raw2bmp_read_fn read;
    void* context;
};

std::int64_t readFrom(void* context, void* buffer, std::size_t count) {
    const Source& source = *static_cast<Source*>(context);
    return source.read(source.context, buffer, count);
}

}  // namespace

extern "C" {

const char* raw2bmp_status_text(raw2bmp_status status) {
    switch (status) {
        case RAW2BMP_OK:
            return "the picture is complete";
        case RAW2BMP_UNKNOWN_SIZE:
            return "no camera mode has this many bytes";
        case RAW2BMP_TRUNCATED:
            return "the input ended before the picture did";
        case RAW2BMP_READ_FAILED:
            return "reading the input failed";
        case RAW2BMP_WRITE_FAILED:
            return "writing the output failed";
        case RAW2BMP_BAD_ARGUMENT:
            return "a null pointer, a buffer of the wrong size or an unknown flag";
    }
    return "unknown status";
}

const char* raw2bmp_version(void) { return "1.1.0"; }

size_t raw2bmp_mode_count(void) { return kModeCount; }

const raw2bmp_mode* raw2bmp_mode_at(size_t index) {
    return index < static_cast<std::size_t>(kModeCount) ? &kApiModes.rows[index] : nullptr;
}

const raw2bmp_mode* raw2bmp_detect(int64_t raw_bytes) {
    const CameraMode* mode = detectMode(raw_bytes);
    return mode == nullptr ? nullptr : &kApiModes.rows[mode - modeTable];
}

raw2bmp_status raw2bmp_to_bmp(const void* raw, size_t raw_bytes, uint32_t flags, void* bmp, size_t bmp_bytes) {
    if (raw == nullptr || bmp == nullptr || !knownFlags(flags, RAW2BMP_INTERPOLATE)) return RAW2BMP_BAD_ARGUMENT;
    const raw2bmp_mode* found = raw2bmp_detect(static_cast<std::int64_t>(raw_bytes));
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    if (static_cast<std::int64_t>(bmp_bytes) != found->bmp_bytes) return RAW2BMP_BAD_ARGUMENT;
    const CameraMode& mode = *cameraModeOf(found);
    auto* file = static_cast<std::uint8_t*>(bmp);
    putHeader(file, mode);
    ChromaLines lines;
    layoutDecoderOf(mode.kind)->frame(lines, bestRowKernels(), static_cast<const std::uint8_t*>(raw), mode,
                                      (flags & RAW2BMP_INTERPOLATE) != 0 ? 1 : 0, file + kBmpHeaderSize,
                                      static_cast<std::ptrdiff_t>(mode.width) * 3);
    file[bmp_bytes - 2] = 0;
    file[bmp_bytes - 1] = 0;
    return RAW2BMP_OK;
}

raw2bmp_status raw2bmp_to_pixels(const void* raw, size_t raw_bytes, uint32_t flags, void* pixels, ptrdiff_t stride) {
    if (raw == nullptr || pixels == nullptr || !knownFlags(flags, RAW2BMP_INTERPOLATE | RAW2BMP_RGB))
        return RAW2BMP_BAD_ARGUMENT;
    const raw2bmp_mode* found = raw2bmp_detect(static_cast<std::int64_t>(raw_bytes));
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    const CameraMode& mode = *cameraModeOf(found);
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(mode.width) * 3;
    // The stride's size, taken without negating PTRDIFF_MIN: shorter than a
    // row, or so long that the last row's offset, (height - 1) * stride,
    // cannot be held, is refused.
    const std::size_t size =
        stride < 0 ? static_cast<std::size_t>(-(stride + 1)) + 1 : static_cast<std::size_t>(stride);
    if (size < static_cast<std::size_t>(rowBytes) ||
        size > static_cast<std::size_t>(PTRDIFF_MAX) / static_cast<std::size_t>(mode.height))
        return RAW2BMP_BAD_ARGUMENT;
    auto* rows = static_cast<std::uint8_t*>(pixels);
    ChromaLines lines;
    layoutDecoderOf(mode.kind)->frame(lines, bestRowKernels(), static_cast<const std::uint8_t*>(raw), mode,
                                      (flags & RAW2BMP_INTERPOLATE) != 0 ? 1 : 0, rows, stride);
    if ((flags & RAW2BMP_RGB) != 0) {
        for (int r = 0; r < mode.height; ++r) {
            std::uint8_t* row = rows + r * stride;
            for (std::ptrdiff_t i = 0; i < rowBytes; i += 3) {
                const std::uint8_t blue = row[i];
                row[i] = row[i + 2];
                row[i + 2] = blue;
            }
        }
    }
    return RAW2BMP_OK;
}

size_t raw2bmp_work_bytes(void) { return sizeof(StreamWork) + kWorkAlignment - 1; }

raw2bmp_status raw2bmp_stream(void* work, int64_t raw_bytes, uint32_t flags, raw2bmp_read_fn read_fn,
                              void* read_context, raw2bmp_write_fn write_fn, void* write_context) {
    if (work == nullptr || read_fn == nullptr || write_fn == nullptr || !knownFlags(flags, RAW2BMP_INTERPOLATE))
        return RAW2BMP_BAD_ARGUMENT;
    const raw2bmp_mode* found = raw2bmp_detect(raw_bytes);
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    const CameraMode& mode = *cameraModeOf(found);
    // The caller's bytes, of any alignment, hold one StreamWork.
    auto address = reinterpret_cast<std::uintptr_t>(work);
    address = (address + kWorkAlignment - 1) / kWorkAlignment * kWorkAlignment;
    StreamWork& state = *new (reinterpret_cast<void*>(address)) StreamWork;
    state.filled = kBmpHeaderSize;
    state.pending = 0;
    state.write = write_fn;
    state.writeContext = write_context;
    state.failed = false;
    putHeader(state.rows, mode);

    Source source = {read_fn, read_context};
    const DecodeStatus status = layoutDecoderOf(mode.kind)->stream(
        state.decoder, bestRowKernels(), mode, (flags & RAW2BMP_INTERPOLATE) != 0 ? 1 : 0,
        ByteSource{readFrom, &source}, RowSink{room, &state});
    switch (status) {
        case DecodeStatus::Complete: {
            // The last rows and the two zero bytes that end every BMP.
            if (!settle(state)) return RAW2BMP_WRITE_FAILED;
            state.rows[state.filled] = 0;
            state.rows[state.filled + 1] = 0;
            return drain(state, kBmpTrailerSize) ? RAW2BMP_OK : RAW2BMP_WRITE_FAILED;
        }
        case DecodeStatus::Truncated:
        case DecodeStatus::ReadFailed:
            // The rows completed before still go out, as the command writes
            // them.
            drain(state, 0);
            return status == DecodeStatus::Truncated ? RAW2BMP_TRUNCATED : RAW2BMP_READ_FAILED;
        case DecodeStatus::SinkFailed:
            break;
    }
    return RAW2BMP_WRITE_FAILED;
}

}  // extern "C"
