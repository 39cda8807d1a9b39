/* raw2bmp — Kodak C633 and C330 RAW files to 24-bit BMP pictures, exactly.
 *
 * THE RAW FILES
 *
 * The cameras write their YCbCr samples with no header at all: a file's
 * size alone tells the camera, the resolution and the layout.  Every
 * supported mode has a size of its own (raw2bmp_mode_at lists them):
 *
 *   C633  2848 x 2132, 2848 x 1896, 2304 x 1728, 1600 x 1200, 1024 x 768
 *         planar (line-interleaved 4:2:0), width * height * 3 / 2 bytes
 *   C330  2304 x 1728, packed 4:2:2 with padded rows, 4768 * 1728 bytes
 *
 * Planar: height / 2 blocks, nothing else.  Block k covers rows 2k and
 * 2k + 1 and is three lines of width bytes:
 *
 *   +------------------------------------------+
 *   | Y  Y  Y  Y  Y  Y  ...   luma of row 2k      |
 *   | Cb Cr Cb Cr Cb Cr ...   pair m: columns 2m, |
 *   |                         2m + 1 of both rows |
 *   | Y  Y  Y  Y  Y  Y  ...   luma of row 2k + 1  |
 *   +------------------------------------------+
 *
 * Packed: height stored rows of 4768 bytes, Y0 Cb Y1 Cr Y2 Cb Y3 Cr ...:
 * byte 2j is the luma of pixel j, byte 2j + 1 its Cb (j even) or Cr (j
 * odd); the 160 bytes after the 2 * width used ones are padding.
 *
 *   +---------------------------------------+---------+
 *   | Y0 Cb Y1 Cr Y2 Cb Y3 Cr ... (2 * width)  | padding |
 *   +---------------------------------------+---------+
 *
 * Without RAW2BMP_INTERPOLATE each chroma sample is repeated over the
 * pixels it covers (planar: 2 x 2; packed: Cb to the right of its pixel,
 * Cr to the left).  With it, a column between two samples takes their
 * rounded mean, halves up (the edge columns keep their repeated values), and a
 * planar block's lower row the rounded mean of its block's chroma and the
 * next block's (the last block uses its own).  Each pixel is then
 *
 *   B = Y + 1.772 (Cb - 128)
 *   G = Y - 0.34414 (Cb - 128) - 0.71414 (Cr - 128)
 *   R = Y + 1.402 (Cr - 128)
 *
 * evaluated exactly (with these decimal factors as IEEE doubles, no
 * intermediate rounding), plus one half, floored and clamped to 0..255.
 *
 * THE BMP FILES
 *
 * A 54-byte header (BITMAPFILEHEADER and BITMAPINFOHEADER: 24 bits a pixel,
 * no compression, 7085 pixels a metre, and -height, so the rows are stored
 * top first), the rows (width * 3 bytes each: B, G, R per pixel; every
 * width needs no padding), and two zero bytes.  The header's file size
 * counts them: width * height * 3 + 56 bytes, raw2bmp_mode.bmp_bytes.
 *
 * THE CALLS
 *
 * Nothing here allocates, prints, or keeps anything from one call to the
 * next; no call touches global state but the one-time choice of the
 * fastest kernels for this CPU.  Any number of conversions may run at once
 * in different threads, each with its own buffers and its own work.  The
 * in-memory calls use at most 32 KiB of stack.
 *
 * raw2bmp_stream reads the RAW file strictly in order and writes the BMP
 * in order: the write callback's pieces, put end to end, are the file.
 * When the input ends early (RAW2BMP_TRUNCATED) or a read fails
 * (RAW2BMP_READ_FAILED), what has been written is the header and every row
 * completed before (a planar block's rows are made once the next block has
 * been read): byte for byte what the raw2bmp command leaves after the same
 * read error.
 *
 * This interface is version 1 of the shared library and stays as it is.
 */
#ifndef RAW2BMP_H
#define RAW2BMP_H

#include <stddef.h>
#include <stdint.h>

#define RAW2BMP_VERSION_MAJOR 1
#define RAW2BMP_VERSION_MINOR 1
#define RAW2BMP_VERSION_PATCH 0

#if defined(_WIN32) && defined(RAW2BMP_SHARED)
#if defined(RAW2BMP_BUILDING)
#define RAW2BMP_API __declspec(dllexport)
#else
#define RAW2BMP_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define RAW2BMP_API __attribute__((visibility("default")))
#else
#define RAW2BMP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum raw2bmp_status {
    RAW2BMP_OK = 0,
    RAW2BMP_UNKNOWN_SIZE = 1, /* no camera mode has this many bytes */
    RAW2BMP_TRUNCATED = 2,    /* the input ended before the picture did */
    RAW2BMP_READ_FAILED = 3,  /* the read callback reported an error */
    RAW2BMP_WRITE_FAILED = 4, /* the write callback reported an error */
    RAW2BMP_BAD_ARGUMENT = 5  /* a null pointer, a buffer of the wrong size, an unknown flag */
} raw2bmp_status;

/* A short English sentence for status ("unknown status" for other values). */
RAW2BMP_API const char* raw2bmp_status_text(raw2bmp_status status);

/* The library's own version, "1.1.0": the one it was built as, which may
 * be newer than the RAW2BMP_VERSION_* of the header a program was built
 * with. */
RAW2BMP_API const char* raw2bmp_version(void);

#define RAW2BMP_INTERPOLATE 0x1u /* blend chroma between samples: the command's -i */
#define RAW2BMP_RGB 0x2u         /* raw2bmp_to_pixels only: red first instead of blue */

typedef enum raw2bmp_layout { RAW2BMP_PLANAR = 1, RAW2BMP_PACKED = 2 } raw2bmp_layout;

typedef struct raw2bmp_mode {
    const char* camera; /* "C633" or "C330" */
    raw2bmp_layout layout;
    int32_t width, height;
    int64_t raw_bytes; /* the RAW file's size */
    int64_t bmp_bytes; /* the BMP file's size */
} raw2bmp_mode;

/* The supported modes, in the order the command's banner lists them. */
RAW2BMP_API size_t raw2bmp_mode_count(void);
/* The mode at index, or NULL past the end. */
RAW2BMP_API const raw2bmp_mode* raw2bmp_mode_at(size_t index);
/* The mode of a RAW file of raw_bytes bytes, or NULL when none has it. */
RAW2BMP_API const raw2bmp_mode* raw2bmp_detect(int64_t raw_bytes);

/* A whole RAW file in memory into a whole BMP file in memory.  bmp_bytes
 * must be the mode's bmp_bytes; flags 0 or RAW2BMP_INTERPOLATE. */
RAW2BMP_API raw2bmp_status raw2bmp_to_bmp(const void* raw, size_t raw_bytes, uint32_t flags, void* bmp,
                                          size_t bmp_bytes);

/* A whole RAW file in memory into pixel rows, top row first, 3 bytes a
 * pixel (B, G, R; or R, G, B with RAW2BMP_RGB), rows stride bytes apart:
 * |stride| >= width * 3, and a negative stride makes pixels the top row of
 * a bottom-up buffer; a stride whose last row's offset, (height - 1) *
 * stride, does not fit a ptrdiff_t is refused too.  Nothing is written
 * between rows. */
RAW2BMP_API raw2bmp_status raw2bmp_to_pixels(const void* raw, size_t raw_bytes, uint32_t flags, void* pixels,
                                             ptrdiff_t stride);

/* Streaming, strictly in order, in constant memory.  read_fn places up to
 * count bytes and returns how many (it may return fewer), 0 at the end,
 * < 0 on an error (a caller keeps its errno in its context); after the end
 * or an error it is not called again.  write_fn takes count bytes and
 * returns 0, or non-zero on an error; after an error it is not called
 * again.  The BMP reaches write_fn in pieces of 131,072 bytes (the header
 * in the first), each ending on a multiple of that size in the file, and
 * one last piece with the rest.  work is the caller's storage for one conversion at a time,
 * raw2bmp_work_bytes() bytes of any alignment; the library never
 * allocates.  raw_bytes is the RAW file's size, which chooses the mode;
 * flags 0 or RAW2BMP_INTERPOLATE. */
typedef int64_t (*raw2bmp_read_fn)(void* context, void* buffer, size_t count);
typedef int (*raw2bmp_write_fn)(void* context, const void* bytes, size_t count);
RAW2BMP_API size_t raw2bmp_work_bytes(void);
RAW2BMP_API raw2bmp_status raw2bmp_stream(void* work, int64_t raw_bytes, uint32_t flags, raw2bmp_read_fn read_fn,
                                          void* read_context, raw2bmp_write_fn write_fn, void* write_context);

#ifdef __cplusplus
}
#endif

#endif /* RAW2BMP_H */
