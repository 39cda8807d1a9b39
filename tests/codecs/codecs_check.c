/* The image codecs as a build links them (zlib, libjpeg-turbo, libpng and,
 * with CODECS_CHECK_TIFF, libtiff): a small picture written in memory as a
 * JPEG from 4:2:0 planes, a PNG and a TIFF, and read back by the same
 * libraries.  The picture is 37 x 23, so that no dimension is a whole
 * number of JPEG blocks or even of chroma samples.  Exits with 0 when every
 * check holds, 1 (saying which failed) otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
#ifdef CODECS_CHECK_TIFF
#include <tiffio.h>
#endif

enum { width = 37, height = 23, chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2 };
/* What jpeg_write_raw_data and jpeg_read_raw_data take and give: whole
 * 16 x 16 luma and 8 x 8 chroma blocks, an iMCU row (16 luma rows) at a
 * time. */
enum { padded_width = 48, padded_height = 32, padded_chroma_width = 24, padded_chroma_height = 16 };

static int failures;

static void check(int holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static unsigned char clamp(double value) {
    if (value < 0) return 0;
    if (value > 255) return 255;
    return (unsigned char)(value + 0.5);
}

/* The picture's planes: a luma ramp with a 4 x 4 checker over it, blue
 * chroma rising to the right and red chroma falling downwards, so that a
 * swapped or transposed plane shows.  Each plane is stored padded, its
 * last column and row repeated into the padding, as an encoder hands
 * libjpeg its edges. */
struct planes {
    unsigned char luma[padded_height][padded_width];
    unsigned char blue[padded_chroma_height][padded_chroma_width];
    unsigned char red[padded_chroma_height][padded_chroma_width];
};
static struct planes picture, planes_back;
static unsigned char rgb[height][width][3];

static int min_int(int a, int b) { return a < b ? a : b; }

static void make_picture(void) {
    for (int y = 0; y < padded_height; ++y)
        for (int x = 0; x < padded_width; ++x) {
            int px = min_int(x, width - 1), py = min_int(y, height - 1);
            picture.luma[y][x] = (unsigned char)(30 + px * 150 / (width - 1) + ((px / 4 + py / 4) % 2) * 40);
        }
    for (int y = 0; y < padded_chroma_height; ++y)
        for (int x = 0; x < padded_chroma_width; ++x) {
            int px = min_int(x, chroma_width - 1), py = min_int(y, chroma_height - 1);
            picture.blue[y][x] = (unsigned char)(60 + px * 7);
            picture.red[y][x] = (unsigned char)(210 - py * 9);
        }
    /* Full-range (JFIF) YCbCr to RGB, each chroma sample over its 2 x 2
     * pixels: what libjpeg gives without fancy upsampling. */
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double l = picture.luma[y][x], cb = picture.blue[y / 2][x / 2] - 128.0,
                   cr = picture.red[y / 2][x / 2] - 128.0;
            rgb[y][x][0] = clamp(l + 1.402 * cr);
            rgb[y][x][1] = clamp(l - 0.344136 * cb - 0.714136 * cr);
            rgb[y][x][2] = clamp(l + 1.772 * cb);
        }
}

static int largest_difference(const unsigned char* a, const unsigned char* b, size_t count, size_t stride_a,
                              size_t stride_b, size_t rows) {
    int largest = 0;
    for (size_t row = 0; row < rows; ++row)
        for (size_t i = 0; i < count; ++i) {
            int difference = abs(a[row * stride_a + i] - b[row * stride_b + i]);
            if (difference > largest) largest = difference;
        }
    return largest;
}

/* The rows of one iMCU row of the planes, from luma row ROW, as
 * jpeg_write_raw_data and jpeg_read_raw_data take them. */
struct imcu_rows {
    JSAMPROW luma[16], blue[8], red[8];
    JSAMPARRAY planes[3];
};

static JSAMPIMAGE imcu_rows(struct imcu_rows* rows, struct planes* planes, int row) {
    for (int i = 0; i < 16; ++i) rows->luma[i] = planes->luma[row + i];
    for (int i = 0; i < 8; ++i) {
        rows->blue[i] = planes->blue[row / 2 + i];
        rows->red[i] = planes->red[row / 2 + i];
    }
    rows->planes[0] = rows->luma;
    rows->planes[1] = rows->blue;
    rows->planes[2] = rows->red;
    return rows->planes;
}

/* libjpeg's own error handler prints the message and exits with 1, which
 * fails the check as it should. */
static void check_jpeg(void) {
    struct jpeg_compress_struct compress;
    struct jpeg_error_mgr errors;
    unsigned char* jpeg = NULL;
    unsigned long jpeg_size = 0;
    compress.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compress);
    jpeg_mem_dest(&compress, &jpeg, &jpeg_size);
    compress.image_width = width;
    compress.image_height = height;
    compress.input_components = 3;
    compress.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, 100, TRUE);
    compress.raw_data_in = TRUE;
    compress.comp_info[0].h_samp_factor = compress.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) compress.comp_info[c].h_samp_factor = compress.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&compress, TRUE);
    for (int row = 0; row < padded_height; row += 16) {
        struct imcu_rows rows;
        check(jpeg_write_raw_data(&compress, imcu_rows(&rows, &picture, row), 16) == 16,
              "jpeg_write_raw_data takes an iMCU row");
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);

    /* Back as planes: the stream's layout, and samples as near the originals
     * as a quality 100 DCT keeps them. */
    struct jpeg_decompress_struct decompress;
    decompress.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decompress);
    jpeg_mem_src(&decompress, jpeg, jpeg_size);
    jpeg_read_header(&decompress, TRUE);
    check(decompress.image_width == width && decompress.image_height == height, "JPEG: the picture's size");
    check(decompress.num_components == 3 && decompress.jpeg_color_space == JCS_YCbCr, "JPEG: three YCbCr components");
    check(decompress.comp_info[0].h_samp_factor == 2 && decompress.comp_info[0].v_samp_factor == 2 &&
              decompress.comp_info[1].h_samp_factor == 1 && decompress.comp_info[1].v_samp_factor == 1 &&
              decompress.comp_info[2].h_samp_factor == 1 && decompress.comp_info[2].v_samp_factor == 1,
          "JPEG: 4:2:0 sampling");
    decompress.raw_data_out = TRUE;
    jpeg_start_decompress(&decompress);
    while (decompress.output_scanline < decompress.output_height) {
        struct imcu_rows rows;
        check(
            jpeg_read_raw_data(&decompress, imcu_rows(&rows, &planes_back, (int)decompress.output_scanline), 16) == 16,
            "jpeg_read_raw_data gives an iMCU row");
    }
    jpeg_finish_decompress(&decompress);
    int luma_error =
        largest_difference(&picture.luma[0][0], &planes_back.luma[0][0], width, padded_width, padded_width, height);
    int chroma_error = largest_difference(&picture.blue[0][0], &planes_back.blue[0][0], chroma_width,
                                          padded_chroma_width, padded_chroma_width, chroma_height);
    int red_error = largest_difference(&picture.red[0][0], &planes_back.red[0][0], chroma_width, padded_chroma_width,
                                       padded_chroma_width, chroma_height);
    if (red_error > chroma_error) chroma_error = red_error;
    printf("JPEG: %lu bytes; planes back within %d (luma), %d (chroma)\n", jpeg_size, luma_error, chroma_error);
    check(luma_error <= 1 && chroma_error <= 1, "JPEG: the planes read back within 1 of those written");

    /* Back as RGB, through libjpeg's own colour conversion and upsampling
     * (the merged one, each chroma sample over its 2 x 2 pixels). */
    jpeg_mem_src(&decompress, jpeg, jpeg_size);
    jpeg_read_header(&decompress, TRUE);
    decompress.out_color_space = JCS_RGB;
    decompress.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&decompress);
    check(decompress.output_width == width && decompress.output_components == 3, "JPEG: RGB rows of the width");
    static unsigned char rgb_back[height][width][3];
    while (decompress.output_scanline < decompress.output_height) {
        JSAMPROW row = rgb_back[decompress.output_scanline][0];
        jpeg_read_scanlines(&decompress, &row, 1);
    }
    jpeg_finish_decompress(&decompress);
    jpeg_destroy_decompress(&decompress);
    int rgb_error = largest_difference(&rgb[0][0][0], &rgb_back[0][0][0], width * 3, width * 3, width * 3, height);
    printf("JPEG: RGB within %d of the exact conversion\n", rgb_error);
    check(rgb_error <= 2, "JPEG: RGB within 2 of the exact conversion of the planes");
    free(jpeg);
}

static void check_png(void) {
    check(png_access_version_number() == PNG_LIBPNG_VER, "libpng: the library is the header's version");
    check(strcmp(zlibVersion(), ZLIB_VERSION) == 0, "zlib: the library is the header's version");
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    check(png_image_write_to_memory(&image, NULL, &size, 0, rgb, 0, NULL) && size > 0, "PNG: its size measured");
    unsigned char* png = malloc(size);
    check(png != NULL && png_image_write_to_memory(&image, png, &size, 0, rgb, 0, NULL), "PNG: written");
    printf("PNG: %lu bytes of %d pixel bytes\n", (unsigned long)size, width * height * 3);
    /* Deflate compresses; stored blocks (a zlib built without it) would
     * come to more than the pixels. */
    check(size < width * height * 3, "PNG: smaller than its pixels");

    png_image back;
    memset(&back, 0, sizeof back);
    back.version = PNG_IMAGE_VERSION;
    check(png_image_begin_read_from_memory(&back, png, size), "PNG: its header read");
    check(back.width == width && back.height == height, "PNG: the picture's size");
    back.format = PNG_FORMAT_RGB;
    static unsigned char pixels[height][width][3];
    check(png_image_finish_read(&back, NULL, pixels, 0, NULL), "PNG: its pixels read");
    check(memcmp(pixels, rgb, sizeof rgb) == 0, "PNG: every pixel as written");
    if (back.warning_or_error) fprintf(stderr, "libpng: %s\n", back.message);
    free(png);
}

#ifdef CODECS_CHECK_TIFF
/* A TIFF file in memory, growing as libtiff writes it. */
struct memory_file {
    unsigned char* data;
    toff_t size, capacity, position;
};

static tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t count) {
    struct memory_file* file = handle;
    toff_t left = file->position < file->size ? file->size - file->position : 0;
    if ((toff_t)count > left) count = (tmsize_t)left;
    memcpy(buffer, file->data + file->position, (size_t)count);
    file->position += (toff_t)count;
    return count;
}

static tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t count) {
    struct memory_file* file = handle;
    toff_t end = file->position + (toff_t)count;
    if (end > file->capacity) {
        toff_t capacity = file->capacity ? file->capacity : 4096;
        while (capacity < end) capacity *= 2;
        unsigned char* data = realloc(file->data, (size_t)capacity);
        if (!data) return -1;
        memset(data + file->capacity, 0, (size_t)(capacity - file->capacity));
        file->data = data;
        file->capacity = capacity;
    }
    memcpy(file->data + file->position, buffer, (size_t)count);
    file->position = end;
    if (end > file->size) file->size = end;
    return count;
}

static toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    struct memory_file* file = handle;
    toff_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
    file->position = base + offset;
    return file->position;
}

static int memory_close(thandle_t handle) {
    (void)handle;
    return 0;
}

static toff_t memory_size(thandle_t handle) { return ((struct memory_file*)handle)->size; }

static int memory_map(thandle_t handle, void** base, toff_t* size) {
    (void)handle, (void)base, (void)size;
    return 0;
}

static void memory_unmap(thandle_t handle, void* base, toff_t size) { (void)handle, (void)base, (void)size; }

static TIFF* open_memory(struct memory_file* file, const char* mode) {
    file->position = 0;
    return TIFFClientOpen("memory", mode, file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                          memory_map, memory_unmap);
}

static void check_tiff(void) {
    const char* version = TIFFGetVersion();
    printf("libtiff: %.*s\n", (int)strcspn(version, "\n"), version);
    check(TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE), "TIFF: Deflate configured");
    struct memory_file file = {0};
    TIFF* tiff = open_memory(&file, "w");
    check(tiff != NULL, "TIFF: opened for writing");
    if (!tiff) return;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8); /* three strips, the last short */
    /* The predictor turns the row it is given into differences in place:
     * each row is written from a copy. */
    for (int y = 0; y < height; ++y) {
        unsigned char row[width][3];
        memcpy(row, rgb[y], sizeof row);
        check(TIFFWriteScanline(tiff, row, (uint32_t)y, 0) == 1, "TIFF: a row written");
    }
    TIFFClose(tiff);
    printf("TIFF: %lu bytes\n", (unsigned long)file.size);
    check(file.size < width * height * 3, "TIFF: smaller than its pixels");

    tiff = open_memory(&file, "r");
    check(tiff != NULL, "TIFF: opened for reading");
    if (!tiff) return;
    uint32_t tiff_width = 0, tiff_height = 0;
    uint16_t compression = 0, strips = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &tiff_width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &tiff_height);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    strips = (uint16_t)TIFFNumberOfStrips(tiff);
    check(tiff_width == width && tiff_height == height, "TIFF: the picture's size");
    check(compression == COMPRESSION_ADOBE_DEFLATE && strips == 3, "TIFF: three Deflate strips");
    static unsigned char pixels[height][width][3];
    for (int y = 0; y < height; ++y) check(TIFFReadScanline(tiff, pixels[y], (uint32_t)y, 0) == 1, "TIFF: a row read");
    TIFFClose(tiff);
    check(memcmp(pixels, rgb, sizeof rgb) == 0, "TIFF: every pixel as written");
    free(file.data);
}
#endif

int main(void) {
    make_picture();
    check_jpeg();
    check_png();
#ifdef CODECS_CHECK_TIFF
    check_tiff();
#endif
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all codecs checks passed\n");
    return 0;
}
