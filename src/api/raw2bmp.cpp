// The library's C interface over the decoders: the mode table as
// raw2bmp_mode rows, whole files in memory, the camera's planes, the push
// decoder, and streaming through the caller's callbacks and work.
#define RAW2BMP_BUILDING 1
#include "api/raw2bmp.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "api/stream_work.h"
#include "bmp/bmp_header.h"
#include "bmp/row_batches.h"
#include "color/row_kernels.h"
#include "decoders/decoders.h"
#include "decoders/push_decoder.h"
#include "modes/camera_modes.h"

using namespace raw2bmp;

namespace {

// Valid indices run from 0 to kModeCount - 1 in modeTable and in the public rows alike; the last
// row of modeTable never reaches a caller through raw2bmp_mode_at.
constexpr int kModeCount = sizeof(modeTable) / sizeof(modeTable[0]) - 1;  // without the None row

// The initialisers are positional, so their order must follow the fields of raw2bmp_mode, and
// modeCamera must run parallel to modeTable. Chroma is half as wide in both layouts but half as
// high only in planar: 2848 x 2132 planar gives 1424 x 1066, while 2304 x 1728 packed gives 1152 x
// 1728.
constexpr raw2bmp_mode apiModeOf(int index) {
    const CameraMode& m = modeTable[index];
    const bool planar = m.kind == ModeKind::Planar;
    return {modeCamera[index], planar ? RAW2BMP_PLANAR : RAW2BMP_PACKED, m.width,    m.height,
            m.width / 2,       planar ? m.height / 2 : m.height,         m.fileSize, bmpFileSize(m.width, m.height)};
}

// Wraps the array in a struct because a function cannot return a bare array, and makeApiModes has
// to return the filled rows as a constant.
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

const CameraMode& cameraModeOf(const raw2bmp_mode* mode) { return modeTable[mode - kApiModes.rows]; }

// The version as the header's macros give it, spelled once.
#define RAW2BMP_TEXT_OF(x) #x
// The extra level is needed because # stops its argument from being expanded. Going through here
// first turns RAW2BMP_VERSION_MAJOR into its number; used directly, RAW2BMP_TEXT_OF would give the
// macro's name as text.
#define RAW2BMP_TEXT(x) RAW2BMP_TEXT_OF(x)
constexpr char kVersionText[] =
    RAW2BMP_TEXT(RAW2BMP_VERSION_MAJOR) "." RAW2BMP_TEXT(RAW2BMP_VERSION_MINOR) "." RAW2BMP_TEXT(RAW2BMP_VERSION_PATCH);

// True when no bit outside allowed is set. With only RAW2BMP_INTERPOLATE (0x1) allowed, flags 0x3
// leaves 0x2 and is refused, so a flag a call does not support is an error and is not silently
// ignored.
bool knownFlags(std::uint32_t flags, std::uint32_t allowed) { return (flags & ~allowed) == 0; }

// For the calls that write bare pixels. Those producing a BMP accept RAW2BMP_INTERPOLATE alone,
// since the file's pixel order is fixed at B, G, R.
constexpr std::uint32_t kPixelFlags = RAW2BMP_INTERPOLATE | RAW2BMP_RGB | RAW2BMP_ALPHA;

PixelFormat formatOf(std::uint32_t flags) {
    const bool rgb = (flags & RAW2BMP_RGB) != 0;
    if ((flags & RAW2BMP_ALPHA) != 0) return rgb ? PixelFormat::Rgba : PixelFormat::Bgra;
    return rgb ? PixelFormat::Rgb : PixelFormat::Bgr;
}

int interpolateOf(std::uint32_t flags) { return (flags & RAW2BMP_INTERPOLATE) != 0 ? 1 : 0; }

// Whether height rows of rowBytes, stride apart, fit a buffer of
// bufferBytes counted from its lowest row, with every offset, (height - 1)
// * stride among them, held by a ptrdiff_t.  The stride's size is taken
// without negating PTRDIFF_MIN, and nothing here can overflow.
bool rowsFit(std::size_t bufferBytes, std::ptrdiff_t stride, std::int32_t height, std::size_t rowBytes) {
    // A stride of -3072 becomes 3071 + 1 = 3072.
    const std::size_t size =
        stride < 0 ? static_cast<std::size_t>(-(stride + 1)) + 1 : static_cast<std::size_t>(stride);
    // A stride shorter than a row would make neighbouring rows overlap.
    if (size < rowBytes) return false;
    const auto gaps = static_cast<std::size_t>(height - 1);
    // Dividing the limit instead of multiplying keeps the test itself from overflowing; a single
    // row has no gaps and must skip the division.
    if (gaps > 0 && size > static_cast<std::size_t>(PTRDIFF_MAX) / gaps) return false;
    const std::size_t lastRow = gaps * size;  // at most PTRDIFF_MAX
    // The last row needs only its own bytes, not a full stride: 768 rows of 3072 bytes, 4096
    // apart, need 767 * 4096 + 3072 = 3,144,704 bytes. Testing bufferBytes >= rowBytes first keeps
    // the unsigned subtraction from wrapping.
    return bufferBytes >= rowBytes && bufferBytes - rowBytes >= lastRow;
}

// The mode of a whole file in memory, or why there is none.
raw2bmp_status modeOfFile(const void* raw, std::size_t rawBytes, const CameraMode*& mode) {
    mode = nullptr;
    if (raw == nullptr) return RAW2BMP_BAD_ARGUMENT;
    // Beyond this the cast to int64_t below could not hold the size.
    if (rawBytes > static_cast<std::size_t>(INT64_MAX)) return RAW2BMP_UNKNOWN_SIZE;
    const raw2bmp_mode* found = raw2bmp_detect(static_cast<std::int64_t>(rawBytes));
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    mode = &cameraModeOf(found);
    return RAW2BMP_OK;
}

// Storage of any alignment, storageBytes long, holding one T from its
// first aligned byte on; nullptr when it is too small.
template <typename T>
T* placeIn(void* storage, std::size_t storageBytes) {
    // In the worst case alignof(T) - 1 bytes are skipped to reach an aligned address, so that many
    // are demanded beyond sizeof(T), however the storage happens to be aligned.
    if (storage == nullptr || storageBytes < sizeof(T) + alignof(T) - 1) return nullptr;
    auto address = reinterpret_cast<std::uintptr_t>(storage);
    // Rounds up to the next multiple of the alignment: with 64, address 1000 becomes 1063 / 64 *
    // 64 = 1024, and 1024 stays as it is.
    address = (address + alignof(T) - 1) / alignof(T) * alignof(T);
    // Without parentheses after T, members that have no initialiser of their own hold no defined
    // value yet; the caller must set them before they are read. The memory still belongs to
    // whoever supplied it.
    return new (reinterpret_cast<void*>(address)) T;
}

// Bundles the caller's function with its context so that both pass through the single void* of a
// ByteSource. It lives on streamInto's stack, which lasts as long as the decoding call that uses
// it.
struct Source {
    raw2bmp_read_fn read;
    void* context;
};

std::int64_t readFrom(void* context, void* buffer, std::size_t count) {
    const Source& source = *static_cast<Source*>(context);
    return source.read(source.context, buffer, count);
}

// The caller's write callbacks as the ring's writer: one part for
// raw2bmp_stream (the ring never hands it two), one or two for a gather.
struct Destination {
    raw2bmp_write_fn write;
    raw2bmp_gather_fn gather;
    void* context;
};

// Ignoring the second part is correct only while startBatches gets twoParts false together with
// this function: the ring then moves the bytes left after each batch to its start, so a piece
// never wraps.
int writeTo(void* context, const std::uint8_t* first, std::size_t firstCount, const std::uint8_t*, std::size_t) {
    const Destination& to = *static_cast<Destination*>(context);
    return to.write(to.context, first, firstCount);
}

int gatherTo(void* context, const std::uint8_t* first, std::size_t firstCount, const std::uint8_t* second,
             std::size_t secondCount) {
    const Destination& to = *static_cast<Destination*>(context);
    return to.gather(to.context, first, firstCount, second, secondCount);
}

// Shared body of both streaming calls: checks the arguments, places the state in work, starts the
// ring with the BMP header, and lets the mode's decoder pull from the source and put rows in the
// ring. The decoder's status then decides how the output ends. No callback runs before the checks
// have passed.
raw2bmp_status streamInto(void* work, std::size_t workBytes, std::int64_t rawBytes, std::uint32_t flags,
                          raw2bmp_read_fn readFn, void* readContext, Destination destination) {
    if (work == nullptr || readFn == nullptr || !knownFlags(flags, RAW2BMP_INTERPOLATE)) return RAW2BMP_BAD_ARGUMENT;
    if (workBytes < kStreamWorkBytes) return RAW2BMP_BAD_ARGUMENT;
    const raw2bmp_mode* found = raw2bmp_detect(rawBytes);
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    const CameraMode& mode = cameraModeOf(found);
    // Cannot be nullptr here: work was tested above, and kStreamWorkBytes is the same minimum that
    // placeIn demands.
    StreamWork& state = *placeIn<StreamWork>(work, workBytes);
    // Each entry point sets one of the two callbacks and leaves the other nullptr, so gather alone
    // tells which one is in use.
    const bool twoParts = destination.gather != nullptr;
    // The ring keeps the address of destination, a by-value parameter, so it stays valid through
    // the final flush or finish below.
    startBatches(state.batches, mode.width, mode.height, twoParts ? gatherTo : writeTo, &destination, twoParts);

    Source source = {readFn, readContext};
    const DecodeStatus status =
        layoutDecoderOf(mode.kind)->stream(state.decoder, bestRowKernels(), mode, interpolateOf(flags),
                                           ByteSource{readFrom, &source}, batchSink(state.batches));
    switch (status) {
        case DecodeStatus::Complete:
            // The last rows and the trailer are written only here, so a conversion whose decoding
            // completed can still fail on its output.
            return finishBatches(state.batches) ? RAW2BMP_OK : RAW2BMP_WRITE_FAILED;
        case DecodeStatus::Truncated:
        case DecodeStatus::ReadFailed:
            // The rows completed before still go out, as the command writes
            // them; a failure there changes nothing: the input's is the one
            // to report.
            flushBatches(state.batches);
            return status == DecodeStatus::Truncated ? RAW2BMP_TRUNCATED : RAW2BMP_READ_FAILED;
        // No flush here: the ring refuses room only after a failed write, and from then on
        // flushBatches would write nothing.
        case DecodeStatus::SinkFailed:
            break;
    }
    return RAW2BMP_WRITE_FAILED;
}

}  // namespace

// The push decoder is a PushDecoder and the size of the file.
struct raw2bmp_decoder {
    PushDecoder decoder;
    // The size given at the start; raw2bmp_decoder_push measures the bytes still acceptable
    // against it.
    std::int64_t fileBytes;
};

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
    // Reached only by values outside the enumeration, which a C caller can pass. With no default
    // label above, compilers can warn when a new status lacks its text.
    return "unknown status";
}

const char* raw2bmp_version(void) { return kVersionText; }

uint32_t raw2bmp_version_number(void) { return RAW2BMP_VERSION_NUMBER; }

size_t raw2bmp_mode_count(void) { return kModeCount; }

const raw2bmp_mode* raw2bmp_mode_at(size_t index) {
    // The index is unsigned, so a negative number converted by the caller becomes huge and also
    // yields nullptr.
    return index < static_cast<std::size_t>(kModeCount) ? &kApiModes.rows[index] : nullptr;
}

const raw2bmp_mode* raw2bmp_detect(int64_t raw_bytes) {
    const CameraMode* mode = detectMode(raw_bytes);
    // The position in modeTable serves as the position in kApiModes.rows, which holds because
    // makeApiModes fills them index for index.
    return mode == nullptr ? nullptr : &kApiModes.rows[mode - modeTable];
}

// All checks come before the first store, so a refused call leaves bmp untouched.
raw2bmp_status raw2bmp_to_bmp(const void* raw, size_t raw_bytes, uint32_t flags, void* bmp, size_t bmp_bytes) {
    if (bmp == nullptr || !knownFlags(flags, RAW2BMP_INTERPOLATE)) return RAW2BMP_BAD_ARGUMENT;
    const CameraMode* found = nullptr;
    if (const raw2bmp_status status = modeOfFile(raw, raw_bytes, found); status != RAW2BMP_OK) return status;
    const CameraMode& mode = *found;
    // The size must match exactly, not merely suffice, because the trailer below is placed by
    // counting back from bmp_bytes.
    if (bmp_bytes != static_cast<std::size_t>(bmpFileSize(mode.width, mode.height))) return RAW2BMP_BAD_ARGUMENT;
    auto* file = static_cast<std::uint8_t*>(bmp);
    std::memcpy(file, bmpHeaderTemplate, kBmpHeaderSize);
    fillBmpHeader(file, mode.width, mode.height);
    ChromaLines lines;
    layoutDecoderOf(mode.kind)->frame(lines, bestRowKernels(), static_cast<const std::uint8_t*>(raw), mode,
                                      interpolateOf(flags), file + kBmpHeaderSize,
                                      static_cast<std::ptrdiff_t>(mode.width) * 3);
    // The trailer follows the last row directly: for 1024 x 768 the rows end at 54 + 2,359,296 =
    // 2,359,350, and the two zeros bring the file to 2,359,352 bytes.
    file[bmp_bytes - 2] = 0;
    file[bmp_bytes - 1] = 0;
    return RAW2BMP_OK;
}

raw2bmp_status raw2bmp_to_pixels(const void* raw, size_t raw_bytes, uint32_t flags, void* pixels, size_t pixels_bytes,
                                 ptrdiff_t stride) {
    if (pixels == nullptr || !knownFlags(flags, kPixelFlags)) return RAW2BMP_BAD_ARGUMENT;
    const CameraMode* found = nullptr;
    if (const raw2bmp_status status = modeOfFile(raw, raw_bytes, found); status != RAW2BMP_OK) return status;
    const CameraMode& mode = *found;
    const PixelFormat format = formatOf(flags);
    const auto rowBytes = static_cast<std::size_t>(mode.width) * static_cast<std::size_t>(bytesPerPixel(format));
    // Only the stride's size is checked, not where pixels points. With a negative stride, pixels
    // must be the row highest in memory, since later rows are stored below it.
    if (!rowsFit(pixels_bytes, stride, mode.height, rowBytes)) return RAW2BMP_BAD_ARGUMENT;
    ChromaLines lines;
    layoutDecoderOf(mode.kind)->frame(lines, bestRowKernels(format), static_cast<const std::uint8_t*>(raw), mode,
                                      interpolateOf(flags), static_cast<std::uint8_t*>(pixels), stride);
    return RAW2BMP_OK;
}

// Copies the samples apart without colour conversion or chroma blending, hence no flags. Rows are
// addressed with signed strides, so either plane layout may also run bottom-up.
raw2bmp_status raw2bmp_to_planes(const void* raw, size_t raw_bytes, const raw2bmp_planes* planes) {
    if (planes == nullptr || planes->y == nullptr || planes->cb == nullptr || planes->cr == nullptr)
        return RAW2BMP_BAD_ARGUMENT;
    const CameraMode* found = nullptr;
    if (const raw2bmp_status status = modeOfFile(raw, raw_bytes, found); status != RAW2BMP_OK) return status;
    const CameraMode& mode = *found;
    const bool planar = mode.kind == ModeKind::Planar;
    const std::int32_t chromaWidth = mode.width / 2;
    const std::int32_t chromaHeight = planar ? mode.height / 2 : mode.height;
    // One size and one stride describe both chroma planes, so cb and cr must each have
    // chroma_bytes of room.
    if (!rowsFit(planes->y_bytes, planes->y_stride, mode.height, static_cast<std::size_t>(mode.width)) ||
        !rowsFit(planes->chroma_bytes, planes->chroma_stride, chromaHeight, static_cast<std::size_t>(chromaWidth)))
        return RAW2BMP_BAD_ARGUMENT;
    const auto* file = static_cast<const std::uint8_t*>(raw);
    const auto width = static_cast<std::size_t>(mode.width);
    if (planar) {
        // Block k: the luma of rows 2k and 2k + 1 around the chroma line
        // of chroma row k, Cb Cr pairs.
        for (std::int32_t k = 0; k < chromaHeight; ++k) {
            // With width 1024, block 2 starts at 2 * 3 * 1024 = 6144: luma row 4 there, the chroma
            // line at 7168 and luma row 5 at 8192.
            const std::uint8_t* block = file + static_cast<std::size_t>(k) * 3 * width;
            std::memcpy(planes->y + 2 * k * planes->y_stride, block, width);
            std::memcpy(planes->y + (2 * k + 1) * planes->y_stride, block + 2 * width, width);
            std::uint8_t* cb = planes->cb + k * planes->chroma_stride;
            std::uint8_t* cr = planes->cr + k * planes->chroma_stride;
            const std::uint8_t* pairs = block + width;
            for (std::int32_t m = 0; m < chromaWidth; ++m) {
                cb[m] = pairs[2 * m];
                cr[m] = pairs[2 * m + 1];
            }
        }
        return RAW2BMP_OK;
    }
    // Packed row r: Y0 Cb Y1 Cr ..., pair m's Cb at 4m + 1 and Cr at 4m + 3.
    for (std::int32_t r = 0; r < mode.height; ++r) {
        // Steps by the stored row length, not 2 * width, so the padding is skipped: in the
        // 2304-wide mode a row uses 4608 of its 4768 bytes, and row 2 starts at 9536.
        const std::uint8_t* row = file + static_cast<std::size_t>(r) * static_cast<std::size_t>(mode.rowStride);
        std::uint8_t* y = planes->y + r * planes->y_stride;
        std::uint8_t* cb = planes->cb + r * planes->chroma_stride;
        std::uint8_t* cr = planes->cr + r * planes->chroma_stride;
        for (std::int32_t m = 0; m < chromaWidth; ++m) {
            // Pair 1 reads bytes 4 to 7 into y[2], cb[1], y[3] and cr[1].
            y[2 * m] = row[4 * m];
            cb[m] = row[4 * m + 1];
            y[2 * m + 1] = row[4 * m + 2];
            cr[m] = row[4 * m + 3];
        }
    }
    return RAW2BMP_OK;
}

size_t raw2bmp_work_bytes(void) { return kStreamWorkBytes; }

raw2bmp_status raw2bmp_stream(void* work, size_t work_bytes, int64_t raw_bytes, uint32_t flags, raw2bmp_read_fn read_fn,
                              void* read_context, raw2bmp_write_fn write_fn, void* write_context) {
    // Must be tested here, as streamInto does not look at the write callback itself.
    if (write_fn == nullptr) return RAW2BMP_BAD_ARGUMENT;
    return streamInto(work, work_bytes, raw_bytes, flags, read_fn, read_context,
                      Destination{write_fn, nullptr, write_context});
}

raw2bmp_status raw2bmp_stream_gather(void* work, size_t work_bytes, int64_t raw_bytes, uint32_t flags,
                                     raw2bmp_read_fn read_fn, void* read_context, raw2bmp_gather_fn gather_fn,
                                     void* gather_context) {
    // A null callback let through would make streamInto take the one-part route and call a null
    // write function.
    if (gather_fn == nullptr) return RAW2BMP_BAD_ARGUMENT;
    return streamInto(work, work_bytes, raw_bytes, flags, read_fn, read_context,
                      Destination{nullptr, gather_fn, gather_context});
}

// Matches the minimum placeIn demands for this type, so once raw2bmp_decoder_start has checked the
// storage, its placement cannot fail.
size_t raw2bmp_decoder_bytes(void) { return sizeof(raw2bmp_decoder) + alignof(raw2bmp_decoder) - 1; }

// Sets up a decoder that is fed by raw2bmp_decoder_push. Callers must keep the returned pointer,
// which may lie some bytes into storage, and keep both storage and pixels alive while they push,
// since the pushes take no output buffer of their own.
raw2bmp_status raw2bmp_decoder_start(void* storage, size_t storage_bytes, int64_t raw_bytes, uint32_t flags,
                                     void* pixels, size_t pixels_bytes, ptrdiff_t stride, raw2bmp_decoder** decoder) {
    // The handle is cleared before the remaining checks, so a refused start leaves nullptr and not
    // an old value.
    if (decoder == nullptr) return RAW2BMP_BAD_ARGUMENT;
    *decoder = nullptr;
    if (pixels == nullptr || !knownFlags(flags, kPixelFlags) || storage == nullptr ||
        storage_bytes < raw2bmp_decoder_bytes())
        return RAW2BMP_BAD_ARGUMENT;
    const raw2bmp_mode* found = raw2bmp_detect(raw_bytes);
    if (found == nullptr) return RAW2BMP_UNKNOWN_SIZE;
    const CameraMode& mode = cameraModeOf(found);
    const PixelFormat format = formatOf(flags);
    const auto rowBytes = static_cast<std::size_t>(mode.width) * static_cast<std::size_t>(bytesPerPixel(format));
    if (!rowsFit(pixels_bytes, stride, mode.height, rowBytes)) return RAW2BMP_BAD_ARGUMENT;
    raw2bmp_decoder* started = placeIn<raw2bmp_decoder>(storage, storage_bytes);
    startPushDecoder(started->decoder, mode, bestRowKernels(format), interpolateOf(flags),
                     static_cast<std::uint8_t*>(pixels), stride);
    started->fileBytes = raw_bytes;
    *decoder = started;
    return RAW2BMP_OK;
}

raw2bmp_status raw2bmp_decoder_push(raw2bmp_decoder* decoder, const void* bytes, size_t count, int32_t* rows) {
    // A null bytes is allowed with a count of 0, which makes an empty push a way to ask for the
    // rows made so far.
    if (decoder == nullptr || (bytes == nullptr && count > 0)) return RAW2BMP_BAD_ARGUMENT;
    const std::int64_t left = decoder->fileBytes - decoder->decoder.taken;
    // A push past the end of the file is refused whole, with nothing taken: with 648 bytes left,
    // 649 are rejected and 648 accepted. This also keeps left from going negative, which the
    // unsigned cast relies on.
    if (count > static_cast<std::uint64_t>(left)) return RAW2BMP_BAD_ARGUMENT;
    const std::int32_t made = count == 0 ? decoder->decoder.rows
                                         : pushBytes(decoder->decoder, static_cast<const std::uint8_t*>(bytes), count);
    // The row count is optional, and after a refused push it is left unwritten.
    if (rows != nullptr) *rows = made;
    return RAW2BMP_OK;
}

}  // extern "C"
