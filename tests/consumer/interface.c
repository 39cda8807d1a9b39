/* The library's whole interface as a program that has only the installed
 * header sees it, on one RAW file:
 *
 *   interface IN.RAW
 *
 * - raw2bmp_to_pixels in every combination of RAW2BMP_INTERPOLATE,
 *   RAW2BMP_RGB and RAW2BMP_ALPHA, top-down and bottom-up, against the BMP
 *   rows of raw2bmp_to_bmp rearranged here;
 * - the push decoder fed in pieces of random sizes (1 byte to 100 KB),
 *   with the rows it reports after each piece checked against the rows the
 *   bytes so far determine (worked out here from the layouts the header
 *   describes) and those rows against the whole picture;
 * - raw2bmp_to_planes against the samples read straight out of the file
 *   by this program's own reading of the layouts;
 * - refusals: buffers short by one byte, strides of PTRDIFF_MIN and ones
 *   whose rows overflow, work and decoder storage short by one byte,
 *   pushing past the end, unknown flags.  A refused call must leave every
 *   byte it was given as it was (each buffer is filled with a canary
 *   first, and a margin of canary bytes surrounds every picture).
 *
 * C99, nothing but the C library and raw2bmp.h; prints what it checked and
 * exits 0, or prints the first difference and exits 1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <raw2bmp.h>

#define CANARY 0xA7
#define MARGIN 64

static int failures = 0;

static void fail(const char* what, const char* detail) {
    printf("FAILED: %s (%s)\n", what, detail);
    ++failures;
}

static uint8_t* canaries(size_t count) {
    uint8_t* bytes = (uint8_t*)malloc(count == 0 ? 1 : count);
    if (bytes == NULL) {
        printf("out of memory\n");
        exit(1);
    }
    memset(bytes, CANARY, count);
    return bytes;
}

static int untouched(const uint8_t* bytes, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i)
        if (bytes[i] != CANARY) return 0;
    return 1;
}

/* A small generator of its own, the same on every platform. */
static uint32_t random_state = 12345u;
static uint32_t next_random(void) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

/* The pixel (x, y) of the BMP rows as a format with flags gives it. */
static void expected_pixel(const uint8_t* bgr_rows, const raw2bmp_mode* mode, uint32_t flags, int32_t x, int32_t y,
                           uint8_t* out) {
    const uint8_t* p = bgr_rows + ((size_t)y * (size_t)mode->width + (size_t)x) * 3;
    const int rgb = (flags & RAW2BMP_RGB) != 0;
    out[0] = rgb ? p[2] : p[0];
    out[1] = p[1];
    out[2] = rgb ? p[0] : p[2];
    if ((flags & RAW2BMP_ALPHA) != 0) out[3] = 255;
}

/* Whether the rows [0, rows) at top, stride apart, are the picture's in
 * flags' format. */
static int rows_match(const uint8_t* top, ptrdiff_t stride, const uint8_t* bgr_rows, const raw2bmp_mode* mode,
                      uint32_t flags, int32_t rows) {
    const int bpp = (flags & RAW2BMP_ALPHA) != 0 ? 4 : 3;
    int32_t x, y;
    uint8_t want[4];
    for (y = 0; y < rows; ++y) {
        const uint8_t* row = top + y * stride;
        for (x = 0; x < mode->width; ++x) {
            expected_pixel(bgr_rows, mode, flags, x, y, want);
            if (memcmp(row + (size_t)x * (size_t)bpp, want, (size_t)bpp) != 0) return 0;
        }
    }
    return 1;
}

/* The rows complete once the first taken bytes of the file are in, as the
 * header defines them. */
static int32_t rows_determined(const raw2bmp_mode* mode, int interpolate, int64_t taken) {
    const int64_t w = mode->width;
    int32_t rows = 0, r;
    if (mode->layout == RAW2BMP_PACKED) {
        const int64_t stored = mode->raw_bytes / mode->height;
        for (r = 0; r < mode->height; ++r)
            if (taken >= r * stored + 2 * w) rows = r + 1;
        return rows;
    }
    for (r = 0; r < mode->height; ++r) {
        const int64_t block = r / 2;
        int64_t needs; /* bytes of the file row r is made from */
        if (r % 2 == 0)
            needs = block * 3 * w + 2 * w; /* its luma and its block's chroma */
        else if (interpolate && block + 1 < mode->height / 2)
            needs = (block + 1) * 3 * w + 2 * w; /* the next block's chroma too */
        else
            needs = (block + 1) * 3 * w;
        if (taken < needs) break;
        rows = r + 1;
    }
    return rows;
}

static void check_pixels(const uint8_t* raw, const raw2bmp_mode* mode, const uint8_t* bgr[2]) {
    uint32_t flags;
    int bottom_up;
    char detail[96];
    for (flags = 0; flags < 8; ++flags)
        for (bottom_up = 0; bottom_up < 2; ++bottom_up) {
            const int bpp = (flags & RAW2BMP_ALPHA) != 0 ? 4 : 3;
            const size_t row = (size_t)mode->width * (size_t)bpp;
            const size_t pitch = row + (size_t)(bottom_up ? 12 : 0);
            const size_t bytes = pitch * (size_t)(mode->height - 1) + row;
            uint8_t* buffer = canaries(MARGIN + bytes + MARGIN);
            uint8_t* top = buffer + MARGIN + (bottom_up ? bytes - row : 0);
            const ptrdiff_t stride = bottom_up ? -(ptrdiff_t)pitch : (ptrdiff_t)pitch;
            sprintf(detail, "flags %u%s", (unsigned)flags, bottom_up ? ", bottom-up" : "");
            if (raw2bmp_to_pixels(raw, (size_t)mode->raw_bytes, flags, top, bytes, stride) != RAW2BMP_OK) {
                fail("raw2bmp_to_pixels", detail);
            } else if (!rows_match(top, stride, bgr[flags & RAW2BMP_INTERPOLATE], mode, flags, mode->height)) {
                fail("raw2bmp_to_pixels gives other pixels", detail);
            } else if (!untouched(buffer, MARGIN) || !untouched(buffer + MARGIN + bytes, MARGIN)) {
                fail("raw2bmp_to_pixels writes outside its rows", detail);
            } else if (bottom_up) {
                /* Nothing between the rows either. */
                int32_t y;
                for (y = 0; y < mode->height - 1; ++y)
                    if (!untouched(buffer + MARGIN + (size_t)y * pitch + row, pitch - row))
                        fail("raw2bmp_to_pixels writes between rows", detail);
            }
            /* One byte short: refused, nothing written. */
            memset(buffer, CANARY, MARGIN + bytes + MARGIN);
            if (raw2bmp_to_pixels(raw, (size_t)mode->raw_bytes, flags, top, bytes - 1, stride) !=
                    RAW2BMP_BAD_ARGUMENT ||
                !untouched(buffer, MARGIN + bytes + MARGIN))
                fail("a buffer one byte short is not refused untouched", detail);
            free(buffer);
        }
}

static void check_decoder(const uint8_t* raw, const raw2bmp_mode* mode, const uint8_t* bgr[2]) {
    const size_t storage_bytes = raw2bmp_decoder_bytes();
    uint32_t flags;
    char detail[96];
    for (flags = 0; flags < 8; ++flags) {
        const int bpp = (flags & RAW2BMP_ALPHA) != 0 ? 4 : 3;
        const size_t bytes = (size_t)mode->width * (size_t)bpp * (size_t)mode->height;
        const int interpolate = (flags & RAW2BMP_INTERPOLATE) != 0;
        /* Storage of exactly its size, at an odd address. */
        uint8_t* storage = canaries(storage_bytes + 1);
        uint8_t* pixels = canaries(bytes + MARGIN);
        raw2bmp_decoder* decoder = NULL;
        int64_t taken = 0;
        int32_t rows = -1;
        const int before = failures;
        sprintf(detail, "flags %u", (unsigned)flags);
        if (raw2bmp_decoder_start(storage + 1, storage_bytes, mode->raw_bytes, flags, pixels, bytes,
                                  (ptrdiff_t)mode->width * bpp, &decoder) != RAW2BMP_OK ||
            decoder == NULL) {
            fail("raw2bmp_decoder_start", detail);
            free(storage);
            free(pixels);
            continue;
        }
        while (taken < mode->raw_bytes) {
            int64_t piece = 1 + (int64_t)(next_random() % 100000u);
            if (next_random() % 4 == 0) piece = 1 + (int64_t)(next_random() % 7u); /* and many tiny ones */
            if (piece > mode->raw_bytes - taken) piece = mode->raw_bytes - taken;
            if (raw2bmp_decoder_push(decoder, raw + taken, (size_t)piece, &rows) != RAW2BMP_OK) {
                fail("raw2bmp_decoder_push", detail);
                break;
            }
            taken += piece;
            if (rows != rows_determined(mode, interpolate, taken)) {
                sprintf(detail, "flags %u, %d rows after %lld bytes, not %d", (unsigned)flags, (int)rows,
                        (long long)taken, (int)rows_determined(mode, interpolate, taken));
                fail("the decoder's rows", detail);
                break;
            }
        }
        if (failures == before &&
            !rows_match(pixels, (ptrdiff_t)mode->width * bpp, bgr[interpolate], mode, flags, mode->height))
            fail("the decoder gives other pixels", detail);
        if (!untouched(pixels + bytes, MARGIN)) fail("the decoder writes past the picture", detail);
        if (raw2bmp_decoder_push(decoder, raw, 1, &rows) != RAW2BMP_BAD_ARGUMENT)
            fail("a push past the file's end is not refused", detail);
        if (raw2bmp_decoder_push(decoder, raw, 0, &rows) != RAW2BMP_OK || rows != mode->height)
            fail("an empty push at the end", detail);
        free(storage);
        free(pixels);
    }
    {
        /* Storage one byte short; a picture one byte short; flags unknown. */
        uint8_t* storage = canaries(storage_bytes);
        const size_t bytes = (size_t)mode->width * 3u * (size_t)mode->height;
        uint8_t* pixels = canaries(bytes);
        raw2bmp_decoder* decoder = (raw2bmp_decoder*)storage;
        if (raw2bmp_decoder_start(storage, storage_bytes - 1, mode->raw_bytes, 0, pixels, bytes,
                                  (ptrdiff_t)mode->width * 3, &decoder) != RAW2BMP_BAD_ARGUMENT ||
            decoder != NULL)
            fail("decoder storage one byte short is not refused", "");
        if (raw2bmp_decoder_start(storage, storage_bytes, mode->raw_bytes, 0, pixels, bytes - 1,
                                  (ptrdiff_t)mode->width * 3, &decoder) != RAW2BMP_BAD_ARGUMENT)
            fail("a decoder's picture one byte short is not refused", "");
        if (raw2bmp_decoder_start(storage, storage_bytes, mode->raw_bytes, 0x8u, pixels, bytes,
                                  (ptrdiff_t)mode->width * 3, &decoder) != RAW2BMP_BAD_ARGUMENT)
            fail("a decoder's unknown flag is not refused", "");
        if (raw2bmp_decoder_start(storage, storage_bytes, mode->raw_bytes + 1, 0, pixels, bytes,
                                  (ptrdiff_t)mode->width * 3, &decoder) != RAW2BMP_UNKNOWN_SIZE)
            fail("a decoder of a size of no mode", "");
        if (!untouched(storage, storage_bytes) || !untouched(pixels, bytes)) fail("a refused decoder start writes", "");
        free(storage);
        free(pixels);
    }
}

static void check_planes(const uint8_t* raw, const raw2bmp_mode* mode) {
    const size_t y_bytes = (size_t)mode->width * (size_t)mode->height;
    const size_t c_bytes = (size_t)mode->chroma_width * (size_t)mode->chroma_height;
    uint8_t* y = canaries(y_bytes);
    uint8_t* cb = canaries(c_bytes);
    uint8_t* cr = canaries(c_bytes);
    raw2bmp_planes planes;
    int32_t r, c;
    planes.y = y;
    planes.y_stride = mode->width;
    planes.y_bytes = y_bytes;
    planes.cb = cb;
    planes.cr = cr;
    planes.chroma_stride = mode->chroma_width;
    planes.chroma_bytes = c_bytes;
    if (mode->chroma_width != mode->width / 2 ||
        mode->chroma_height != (mode->layout == RAW2BMP_PLANAR ? mode->height / 2 : mode->height))
        fail("the chroma planes' size", mode->camera);
    planes.chroma_bytes = c_bytes - 1;
    if (raw2bmp_to_planes(raw, (size_t)mode->raw_bytes, &planes) != RAW2BMP_BAD_ARGUMENT || !untouched(y, y_bytes) ||
        !untouched(cb, c_bytes) || !untouched(cr, c_bytes))
        fail("chroma planes one byte short are not refused untouched", "");
    planes.chroma_bytes = c_bytes;
    if (raw2bmp_to_planes(raw, (size_t)mode->raw_bytes, &planes) != RAW2BMP_OK) {
        fail("raw2bmp_to_planes", "");
    } else if (mode->layout == RAW2BMP_PLANAR) {
        /* Block k: luma of row 2k, chroma pairs Cb Cr, luma of row 2k + 1. */
        const size_t w = (size_t)mode->width;
        for (r = 0; r < mode->height; ++r) {
            const uint8_t* line = raw + (size_t)(r / 2) * 3 * w + (r % 2 == 0 ? 0 : 2 * w);
            if (memcmp(y + (size_t)r * w, line, w) != 0) fail("a luma row", "planar");
        }
        for (r = 0; r < mode->chroma_height; ++r)
            for (c = 0; c < mode->chroma_width; ++c) {
                const uint8_t* pair = raw + (size_t)r * 3 * w + w + 2 * (size_t)c;
                if (cb[(size_t)r * (size_t)mode->chroma_width + (size_t)c] != pair[0] ||
                    cr[(size_t)r * (size_t)mode->chroma_width + (size_t)c] != pair[1]) {
                    fail("a chroma sample", "planar");
                    r = mode->chroma_height;
                    break;
                }
            }
    } else {
        /* Stored row r: Y0 Cb Y1 Cr ... then padding. */
        const size_t stored = (size_t)(mode->raw_bytes / mode->height);
        for (r = 0; r < mode->height; ++r)
            for (c = 0; c < mode->width; ++c) {
                const uint8_t* p = raw + (size_t)r * stored + 2 * (size_t)c;
                const size_t at = (size_t)r * (size_t)mode->chroma_width + (size_t)(c / 2);
                if (y[(size_t)r * (size_t)mode->width + (size_t)c] != p[0] || (c % 2 == 0 ? cb[at] : cr[at]) != p[1]) {
                    fail("a sample", "packed");
                    r = mode->height;
                    break;
                }
            }
    }
    free(y);
    free(cb);
    free(cr);
}

static int64_t never_read(void* context, void* buffer, size_t count) {
    (void)buffer;
    (void)count;
    ++*(int*)context;
    return -1;
}

static int never_write(void* context, const void* bytes, size_t count) {
    (void)bytes;
    (void)count;
    ++*(int*)context;
    return 1;
}

static void check_refusals(const uint8_t* raw, const raw2bmp_mode* mode) {
    const size_t row = (size_t)mode->width * 3;
    const size_t bytes = row * (size_t)mode->height;
    uint8_t* pixels = canaries(bytes);
    const size_t work_bytes = raw2bmp_work_bytes();
    uint8_t* work = canaries(work_bytes);
    const ptrdiff_t longest = PTRDIFF_MAX / (mode->height - 1);
    const ptrdiff_t strides[] = {PTRDIFF_MIN, PTRDIFF_MIN + 1, PTRDIFF_MAX, longest + 1, -(longest + 1), 0, 1};
    size_t i;
    int calls = 0;
    for (i = 0; i < sizeof strides / sizeof strides[0]; ++i)
        if (raw2bmp_to_pixels(raw, (size_t)mode->raw_bytes, 0, pixels, SIZE_MAX, strides[i]) != RAW2BMP_BAD_ARGUMENT)
            fail("a stride whose rows cannot be addressed is not refused", "");
    if (raw2bmp_to_pixels(raw, (size_t)mode->raw_bytes, 0x8u, pixels, bytes, (ptrdiff_t)row) != RAW2BMP_BAD_ARGUMENT)
        fail("an unknown flag is not refused", "to_pixels");
    if (!untouched(pixels, bytes)) fail("a refused raw2bmp_to_pixels writes", "");
    if (raw2bmp_stream(work, work_bytes - 1, mode->raw_bytes, 0, never_read, &calls, never_write, &calls) !=
            RAW2BMP_BAD_ARGUMENT ||
        raw2bmp_stream(work, work_bytes, mode->raw_bytes, RAW2BMP_RGB, never_read, &calls, never_write, &calls) !=
            RAW2BMP_BAD_ARGUMENT ||
        calls != 0 || !untouched(work, work_bytes))
        fail("work one byte short, or a pixel flag, is not refused untouched", "raw2bmp_stream");
    free(pixels);
    free(work);
}

int main(int argc, char** argv) {
    FILE* in;
    long size;
    uint8_t* raw;
    uint8_t* bmp[2];
    const uint8_t* rows[2];
    const raw2bmp_mode* mode;
    int i;
    if (argc != 2) {
        printf("usage: interface IN.RAW\n");
        return 1;
    }
    if (raw2bmp_version_number() != RAW2BMP_VERSION_NUMBER) fail("the library's version number", raw2bmp_version());
    in = fopen(argv[1], "rb");
    if (in == NULL || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) <= 0 || fseek(in, 0, SEEK_SET) != 0) {
        printf("cannot read %s\n", argv[1]);
        return 1;
    }
    raw = canaries((size_t)size);
    if (fread(raw, 1, (size_t)size, in) != (size_t)size) {
        printf("cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(in);
    mode = raw2bmp_detect(size);
    if (mode == NULL) {
        printf("%s: no mode has %ld bytes\n", argv[1], size);
        return 1;
    }
    for (i = 0; i < 2; ++i) {
        bmp[i] = canaries((size_t)mode->bmp_bytes);
        if (raw2bmp_to_bmp(raw, (size_t)size, i ? RAW2BMP_INTERPOLATE : 0, bmp[i], (size_t)mode->bmp_bytes) !=
            RAW2BMP_OK) {
            printf("raw2bmp_to_bmp failed\n");
            return 1;
        }
        rows[i] = bmp[i] + 54;
    }
    check_pixels(raw, mode, rows);
    check_decoder(raw, mode, rows);
    check_planes(raw, mode);
    check_refusals(raw, mode);
    printf("%s %s %dx%d: %s\n", argv[1], mode->camera, (int)mode->width, (int)mode->height,
           failures == 0 ? "every call as the header says" : "FAILED");
    free(raw);
    free(bmp[0]);
    free(bmp[1]);
    return failures == 0 ? 0 : 1;
}
